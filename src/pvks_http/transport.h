// What performs the requests of the HTTP clients: libcurl, kept in a loadable
// module (src/pvks_http/curl) so that a process maps libcurl and the libraries
// it needs only when it makes its first request. The clients resolve
// everything that comes from the rest of the program (the roots of the TLS
// flavour, the proxy credentials, the connect-to list of tests) before they
// hand a request over, so a module needs nothing of the program.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/pvks_http/http_client.h"

namespace libquendrix::pvks_http::http_client {

// A request as the transport performs it, with the client's settings.
struct Request {
  const ClientSettings* settings = nullptr;
  std::string_view ca;  // the roots of the TLS flavour (PEM); empty: the library's own
  // The proxy credentials as the library reads them (each '%' escaped, since it
  // percent-decodes them); null unless the proxy has both.
  const char* proxy_username = nullptr;
  const char* proxy_password = nullptr;
  std::vector<std::string> connect_to;  // "HOST:PORT:ADDRESS:PORT" entries
  std::string_view method;
  std::string_view url;
  std::string_view body;
  const std::vector<std::string>* headers = nullptr;  // "Name: value" lines; may be null
  BodySink* sink = nullptr;  // null: the body is collected in memory
};

class Transport {
 public:
  virtual ~Transport() = default;
  // Whether the library takes the request's settings; its refusal in words.
  virtual std::optional<std::string> check(const Request& request) = 0;
  virtual HttpResult perform(const Request& request) = 0;
};

// The transport in use; none until one is installed, and then every request
// fails with an error saying so.
void set_transport(std::shared_ptr<Transport> transport);
std::shared_ptr<Transport> transport();

// The entry point every transport module exports: stores a new transport in `out`.
inline constexpr const char* kTransportModuleEntry = "qx_http_module_make_transport";
using TransportModuleEntry = void (*)(std::shared_ptr<Transport>* out);

// A transport that, on the first request, loads the first of `candidates`
// (module paths, in order of preference) that exists and from then on hands
// every request to the module's transport. While no module could be loaded,
// each request fails with an error naming the paths looked at or the loader's
// complaint; no settings are refused meanwhile.
std::shared_ptr<Transport> make_module_transport(std::vector<std::string> candidates);

}  // namespace libquendrix::pvks_http::http_client
