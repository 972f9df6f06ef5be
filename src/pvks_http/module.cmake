# HTTP clients: proxies and TLS flavours from the settings; requests to the API
# server (its address, the TCP-proxy fallback through the rendezvous server and
# the secured rendezvous handshake). The requests are performed by a transport
# (libcurl, in src/pvks_http/curl, loaded on first use).
qx_module(qx_pvks_http DIR src/pvks_http DEPS qx_pvk_common qx_config qx_sys qx_base qx_log qx_url qx_protos
          PkgConfig::SODIUM fmt::fmt Asio::asio
          TEST_DEPS qx_fake_rendezvous)
