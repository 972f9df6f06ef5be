/*
 * Asks the version API for the latest release and keeps its URL when it is newer than this build.
 * The request body is built from system facts and the cached fingerprint, then posted with the TLS
 * flavour remembered for the host, or with the built-in one and a single fallback. The answer
 * passes through the parser, the release id extraction and the id validation before versions are
 * compared. The result is left in a process-wide slot behind a mutex, which other threads can read
 * or clear through the accessors.
 */
#include "src/common/software_update.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <fmt/core.h>

#include <memory>
#include <mutex>

#include "libs/pvk_common/config/deployment.h"
#include "libs/pvk_common/config/version.h"
#include "libs/pvk_common/fingerprint.h"
#include "libs/pvk_common/json/reader.h"
#include "libs/pvk_common/json/writer.h"
#include "libs/pvk_common/tls.h"
#include "libs/sys/system_info.h"
#include "src/common/interface_events.h"
#include "src/common/release_url.h"
#include "src/pvks_http/http_client.h"
#include "libs/pvk_common/log/detached.h"

namespace libquendrix::common {

namespace asio = boost::asio;
namespace http = libquendrix::pvks_http::http_client;
namespace tls = pvk_common::tls;
using pvk_common::Error;
using pvk_common::Status;

namespace {

// The mutex guards url; the accessors copy or replace the string while holding it, and no
// reference to it leaves them.
struct Slot {
  std::mutex mu;
  std::string url;
};
Slot& slot() {
  static Slot s;
  return s;
}

void set_slot(std::string url) {
  std::lock_guard lock(slot().mu);
  slot().url = std::move(url);
}

// The fingerprint is computed only on a cache miss and then stored under the joined key names, so
// later checks in the process reuse the same bytes.
std::vector<uint8_t> device_id() {
  const std::string key = fingerprint_cache_key();
  if (auto cached = pvk_common::fingerprint::cached_fingerprint(key)) return *cached;
  auto fp = pvk_common::fingerprint::compute_fingerprint(fingerprint_keys());
  pvk_common::fingerprint::cache_fingerprint(key, fp);
  return fp;
}

// Looks only at the next character and consumes nothing. The name serves error messages and says
// nothing about whether the value is well formed.
const char* type_name(pvk_common::json::Reader& r) {
  switch (r.peek()) {
    case '{': return "map";
    case '[': return "sequence";
    case '"': return "string";
    case 't':
    case 'f': return "boolean";
    case 'n': return "null";
    default: return "number";
  }
}

}  // namespace

const std::vector<std::string>& fingerprint_keys() {
  // The order matters: the cache key is these names joined in sequence, so adding, removing or
  // moving one changes the key.
  static const std::vector<std::string> keys = {"eol",      "endianness", "brand", "speed_max", "cores", "physical_cores",
                                                "mem_total", "platform",   "arch",  "id",        "addr"};
  return keys;
}

std::string fingerprint_cache_key() {
  std::string key;
  for (const auto& k : fingerprint_keys()) key += k;
  return key;
}

std::string version_api_url() { return fmt::format("https://{}/version/latest", pvk_common::config::kVersionApiHost); }

std::string software_update_url() {
  std::lock_guard lock(slot().mu);
  return slot().url;
}

void clear_software_update_url() { set_slot({}); }

std::string version_check_request_body() {
  namespace json = pvk_common::json;
  auto os_version = sys::system_info_source().get()->os_product_version();
  std::string out = "{\"os\":\"macos\",\"os_version\":";
  // An unknown OS version is sent as an empty string, so the member is present in every request.
  json::write_string(out, os_version ? *os_version : "");
  out += ",\"arch\":\"x86_64\",\"device_id\":[";
  const auto id = device_id();
  for (size_t i = 0; i < id.size(); ++i) {
    // The comma goes before each number but the first: bytes 7 and 255 become [7,255].
    if (i) out += ',';
    json::write_u64(out, id[i]);
  }
  out += "],\"typ\":\"quendrix-client\"}";
  return out;
}

// Checks the shape of the answer only. An empty result is a success here, and the caller's release
// id extraction is what rejects it.
pvk_common::Result<std::string> parse_version_check_response(std::string_view text) {
  pvk_common::json::Reader r(text);
  std::optional<std::string> url;
  bool ok = false;
  if (r.peek() == '{') {
    if (!r.open_object()) return Error("invalid JSON in the version answer");
    // The member callback can only return false to stop the walk, so these flags carry the reason
    // out. They are tested before ok, which would otherwise give the general JSON error.
    bool duplicate = false, bad_type = false;
    ok = r.for_each_member([&](std::string_view key) {
      // Other members are skipped whatever their value, so the answer may carry extra fields.
      if (key != "url") return r.skip_value();
      if (url) {
        duplicate = true;
        return false;
      }
      if (r.peek() != '"') {
        bad_type = true;
        return false;
      }
      std::string value;
      if (!r.read_string(value)) return false;
      url = std::move(value);
      return true;
    });
    if (duplicate) return Error("duplicate field `url`");
    if (bad_type) return Error(fmt::format("invalid type: {}, expected a string", type_name(r)));
  } else if (r.peek() == '[') {
    if (!r.open_array()) return Error("invalid JSON in the version answer");
    bool first = true;
    // Zero means the array ended, a negative value means malformed input, and anything else means
    // an element is ready to read.
    const int n = r.next_element(first);
    if (n == 0) return Error("invalid length 0, expected struct VersionCheckResponse with 1 element");
    if (n < 0) return Error("invalid JSON in the version answer");
    if (r.peek() != '"') return Error(fmt::format("invalid type: {}, expected a string", type_name(r)));
    std::string value;
    if (!r.read_string(value)) return Error("invalid JSON in the version answer");
    url = std::move(value);
    // The array must close after its one element; a second element is an error.
    if (r.next_element(first) != 0) return Error("trailing characters in the version answer");
    ok = true;
  } else {
    if (r.at_end()) return Error("EOF while parsing the version answer");
    return Error(fmt::format("invalid type: {}, expected struct VersionCheckResponse", type_name(r)));
  }
  if (!ok) return Error("invalid JSON in the version answer");
  // Catches text after the closed value, such as a second object.
  if (!r.at_end()) return Error("trailing characters in the version answer");
  return url.value_or("");
}

asio::awaitable<Status> check_software_update_async() {
  // Every error empties the slot.
  auto fail = [](Error e) -> Status {
    clear_software_update_url();
    return e;
  };
  const std::string url = version_api_url();
  const std::string body = version_check_request_body();
  const auto cached = tls::get_cached_tls_type(url);
  http::TlsType flavour = cached.value_or(http::TlsType::BuiltinTls);
  // The version check is one of the update's requests: redirects only to https.
  const auto env = software_update_env().get();
  auto client = http::create_http_client(flavour, false)
                    .with_timeouts(env->connect_ms, env->total_ms)
                    .with_https_redirects_only();
  const std::vector<std::string> headers = {"Content-Type: application/json"};
  auto first = client.async_send("POST", url, body, headers);
  http::HttpResult result = co_await std::move(first);
  // The fallback needs a request-level failure and no remembered flavour. An HTTP status such as
  // 404 arrives as a Response, so it does not cause a retry.
  if (auto* e = std::get_if<http::HttpError>(&result); e && e->request_level && !cached) {
    flavour = http::TlsType::NativeTls;
    auto second = http::create_http_client(flavour, false)
                      .with_timeouts(env->connect_ms, env->total_ms)
                      .with_https_redirects_only();
    auto retry = second.async_send("POST", url, body, headers);
    // The retry's outcome replaces the first one, so if both fail the reported message is the
    // second.
    result = co_await std::move(retry);
  }
  if (auto* e = std::get_if<http::HttpError>(&result)) co_return fail(Error(e->message));
  const auto& response = std::get<http::Response>(result);
  // Whatever the status, the flavour reached the server.
  tls::upsert_tls_cache(url, flavour, false);
  if (response.status < 200 || response.status > 299)
    co_return fail(Error(fmt::format("Software update check failed with HTTP status: {}", response.status_text())));
  auto release_url = parse_version_check_response(response.body);
  if (!release_url) co_return fail(std::move(release_url).error());
  auto id = release_id_from_update_url(*release_url);
  if (!id) co_return fail(std::move(id).error());
  auto display = validate_release_id(*id);
  if (!display) co_return fail(std::move(display).error());
  // Strictly greater: with a build of 1.5.1, v1.6.0 fills the slot while v1.5.1 and 1.4.9 empty
  // it.
  if (pvk_common::version_to_number(*display) > pvk_common::version_to_number(pvk_common::config::kBuildVersion)) {
    std::string event = "{\"name\":\"check_software_update_finish\",\"url\":";
    pvk_common::json::write_string(event, *release_url);
    event += '}';
    (void)flutter::push_interface_event("main", event);
    // The slot is filled after the event is pushed, so a sink that reads it during the event still
    // sees the previous value. The push result is ignored: the URL is kept even when nobody
    // listens.
    set_slot(*release_url);
  } else {
    clear_software_update_url();
  }
  co_return pvk_common::ok();
}

Status check_software_update() {
  asio::io_context io(1);
  Status result = pvk_common::ok();
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { result = co_await check_software_update_async(); }, pvk_common::log::Detached{});
  // Blocks until the coroutine has finished. The lambda writes result by reference, so the local
  // must outlive this call.
  io.run();
  return result;
}

sys::Replaceable<SoftwareUpdateEnv>& software_update_env() {
  static sys::Replaceable<SoftwareUpdateEnv> slot(std::make_shared<SoftwareUpdateEnv>());
  return slot;
}

}  // namespace libquendrix::common
