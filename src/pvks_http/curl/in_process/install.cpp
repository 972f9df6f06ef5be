// Linked into test programs and benchmarks whose code makes HTTP requests: the
// libcurl transport, linked in, is the one in use from the program's start
// (the service loads the same transport as a module on its first request).
#include "src/pvks_http/curl/curl_transport.h"

namespace {

const bool installed = [] {
  libquendrix::pvks_http::http_client::set_transport(libquendrix::pvks_http::http_client::curl::make_transport());
  return true;
}();

}  // namespace
