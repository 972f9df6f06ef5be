# The IPC layers, each one library; dependencies run one way, downwards:
#   message    the Data message, its codec, the file-transfer messages and the
#              configuration codec (no Asio)
#   transport  connection, runtime (on Asio) and OS errors
#   endpoint   server, socket files, peer authentication, liveness probe
#   service    request handler, connection task, synchronisation, option
#              reactions: the only layer that uses trusted devices
qx_module(qx_ipc_message DIR src/ipc/message DEPS qx_config qx_json qx_base PkgConfig::TOMLPP qx_log)
qx_module(qx_ipc_transport DIR src/ipc/transport DEPS qx_ipc_message qx_pvk_common qx_sys qx_base qx_log
          Asio::asio
          TEST_DEPS PkgConfig::TOMLPP)
qx_module(qx_ipc_endpoint DIR src/ipc/endpoint DEPS qx_ipc_transport qx_ipc_message qx_config qx_sys qx_log
          qx_base Asio::asio)
qx_module(qx_ipc_service DIR src/ipc/service
          DEPS qx_ipc_transport qx_ipc_message qx_ipc_endpoint qx_config qx_common qx_trusted_devices
               qx_rendezvous_mediator qx_server qx_privacy_mode qx_vcodec qx_pvks_http_sync qx_platform_macos
               PkgConfig::SODIUM qx_sys qx_base qx_log Asio::asio qx_pvk_common fmt::fmt
          TEST_DEPS qx_sys_sim)
