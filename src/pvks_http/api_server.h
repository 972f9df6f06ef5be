// The API server's address, derived from the options, and the test whether a URL
// lies on the product's public web domain.
#pragma once

#include <string>
#include <string_view>

namespace libquendrix::pvks_http {

// The text, or the rendezvous server fallback when the text is empty.
std::string server_or_fallback(std::string_view text);

// The API server: empty when the built-in "register-device" is "N"; else the
// "api-server" value; else "http://" and the custom rendezvous server's host
// with its port moved down by two (":21114" when it has no usable port); else
// the default server "http://<default host>:21114". One trailing '/' removed;
// ":21114" removed from an "https" address unless the built-in
// "allow-https-21114" is "Y".
std::string get_api_server(std::string_view api_server, std::string_view custom_rendezvous_server);

// Whether the URL's (or host text's) host is the public web domain or one of its
// subdomains (case and one trailing '.' ignored).
bool is_public_server_url(std::string_view text);

}  // namespace libquendrix::pvks_http
