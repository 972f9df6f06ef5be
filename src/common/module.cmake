# Utilities of the service core: custom-client file, user name, network helpers,
# release URLs and the software-update check.
qx_module(qx_common DIR src/common DEPS qx_config qx_sys qx_json qx_pvk_common qx_url qx_pvks_http qx_log
          qx_base qx_protos PkgConfig::SODIUM Asio::asio fmt::fmt
          TEST_DEPS qx_fake_rendezvous)
