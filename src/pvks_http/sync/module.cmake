# Registrations with the API server on the device's behalf: switch grants.
qx_module(qx_pvks_http_sync DIR src/pvks_http/sync DEPS qx_pvks_http qx_config qx_json qx_log PkgConfig::SODIUM
          fmt::fmt Asio::asio)
