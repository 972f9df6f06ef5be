qx_module(qx_ipc DIR src/ipc DEPS qx_pvk_common qx_json qx_config qx_common qx_trusted_devices Boost::headers)
