# The HTTP transport on libcurl (see src/pvks_http/transport.h).
qx_module(qx_pvks_http_curl DIR src/pvks_http/curl DEPS qx_pvks_http CURL::libcurl fmt::fmt)
# The same transport as a loadable module: the service opens it on its first
# request, so libcurl and the some forty libraries it needs are mapped only
# then. It takes nothing from the program (every reference is to the libraries
# it links, which the link checks). Built next to the service; the bundle
# carries it in Contents/PlugIns.
add_library(http_curl MODULE ${CMAKE_SOURCE_DIR}/src/pvks_http/curl/curl_transport.cpp
                             ${CMAKE_SOURCE_DIR}/src/pvks_http/curl/module_entry.cpp)
set_target_properties(http_curl PROPERTIES PREFIX "" LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/service)
target_include_directories(http_curl PRIVATE ${CMAKE_SOURCE_DIR})
target_link_libraries(http_curl PRIVATE CURL::libcurl fmt::fmt Boost::headers)
target_link_options(http_curl PRIVATE LINKER:--no-undefined)
# Test programs whose code makes HTTP requests perform them in-process with the
# same transport, installed when the program starts (see in_process/).
add_library(qx_pvks_http_in_process OBJECT ${CMAKE_SOURCE_DIR}/src/pvks_http/curl/in_process/install.cpp)
target_link_libraries(qx_pvks_http_in_process PUBLIC qx_pvks_http_curl)
