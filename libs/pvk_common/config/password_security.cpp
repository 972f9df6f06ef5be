/*
 * Seals secrets with libsodium secret boxes and carries them as prefixed Base64 text.
 * symmetric_crypt derives its key from the machine identifier on each call; when decryption under
 * it fails, it takes the device key pair from a mutex-guarded cache and tries the public half. The
 * text functions put "00" and Base64 around that, and hand back text they cannot open unchanged,
 * with flags telling the caller whether to store it again.
 */
#include "libs/pvk_common/config/password_security.h"

#include <sodium.h>

#include <array>

#include "libs/pvk_common/base/secret.h"
#include "libs/pvk_common/base/utf8.h"
#include "libs/pvk_common/config/config.h"
#include "libs/pvk_common/config/identity.h"
#include "libs/pvk_common/log/log.h"

namespace pvk_common::config {

namespace {

constexpr uint8_t kFormatByte = 0x01;
constexpr size_t kNonce = crypto_secretbox_NONCEBYTES;  // 24
constexpr size_t kMac = crypto_secretbox_MACBYTES;      // 16
constexpr size_t kHeader = 1 + kNonce;                  // 25

using Key = Secret<std::array<uint8_t, crypto_secretbox_KEYBYTES>>;

// 32 bytes of key: the first 32 bytes of `material`, zero-padded.
Key make_key(std::span<const uint8_t> material) {
  Key key;
  std::copy_n(material.begin(), std::min(material.size(), key->size()), key->begin());
  return key;
}

// The authenticator is verified before plaintext is released, so a wrong key or an altered box
// gives nullopt. A box of exactly 16 bytes can be valid and opens to an empty vector, which is a
// success.
std::optional<std::vector<uint8_t>> open_box(std::span<const uint8_t> box, const uint8_t* nonce, const Key& key) {
  if (box.size() < kMac) return std::nullopt;
  std::vector<uint8_t> plain(box.size() - kMac);
  if (crypto_secretbox_open_easy(plain.data(), box.data(), box.size(), nonce, key->data()) != 0)
    return std::nullopt;
  return plain;
}

// The current layout first (only for data longer than its header and MAC), then
// the whole data as a zero-nonce box.
std::optional<std::vector<uint8_t>> open_with(std::span<const uint8_t> data, const Key& key) {
  // The sum is 25 + 16 - 1 = 40, so 41 bytes is the shortest data tried as the current layout. A
  // leading 0x01 is only a hint: a zero-nonce box can start with the same byte, so a failed open
  // falls through.
  if (data.size() > kHeader + kMac - 1 && data[0] == kFormatByte) {
    if (auto plain = open_box(data.subspan(kHeader), data.data() + 1, key)) return plain;
  }
  static const std::array<uint8_t, kNonce> zero_nonce{};
  return open_box(data, zero_nonce.data(), key);
}

// The device key pair from the cache, or from the identity file (filling the cache).
std::optional<KeyPair> fallback_key_pair() {
  auto& cache = key_pair_cache();
  // Held across the file load, so concurrent callers wait while the first fills the cache. An
  // empty key pair is not cached, and the next call reads the file again.
  std::lock_guard lock(cache.mu);
  if (cache.pair) return cache.pair;
  Config stored = load_config_file<Config>("");
  if (stored.key_pair.first.empty()) return std::nullopt;
  cache.pair = stored.key_pair;
  wipe(stored.key_pair.first);
  return cache.pair;
}

}  // namespace

std::optional<std::vector<uint8_t>> symmetric_crypt(std::span<const uint8_t> data, bool encrypt) {
  if (sodium_init() < 0) return std::nullopt;
  std::vector<uint8_t> machine_id = pvk_common::machine_id_bytes();
  std::optional<std::vector<uint8_t>> result;
  {
    const Key key = make_key(machine_id);
    if (encrypt) {
      std::vector<uint8_t> out(kHeader + kMac + data.size());
      out[0] = kFormatByte;
      // The key stays the same while the identifier does, so each box needs its own nonce: two
      // boxes sharing both would reveal the XOR of their plaintexts.
      randombytes_buf(out.data() + 1, kNonce);
      if (crypto_secretbox_easy(out.data() + kHeader, data.data(), data.size(), out.data() + 1, key->data()) == 0)
        result = std::move(out);
    } else {
      result = open_with(data, key);
    }
  }
  if (!result && !encrypt) {
    if (auto pair = fallback_key_pair()) {
      // The identifier falls back to the public key itself: never try the same key twice.
      if (pair->second != machine_id) {
        const Key key = make_key(pair->second);
        result = open_with(data, key);
      }
      wipe(pair->first);
    }
  }
  wipe(machine_id);
  return result;
}

}  // namespace pvk_common::config

