qx_module(qx_trusted_devices DIR src/trusted_devices DEPS qx_config qx_json qx_base qx_log qx_sys PkgConfig::SODIUM
          PkgConfig::TOMLPP)
