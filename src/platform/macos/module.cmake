# The macOS platform layer of the service: launchd definitions, embedded scripts,
# application-name rule. The texts in resources/ are compiled into the program.
set(_qx_res_dir ${CMAKE_SOURCE_DIR}/src/platform/macos/resources)
set(_qx_res_names agent.plist daemon.plist install.scpt uninstall.scpt update.scpt)
set(_qx_res_cpp ${CMAKE_BINARY_DIR}/generated/embedded_resources.cpp)
string(REPLACE ";" "," _qx_res_list "${_qx_res_names}")
set(_qx_res_files)
foreach(n IN LISTS _qx_res_names)
  list(APPEND _qx_res_files ${_qx_res_dir}/${n})
endforeach()
add_custom_command(
  OUTPUT ${_qx_res_cpp}
  COMMAND ${CMAKE_COMMAND} -DOUT=${_qx_res_cpp} -DDIR=${_qx_res_dir} -DNAMES=${_qx_res_list}
          -P ${CMAKE_SOURCE_DIR}/cmake/embed_resources.cmake
  DEPENDS ${_qx_res_files} ${CMAKE_SOURCE_DIR}/cmake/embed_resources.cmake
  COMMENT "Embedding launchd definitions and scripts"
  VERBATIM)
qx_module(qx_platform_macos DIR src/platform/macos DEPS qx_config qx_sys qx_common qx_base qx_log)
target_sources(qx_platform_macos PRIVATE ${_qx_res_cpp})
