# The audio service's restart flag and voice-call input device.
qx_module(qx_server DIR src/server DEPS qx_log)
