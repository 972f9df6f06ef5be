/*
 * Works out the base address of the API server from option values and tells whether a URL lies on
 * the public web domain. get_api_server takes the first source that yields something: the given
 * address, the rendezvous server found through server_or_fallback, then the built-in default. The
 * clean-up at its end applies to all three. Nothing is cached here, so each call reads the
 * settings anew.
 */
#include "src/pvks_http/api_server.h"

#include <fmt/core.h>

#include "libs/pvk_common/config/config.h"
#include "libs/pvk_common/config/deployment.h"
#include "libs/pvk_common/config/options.h"
#include "libs/pvk_common/host_port.h"
#include "libs/pvk_common/socket_client.h"
#include "libs/pvk_common/url/url.h"

namespace libquendrix::pvks_http {

namespace config = pvk_common::config;

// The fallback is the third candidate, so the list must hold at least three. The result can still
// be empty, and get_api_server then uses its default host.
std::string server_or_fallback(std::string_view text) {
  if (!text.empty()) return std::string(text);
  return config::Config::get_rendezvous_candidates()[2];
}

std::string get_api_server(std::string_view api_server, std::string_view custom_rendezvous_server) {
  if (config::register_device_disabled()) return {};
  std::string out;
  if (!api_server.empty()) {
    out = std::string(api_server);
  } else if (const std::string s = server_or_fallback(custom_rendezvous_server); !s.empty()) {
    // Text that comes back unchanged means that no port could be shifted: "rs.example.com:21116"
    // becomes "rs.example.com:21114", while "rs.example.com" stays as it is.
    const std::string t = pvk_common::socket_client::increase_port(s, -2);
    if (t != s) {
      out = "http://" + t;
    } else {
      // No usable port: the host alone, with the API port.
      std::string host = s;
      if (pvk_common::host_port::matches_ipv6_pattern(host)) {
        if (host[0] == '[') host = host.substr(0, host.find("]:") + 1);  // a port the shift could not use
        else host = "[" + host + "]";
      } else if (auto parts = pvk_common::host_port::split_all(host, ":");
                 parts.size() == 2 && pvk_common::host_port::parse_i32(parts[1])) {
        host = std::string(parts[0]);  // a port the shift could not use
      }
      out = fmt::format("http://{}:{}", host, config::kApiPort);
    }
  } else {
    out = fmt::format("http://{}:{}", config::kDefaultRendezvousHost, config::kApiPort);
  }
  if (!out.empty() && out.back() == '/') out.pop_back();
  const std::string port_text = fmt::format(":{}", config::kApiPort);
  if (out.size() > 5 && out.rfind("https", 0) == 0 && out.size() >= port_text.size() &&
      out.compare(out.size() - port_text.size(), port_text.size(), port_text) == 0 &&
      config::builtin_settings().get("allow-https-21114").value_or("") != "Y") {
    size_t at;
    while ((at = out.find(port_text)) != std::string::npos) out.erase(at, port_text.size());
  }
  return out;
}

bool is_public_server_url(std::string_view text) {
  auto parsed = pvk_common::url::parse(text);
  // Bare host text such as "api.quendrix.net:21114" may not parse as a URL with a host, so it gets
  // a second try with a scheme in front.
  if (!parsed || !parsed->host || parsed->host->empty()) parsed = pvk_common::url::parse(fmt::format("http://{}", text));
  if (!parsed || !parsed->host || parsed->host->empty()) return false;
  std::string_view host = *parsed->host;
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  const std::string_view domain = config::kPublicWebDomain;
  if (host == domain) return true;
  // The dot before the suffix is what marks a subdomain: "notquendrix.net" ends in the domain but
  // has a 't' there.
  return host.size() > domain.size() + 1 && host.substr(host.size() - domain.size()) == domain &&
         host[host.size() - domain.size() - 1] == '.';
}

}  // namespace libquendrix::pvks_http
