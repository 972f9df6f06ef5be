# A fake rendezvous server for tests: the signed key exchange, HTTP proxy
# requests and NAT test requests over loopback TCP.
qx_module(qx_fake_rendezvous DIR tests/fake_rendezvous DEPS qx_pvk_common qx_config qx_log qx_protos
          PkgConfig::SODIUM Asio::asio)
