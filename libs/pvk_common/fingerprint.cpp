/*
 * Turns selected machine values into a byte fingerprint. The system and network sources fill a
 * FingerprintInfo, the requested keys pick fields that are joined into one text, and
 * fingerprint_of_text hashes the front of that text and encrypts its end. The overload without an
 * info argument gathers the values once and reuses them for the life of the process. The
 * mutex-guarded cache stands apart: computing a fingerprint neither consults nor fills it, so
 * callers do both themselves.
 */
#include "libs/pvk_common/fingerprint.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <array>
#include <map>
#include <mutex>
#include <regex>

#include "libs/pvk_common/config/config.h"
#include "libs/pvk_common/config/deployment.h"
#include "libs/pvk_common/base/utf8.h"
#include "libs/pvk_common/config/password_security.h"
#include "libs/sys/network.h"
#include "libs/sys/system_info.h"

namespace pvk_common::fingerprint {

namespace {
struct Cache {
  std::mutex mu;
  // The transparent comparator lets find take a string_view without building a std::string.
  std::map<std::string, std::vector<uint8_t>, std::less<>> map;
};
Cache& cache() {
  static Cache c;
  return c;
}
}  // namespace

std::optional<std::vector<uint8_t>> cached_fingerprint(std::string_view key) {
  std::lock_guard lock(cache().mu);
  auto it = cache().map.find(key);
  if (it == cache().map.end()) return std::nullopt;
  // Returns a copy, so the result stays valid after the lock is released and the entry is
  // replaced.
  return it->second;
}

void cache_fingerprint(std::string key, std::vector<uint8_t> fingerprint) {
  std::lock_guard lock(cache().mu);
  cache().map.insert_or_assign(std::move(key), std::move(fingerprint));
}


namespace {

using Block = std::array<uint8_t, 16>;

Block aes128_block(const Block& in) {
  Block out{};
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  // ECB takes no IV. With padding off, one full block in gives exactly 16 bytes out of the update
  // call, so no final call is needed.
  if (!ctx || EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, config::kFingerprintKey.data(), nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx, 0) != 1 ||
      EVP_EncryptUpdate(ctx, out.data(), &len, in.data(), static_cast<int>(in.size())) != 1 || len != 16)
    std::abort();  // the cipher is compiled in; it cannot be missing
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

size_t char_count(std::string_view s) {
  size_t n = 0;
  // UTF-8 continuation bytes have the form 10xxxxxx and are not counted, so C3 A9 is one
  // character.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

std::optional<std::string> mac_from_default_route(sys::NetworkSource& net) {
  auto iface = net.default_route_interface();
  if (!iface) return std::nullopt;
  auto text = net.hardware_address_text(*iface);
  if (!text) return std::nullopt;
  static const std::regex mac_re(
      "([0-9A-Fa-f]{2}:[0-9A-Fa-f]{2}:[0-9A-Fa-f]{2}:[0-9A-Fa-f]{2}:[0-9A-Fa-f]{2}:[0-9A-Fa-f]{2})",
      std::regex::icase);
  std::smatch m;
  // A search rather than a full match, because the address may stand inside other text, as in
  // "ether a4:83:e7:0F:aa:b1 ".
  if (!std::regex_search(*text, m, mac_re)) return std::nullopt;  // "wrong mac format"
  std::string candidate = m.str(1);
  if (candidate.size() != 17) return std::nullopt;
  return candidate;
}

}  // namespace

// The pointer refers into this object and is valid only as long as it lives. Keys must match
// exactly.
const std::string* FingerprintInfo::field(std::string_view key) const {
  if (key == "eol") return &eol;
  if (key == "endianness") return &endianness;
  if (key == "brand") return &brand;
  if (key == "speed_max") return &speed_max;
  if (key == "cores") return &cores;
  if (key == "physical_cores") return &physical_cores;
  if (key == "mem_total") return &mem_total;
  if (key == "platform") return &platform;
  if (key == "arch") return &arch;
  if (key == "id") return &id;
  if (key == "addr") return &addr;
  return nullptr;
}

std::string id_field(std::string_view id) {
  id = utf8_prefix(id, 16);
  std::string out(id);
  // The cut is by bytes but the padding by characters: eight two-byte characters fill the 16 bytes
  // and still get eight spaces, 24 bytes in all.
  for (size_t n = char_count(id); n < 16; ++n) out.push_back(' ');
  return out;
}

std::string addr_field(std::string_view mac) {
  std::string out;
  for (char c : mac)
    if (c != ':') out.push_back(c);
  // A usual address has 12 digits and gets "0000" appended; an empty one becomes 16 zeros, and a
  // longer one is not cut.
  for (size_t n = char_count(out); n < 16; ++n) out.push_back('0');
  return out;
}

std::string find_mac_address() {
  auto net = sys::network_source().get();
  if (auto mac = mac_from_default_route(*net)) return *mac;
  auto links = net->link_addresses();
  if (!links) return {};
  for (const auto& link : *links) {
    const auto& a = link.address;
    // Skips all-zero addresses, such as a loopback link may report, and those that are not six
    // bytes long.
    if (a.size() != 6 || std::all_of(a.begin(), a.end(), [](uint8_t b) { return b == 0; })) continue;
    return fmt::format("{:02X}:{:02X}:{:02X}:{:02X}:{:02X}:{:02X}", a[0], a[1], a[2], a[3], a[4], a[5]);
  }
  return {};
}

FingerprintInfo gather_info(std::string_view device_id) {
  FingerprintInfo info;
  auto source = sys::system_info_source().get();
  auto cpus = source->processors();
  // A failed reading never stops the gathering: brand and speed stay empty, cores and memory
  // become "0", and physical cores "1".
  if (cpus && !cpus->empty()) {
    info.brand = cpus->front().brand;
    info.speed_max = std::to_string(cpus->front().frequency_mhz);
  }
  info.cores = std::to_string(cpus ? cpus->size() : 0);
  auto physical = source->physical_cores();
  info.physical_cores = std::to_string(physical ? *physical : 1);
  auto mem = source->memory_total();
  info.mem_total = std::to_string(mem ? *mem : 0);
  info.id = id_field(device_id);
  info.addr = addr_field(find_mac_address());
  return info;
}

std::vector<uint8_t> fingerprint_of_text(std::string_view text) {
  // sodium_init returns 1 when the library is already initialised, so only a negative result is a
  // failure.
  if (sodium_init() < 0) std::abort();
  // A 100-byte text has a 68-byte head. Up to 32 bytes the head is empty, and the digest is that
  // of empty input.
  size_t tail_len = std::min<size_t>(text.size(), 32);
  std::string_view head = text.substr(0, text.size() - tail_len);
  std::string_view tail = text.substr(text.size() - tail_len);
  std::vector<uint8_t> out(crypto_hash_sha512_BYTES);
  crypto_hash_sha512(out.data(), reinterpret_cast<const unsigned char*>(head.data()), head.size());
  if (tail.empty()) return out;
  Block b1{}, b2{};
  // A 20-byte tail puts its first 4 bytes, zero-filled, in b1 and its last 16 in b2. With 16 bytes
  // or fewer b2 stays zero but is still encrypted, which keeps the length at 96.
  if (tail.size() > 16) {
    std::copy_n(tail.begin(), tail.size() - 16, b1.begin());
    std::copy_n(tail.end() - 16, 16, b2.begin());
  } else {
    std::copy(tail.begin(), tail.end(), b1.begin());
  }
  for (const Block& b : {aes128_block(b1), aes128_block(b2)}) out.insert(out.end(), b.begin(), b.end());
  return out;
}

std::vector<uint8_t> compute_fingerprint(const FingerprintInfo& info, const std::vector<std::string>& keys) {
  std::string text;
  // Values are joined in key order without separators and unknown keys are skipped, so reordering
  // the keys changes the result.
  for (const auto& key : keys)
    if (const std::string* value = info.field(key)) text += *value;
  return fingerprint_of_text(text);
}

std::vector<uint8_t> compute_fingerprint(const std::vector<std::string>& keys) {
  static std::once_flag once;
  static FingerprintInfo info;
  // Concurrent first callers wait here until info is filled. The id is read at that moment, so a
  // later change of it has no effect in this process.
  std::call_once(once, [] { info = gather_info(config::Config::get_id()); });
  return compute_fingerprint(info, keys);
}

}  // namespace pvk_common::fingerprint
