// The HTTP transport on libcurl. The service loads it as a module (built from
// this folder as http_curl.so) on its first request; tests may link it in.
#pragma once

#include <memory>

#include "src/pvks_http/transport.h"

namespace libquendrix::pvks_http::http_client::curl {

std::shared_ptr<Transport> make_transport();

}  // namespace libquendrix::pvks_http::http_client::curl
