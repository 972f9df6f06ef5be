qx_module(qx_trusted_devices DIR src/trusted_devices DEPS qx_config qx_json qx_base qx_log PkgConfig::SODIUM
          PkgConfig::TOMLPP
          TEST_DEPS qx_sys)
