qx_module(qx_trusted_devices DIR src/trusted_devices DEPS qx_config qx_json)