namespace pvk_common::password_security {

namespace {
constexpr std::string_view kVersion = "00";
constexpr const char* kTarget = "pvk_common::password_security";

bool has_version_prefix(std::string_view s) { return s.size() >= 2 && s.substr(0, 2) == kVersion; }

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx): "é" is C3 A9 and counts once.
size_t scalar_count(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}
}  // namespace

std::string base64_encode(std::span<const uint8_t> data) {
  if (sodium_init() < 0) std::abort();
  std::string out(sodium_base64_ENCODED_LEN(data.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), data.data(), data.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

std::optional<std::vector<uint8_t>> base64_decode(std::string_view text) {
  if (sodium_init() < 0) return std::nullopt;
  std::vector<uint8_t> out(text.size() / 4 * 3 + 3);
  size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0)
    return std::nullopt;
  // Given an end pointer, libsodium stops at the first character it cannot use and still reports
  // success, so trailing input has to be rejected here.
  if (end != text.data() + text.size()) return std::nullopt;
  out.resize(len);
  return out;
}


bool looks_encrypted(std::string_view s) {
  if (s.size() <= 2 || !has_version_prefix(s)) return false;
  auto raw = base64_decode(s.substr(2));
  return raw && raw->size() >= 16;
}

Decrypted decrypt_versioned_str(std::string_view s, std::string_view current_version) {
  if (s.size() > 2 && has_version_prefix(s)) {
    if (auto raw = base64_decode(s.substr(2))) {
      if (auto plain = config::symmetric_crypt(*raw, false)) {
        Decrypted out{pvk_common::utf8_lossy(std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size())),
                      true, current_version != kVersion};
        wipe(*plain);
        return out;
      }
    }
  }
  if (s.empty()) return {};
  // Plain text asks to be stored encrypted. Text that looks encrypted but did not open does not,
  // since it may belong to another key and overwriting it would lose the secret.
  return {std::string(s), false, !looks_encrypted(s)};
}

Result<std::string> encrypt_versioned_str(std::string_view s) {
  if (s.empty()) return std::string();
  // Must come before the length check: 128 ASCII characters become a 169-byte blob and 230
  // characters of text, which the limit would refuse.
  if (s.size() >= 3 && looks_encrypted(s)) {
    QX_ERROR(kTarget, "Duplicate encryption!");
    return std::string(s);
  }
  if (scalar_count(s) > kMaxSecretChars) {
    QX_ERROR(kTarget, "Secret of {} characters is too long to be stored encrypted (at most {})", scalar_count(s),
             kMaxSecretChars);
    return Error(fmt::format("secret longer than {} characters cannot be stored", kMaxSecretChars));
  }
  auto blob = config::symmetric_crypt(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()), true);
  if (!blob) {
    QX_ERROR(kTarget, "Failed to encrypt secret; keeping the stored value");
    return Error("failed to encrypt secret");
  }
  return std::string(kVersion) + base64_encode(*blob);
}

Result<std::string> encrypt_unless_unchanged(std::string_view plain, std::string_view stored) {
  // Plaintexts are compared because a fresh nonce makes every encryption of the same secret
  // differ. A stored value in clear has `decrypted` false, so it gets encrypted even when equal.
  Decrypted old = decrypt_versioned_str(stored, kVersion);
  bool same = old.decrypted && old.text == plain;
  wipe(old.text);
  if (same) return std::string(stored);
  return encrypt_versioned_str(plain);
}

}  // namespace pvk_common::password_security
