# Utilities of the service core: custom-client file, user name, network helpers.
qx_module(qx_common DIR src/common DEPS qx_config qx_sys qx_json PkgConfig::SODIUM)
