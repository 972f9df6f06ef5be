# The application runner: the native shell that hosts the graphical interface.
qx_module(qx_runner DIR runner DEPS qx_sys qx_sys_sim ${CMAKE_DL_LIBS})
