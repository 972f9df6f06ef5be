qx_module(qx_ipc DIR src/ipc DEPS qx_pvk_common qx_json qx_config Boost::headers)
