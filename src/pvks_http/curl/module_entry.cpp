// The entry point through which a program loads this transport as a module
// (see pvks_http/transport.h), so that libcurl is mapped only on first use.
#include <string_view>

#include "src/pvks_http/curl/curl_transport.h"

namespace http = libquendrix::pvks_http::http_client;

static_assert(std::string_view(http::kTransportModuleEntry) == "qx_http_module_make_transport");

extern "C" __attribute__((visibility("default"))) void qx_http_module_make_transport(
    std::shared_ptr<http::Transport>* out) {
  *out = http::curl::make_transport();
}
