# The audio service's restart flag and voice-call input device; the release of
# keys held too long.
qx_module(qx_server DIR src/server DEPS qx_log qx_sys qx_sys_sim qx_ravik qx_ipc_message fmt::fmt)
