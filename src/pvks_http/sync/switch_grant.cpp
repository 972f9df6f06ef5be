/*
 * Tells a private API server about a switch code without sending the code itself. A double hash of
 * the code is signed with the device key together with the device id and a timestamp, then posted
 * as JSON. The answer is reduced to acceptance, an optional server time or an error text, and that
 * decides between stopping and one more signed attempt with the server's clock. Failures end in
 * the log, as the caller gets no result.
 */
#include "src/pvks_http/sync/switch_grant.h"

#include <sodium.h>

#include <fmt/core.h>

#include <chrono>

#include "libs/pvk_common/config/config.h"
#include "libs/pvk_common/config/options.h"
#include "libs/pvk_common/config/password_security.h"
#include "libs/pvk_common/json/reader.h"
#include "libs/pvk_common/json/writer.h"
#include "libs/pvk_common/log/log.h"
#include "src/pvks_http/api_request.h"
#include "src/pvks_http/api_server.h"

namespace libquendrix::pvks_http::sync {

namespace asio = boost::asio;
using pvk_common::password_security::base64_encode;

namespace {

constexpr const char* kTarget = "libquendrix::pvks_http::sync";

// Returns the 44-character text and not the 32 raw bytes; the verifier hashes that text again, so
// changing the encoding changes every verifier.
std::string sha256_base64(std::string_view bytes) {
  std::array<uint8_t, crypto_hash_sha256_BYTES> digest;
  crypto_hash_sha256(digest.data(), reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  return base64_encode(digest);
}

// The reply's "accepted" and "server_time"; an error text when the reply is no
// JSON ("invalid response: ...") or has no boolean "accepted" ("missing accepted response").
struct Reply {
  bool accepted = false;
  std::optional<int64_t> server_time;
};
std::variant<Reply, std::string> read_reply(std::string_view text) {
  namespace json = pvk_common::json;
  {
    // A first pass over the whole text separates broken JSON, including trailing characters, from
    // valid JSON of the wrong shape, which the second pass reports as a missing answer.
    json::Reader check(text);
    if (!check.skip_value() || !check.at_end())
      return fmt::format("invalid response: not a JSON text (at byte {})", check.pos());
  }
  json::Reader r(text);
  if (r.peek() != '{' || !r.open_object()) return std::string("missing accepted response");
  std::optional<bool> accepted;
  std::optional<int64_t> server_time;
  r.for_each_member([&](std::string_view key) {
    // Looking at the first character keeps a wrongly typed value from stopping the walk: "yes" in
    // quotes falls through to the skip, and accepted stays unset.
    if (key == "accepted" && (r.peek() == 't' || r.peek() == 'f')) {
      bool b = false;
      if (!r.read_bool(b)) return false;
      accepted = b;
      return true;
    }
    if (key == "server_time" && r.peek() != '"' && r.peek() != '{' && r.peek() != '[' && r.peek() != 't' &&
        r.peek() != 'f' && r.peek() != 'n') {
      json::Number n;
      if (!r.read_number(n)) return false;
      // Only whole numbers that fit a signed 64-bit value are kept. 1700000000 is stored, while
      // 1.5 and 18446744073709551615 clear the time, so the caller treats the rejection as final.
      if (n.kind == json::NumKind::I64) server_time = n.i;
      else if (n.kind == json::NumKind::U64 && n.u <= uint64_t(INT64_MAX)) server_time = int64_t(n.u);
      else server_time.reset();
      return true;
    }
    return r.skip_value();
  });
  if (!accepted) return std::string("missing accepted response");
  return Reply{*accepted, server_time};
}

}  // namespace

std::string switch_code_verifier(std::string_view code) {
  std::string input = "switch-grant-verifier";
  // Appended separately because a zero byte inside the literal would end it early.
  input.push_back('\0');
  input += sha256_base64(code);
  return sha256_base64(input);
}

// The code is taken by value so that the coroutine owns it across its suspensions.
asio::awaitable<void> register_switch_grant(std::string code) {
  const std::string api = get_api_server(pvk_common::ui_interface::cached_option("api-server"),
                                         pvk_common::ui_interface::cached_option("custom-rendezvous-server"));
  if (api.empty() || is_public_server_url(api)) co_return;
  const std::string verifier = switch_code_verifier(code);
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 gives 0 and not a negative timestamp.
  int64_t timestamp = std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
  const std::string id = pvk_common::config::Config::get_id();
  auto pair = pvk_common::config::Config::get_key_pair();
  const pvk_common::Secret<std::vector<uint8_t>> key = std::move(pair.first);
  // Signing reads 64 bytes from the key, so another size, such as an empty key, must stop here.
  if (key->size() != crypto_sign_SECRETKEYBYTES) {
    QX_ERROR(kTarget, "Failed to register switch grant: no device key");
    co_return;
  }
  const std::string url = api + "/api/switch-grant";
  for (int attempt = 0; attempt < 2; ++attempt) {
    // The zero bytes mark where each field ends, and the order of id, verifier and timestamp is
    // part of what is signed. The message is rebuilt in each round because a new timestamp needs a
    // new signature.
    std::string message = "switch-grant";
    message.push_back('\0');
    message += id;
    message.push_back('\0');
    message += verifier;
    message.push_back('\0');
    message += std::to_string(timestamp);
    std::array<uint8_t, crypto_sign_BYTES> signature;
    crypto_sign_detached(signature.data(), nullptr, reinterpret_cast<const uint8_t*>(message.data()), message.size(),
                         key->data());
    std::string body = "{\"id\":";
    pvk_common::json::write_string(body, id);
    body += ",\"signature\":";
    pvk_common::json::write_string(body, base64_encode(signature));
    body += ",\"switch_code_verifier\":";
    pvk_common::json::write_string(body, verifier);
    body += ",\"timestamp\":";
    // Sent as a string, with the same digits that were signed.
    pvk_common::json::write_string(body, std::to_string(timestamp));
    body += '}';

    auto post = api_post(url, std::move(body), "");
    auto answer = co_await std::move(post);
    if (!answer) {
      QX_ERROR(kTarget, "Failed to register switch grant: {}", answer.error().message());
      co_return;
    }
    auto reply = read_reply(*answer);
    if (auto* problem = std::get_if<std::string>(&reply)) {
      QX_ERROR(kTarget, "Failed to register switch grant: {}", *problem);
      co_return;
    }
    const Reply& r = std::get<Reply>(reply);
    if (r.accepted) co_return;
    // Without a server time a second attempt would only repeat the rejected clock.
    if (!r.server_time) {
      QX_ERROR(kTarget, "Failed to register switch grant: rejected by server");
      co_return;
    }
    // A second rejection is final even if it brings another time.
    if (attempt == 1) {
      QX_ERROR(kTarget, "Failed to register switch grant after retrying with server time");
      co_return;
    }
    QX_WARN(kTarget, "Switch grant timestamp rejected, retrying with server time");
    timestamp = *r.server_time;
  }
}

}  // namespace libquendrix::pvks_http::sync
