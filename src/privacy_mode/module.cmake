# Privacy mode: the display blackout and input blocking, and the registry and
# shared object that own it.
qx_module(qx_privacy_mode DIR src/privacy_mode DEPS qx_sys qx_sys_sim qx_config qx_log qx_base)
