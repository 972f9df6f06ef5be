# The automatic update: release files allowed for download.
qx_module(qx_updater DIR src/updater DEPS qx_common qx_config qx_pvks_http qx_url qx_json qx_ipc_endpoint
          qx_ipc_transport qx_ipc_message qx_platform_macos qx_sys qx_log qx_base qx_pvk_common
          PkgConfig::SODIUM OpenSSL::Crypto Asio::asio fmt::fmt)
