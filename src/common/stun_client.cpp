/*
 * Finds the address under which a STUN server sees a given UDP socket. One request is built with a
 * random transaction id and sent again at intervals, while incoming datagrams are filtered by
 * sender and then by cookie and id. The first matching success or error ends the exchange, as does
 * a socket error. The exchange has no limit of its own, so the public function wraps it in the
 * overall time-out.
 */
#include "src/common/stun_client.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sodium.h>

#include <array>
#include <chrono>
#include <vector>

#include "libs/pvk_common/proxy_connect.h"

namespace libquendrix::common {

namespace asio = boost::asio;
using asio::ip::udp;
using pvk_common::Error;

namespace {

constexpr uint32_t kMagicCookie = 0x2112A442;
constexpr uint16_t kBindingRequest = 0x0001;
constexpr uint16_t kBindingSuccess = 0x0101;
constexpr uint16_t kBindingError = 0x0111;
constexpr uint16_t kMappedAddress = 0x0001;
constexpr uint16_t kXorMappedAddress = 0x0020;
constexpr uint16_t kSoftware = 0x8022;

// The readers do no bounds check; callers must have made sure the bytes are there.
uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
void put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(uint8_t(v >> 8));
  out.push_back(uint8_t(v));
}

// The length field counts what follows the 20-byte header. For the 20-character name, padded stays
// 20, so the field holds 24 and the datagram is 44 bytes; a 21-character name would pad to 24.
std::vector<uint8_t> binding_request(const std::array<uint8_t, 12>& id) {
  std::vector<uint8_t> out;
  put16(out, kBindingRequest);
  const size_t padded = (kStunSoftware.size() + 3) & ~size_t(3);
  put16(out, uint16_t(4 + padded));
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(uint8_t(kMagicCookie >> shift));
  out.insert(out.end(), id.begin(), id.end());
  put16(out, kSoftware);
  put16(out, uint16_t(kStunSoftware.size()));
  out.insert(out.end(), kStunSoftware.begin(), kStunSoftware.end());
  // Fills the padding with zeros. The attribute's own length field keeps the unpadded size.
  out.resize(20 + 4 + padded, 0);
  return out;
}

// The address of a (XOR-)MAPPED-ADDRESS value.
std::optional<udp::endpoint> read_address(const uint8_t* v, size_t len, bool xored, const uint8_t* header) {
  if (len < 4) return std::nullopt;
  const uint8_t family = v[1];
  uint16_t port = be16(v + 2);
  // The port is masked with the cookie's upper half: 0xE242 on the wire becomes 0xC350, port
  // 50000.
  if (xored) port ^= uint16_t(kMagicCookie >> 16);
  if (family == 0x01 && len >= 8) {
    std::array<uint8_t, 4> a;
    for (int i = 0; i < 4; ++i) a[i] = uint8_t(v[4 + i] ^ (xored ? header[4 + i] : 0));
    return udp::endpoint(asio::ip::address_v4(a), port);
  }
  if (family == 0x02 && len >= 20) {
    std::array<uint8_t, 16> a;
    for (int i = 0; i < 16; ++i) a[i] = uint8_t(v[4 + i] ^ (xored ? header[4 + i] : 0));  // cookie and transaction id
    return udp::endpoint(asio::ip::address_v6(a), port);
  }
  // An unknown family or a value too short for its family counts as no address, and does not fail
  // the response by itself.
  return std::nullopt;
}

// The answer to our transaction: the address, an error, or nullopt for a
// datagram that is not ours.
std::optional<pvk_common::Result<udp::endpoint>> read_response(const uint8_t* p, size_t n,
                                                               const std::array<uint8_t, 12>& id) {
  // The size test comes first because the other two read up to byte 20. A mismatch only drops the
  // datagram, so stray traffic cannot end the transaction.
  if (n < 20 || be32(p + 4) != kMagicCookie || !std::equal(id.begin(), id.end(), p + 8)) return std::nullopt;
  const uint16_t type = be16(p);
  const size_t length = be16(p + 2);
  if (20 + length > n) return pvk_common::Result<udp::endpoint>(Error("undecodable STUN response"));
  if (type == kBindingError) return pvk_common::Result<udp::endpoint>(Error("STUN server answered with an error"));
  if (type != kBindingSuccess) return std::nullopt;
  std::optional<udp::endpoint> mapped, xor_mapped;
  for (size_t at = 20; at + 4 <= 20 + length;) {
    const uint16_t attr = be16(p + at);
    const size_t len = be16(p + at + 2);
    // Checked before the value is read, which keeps read_address inside the received bytes.
    if (at + 4 + len > 20 + length) return pvk_common::Result<udp::endpoint>(Error("undecodable STUN response"));
    if (attr == kXorMappedAddress) xor_mapped = read_address(p + at + 4, len, true, p);
    if (attr == kMappedAddress) mapped = read_address(p + at + 4, len, false, p);
    // Values are padded to four bytes: a length of 5 advances by 4 + 8 = 12.
    at += 4 + ((len + 3) & ~size_t(3));
  }
  // The masked form wins whatever the order of the attributes in the response.
  if (xor_mapped) return pvk_common::Result<udp::endpoint>(*xor_mapped);
  if (mapped) return pvk_common::Result<udp::endpoint>(*mapped);
  return pvk_common::Result<udp::endpoint>(Error("STUN response without a mapped address"));
}

asio::awaitable<pvk_common::Result<udp::endpoint>> exchange(udp::socket& socket, udp::endpoint server,
                                                            uint64_t resend_ms) {
  std::array<uint8_t, 12> id;
  // Drawn once for all resends, so a late answer to an earlier copy is still accepted.
  randombytes_buf(id.data(), id.size());
  const std::vector<uint8_t> request = binding_request(id);
  std::array<uint8_t, 1500> buf;
  while (true) {
    auto [sec, sent] = co_await socket.async_send_to(asio::buffer(request), server, asio::as_tuple(asio::use_awaitable));
    if (sec) co_return Error(sec.message());
    // Read until the resend time; datagrams from others are dropped.
    const auto resend_at = std::chrono::steady_clock::now() + std::chrono::milliseconds(resend_ms);
    // The deadline is fixed before the loop, so dropped datagrams do not postpone the next send.
    while (std::chrono::steady_clock::now() < resend_at) {
      udp::endpoint from;
      auto receive = socket.async_receive_from(asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable));
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(resend_at - std::chrono::steady_clock::now());
      // Less than a millisecond left rounds down to zero, so the wait is raised to at least 1.
      auto got = co_await pvk_common::proxy::within(uint64_t(std::max<int64_t>(left.count(), 1)), std::move(receive));
      if (!got) break;  // time to send again
      if (std::get<0>(*got)) co_return Error(std::get<0>(*got).message());
      // Both the address and the port must match the server's.
      if (from != server) continue;
      if (auto answer = read_response(buf.data(), std::get<1>(*got), id)) co_return std::move(*answer);
    }
  }
}

}  // namespace

asio::awaitable<pvk_common::Result<udp::endpoint>> stun_binding(udp::socket& socket, udp::endpoint server,
                                                                uint64_t timeout_ms, uint64_t resend_ms) {
  auto op = exchange(socket, server, resend_ms);
  // Bounds the whole exchange, resends included. With the defaults of 10000 and 1000 ms, a silent
  // server is sent about ten requests before the time-out.
  auto r = co_await pvk_common::proxy::within(timeout_ms, std::move(op));
  if (!r) co_return Error("STUN transaction timed out");
  co_return std::move(*r);
}

}  // namespace libquendrix::common
