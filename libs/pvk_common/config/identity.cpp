/*
 * Settles the device's id on the first load, hands out its key pair and supplies the machine
 * identifier's bytes. An id is made from the host name or a hardware address and saved through
 * Config::store. The key pair comes from a process-wide cache, then the file, then fresh
 * generation. The machine identifier, once read, stays in a process-wide cell; while it cannot be
 * read, the public key stands in. The in-memory record and the key-pair cache have separate locks,
 * and code that needs both takes the record's first.
 */
#include "libs/pvk_common/config/identity.h"

#include <sodium.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "libs/pvk_common/base/blocking.h"
#include "libs/pvk_common/base/secret.h"
#include "libs/pvk_common/base/utf8.h"
#include "libs/pvk_common/config/config.h"
#include "libs/pvk_common/config/options.h"
#include "libs/pvk_common/config/password_security.h"
#include "libs/pvk_common/config/permanent_password.h"
#include "libs/pvk_common/config/store_internal.h"
#include "libs/pvk_common/log/log.h"
#include "libs/sys/current_user.h"
#include "libs/sys/hostname.h"
#include "libs/sys/machine_id.h"
#include "libs/sys/network.h"
#include "libs/sys/thread_name.h"

namespace pvk_common::config {

namespace {
constexpr const char* kTarget = "pvk_common::config";

// The built-in setting "allow-hostname-as-id"; only "Y" enables host-name ids.
bool hostname_id_allowed() { return builtin_settings().get("allow-hostname-as-id") == "Y"; }
}  // namespace

KeyPairCache& key_pair_cache() {
  static KeyPairCache cache;
  return cache;
}

bool invalidate_key_pair_cache_unless(const KeyPair& pair) {
  auto& cache = key_pair_cache();
  std::lock_guard lock(cache.mu);
  // An empty cache also returns false: there is nothing stale to drop, and the next get_key_pair()
  // reads the file anyway.
  if (!cache.pair || *cache.pair == pair) return false;
  wipe(cache.pair->first);
  cache.pair.reset();
  return true;
}

std::optional<std::string> id_from_mac_address() {
  auto links = sys::network_source().get()->link_addresses();
  if (!links) return std::nullopt;
  for (const auto& link : *links) {
    // The code below reads bytes 0 to 5, so a shorter address has to be skipped first.
    if (link.address.size() < 6) continue;
    const auto& m = link.address;
    if (std::all_of(m.begin(), m.begin() + 6, [](uint8_t b) { return b == 0; })) continue;
    // For 00:11:22:33:44:55, 0x22 & 0x1F is 0x02, which gives 0x02334455, or 36914261. The mask
    // keeps the result at or below 536870911.
    uint32_t n = (uint32_t(m[2] & 0x1F) << 24) | (uint32_t(m[3]) << 16) | (uint32_t(m[4]) << 8) | uint32_t(m[5]);
    QX_INFO(kTarget, "Generated id {}", n);
    return std::to_string(n);
  }
  return std::nullopt;
}

namespace {

// Sets the in-memory record's key pair and stores the record (its failures are logged by the store).
void store_generated_key_pair(const KeyPair& pair) {
  auto& c = store_internal::config_cache();
  std::unique_lock lock(c.mu);
  // The lock is held through the store, so another holder of it cannot change the record between
  // the assignment and the write.
  c.value.key_pair = pair;
  (void)Config::store(c.value);
}

constexpr int kIdAttempts = 3;

}  // namespace

KeyPair generate_key_pair() {
  // sodium_init() returns 1 when the library is already initialised, so calling this repeatedly is
  // fine; a negative result alone means failure.
  if (sodium_init() < 0) std::abort();
  std::array<uint8_t, crypto_sign_SEEDBYTES> seed;
  randombytes_buf(seed.data(), seed.size());
  KeyPair pair{std::vector<uint8_t>(crypto_sign_SECRETKEYBYTES), std::vector<uint8_t>(crypto_sign_PUBLICKEYBYTES)};
  // libsodium takes the public key's buffer first, while KeyPair holds the secret key first, hence
  // `second` before `first`.
  crypto_sign_seed_keypair(pair.second.data(), pair.first.data(), seed.data());
  // The seed alone is enough to derive the whole pair again, so it must not stay on the stack.
  wipe(seed);
  return pair;
}

Config init_config_cache() {
  Config cfg = load_config_file<Config>("");
  // A failed password check is logged and the load goes on: the id is still settled below.
  if (Status valid = permanent_password::validate_storage(cfg); !valid)
    QX_ERROR(kTarget, "Failed to validate or decrypt permanent password storage: {}", valid.error());
  auto dec = password_security::decrypt_versioned_str(cfg.enc_id, "00");
  if (dec.decrypted) {
    cfg.id = std::move(dec.text);
    // The decryption can ask for the record to be written again; otherwise the file is left
    // untouched.
    if (dec.store) (void)Config::store(cfg);
    return cfg;
  }
  // A plain id is accepted when there is no encrypted one and the text is not itself an encrypted
  // value, which would otherwise be taken as the id.
  if (cfg.enc_id.empty() && !cfg.id.empty() && !password_security::decrypt_versioned_str(cfg.id, "00").decrypted) {
    (void)Config::store(cfg);  // writes enc_id for the plain id
    return cfg;
  }
  QX_WARN(kTarget, "ID is invalid, generating new one");
  for (int attempt = 0; attempt < kIdAttempts; ++attempt) {
    if (auto id = Config::generate_id()) {
      cfg.id = std::move(*id);
      (void)Config::store(cfg);
      return cfg;
    }
    QX_ERROR(kTarget, "Failed to generate new id");
  }
  // With no id after three attempts, the record is returned as loaded and nothing is written;
  // get_id() tries again when the id is empty.
  return cfg;
}

std::string Config::get_id() {
  std::string id;
  {
    // The shared lock must end with this block: set_id() below takes the same mutex exclusively
    // and would deadlock against it.
    auto& c = store_internal::config_cache();
    std::shared_lock lock(c.mu);
    id = c.value.id;
  }
  if (!id.empty()) return id;
  auto generated = generate_id();
  if (!generated) return {};
  set_id(*generated);
  return *generated;
}

void Config::set_id(std::string id) {
  auto& c = store_internal::config_cache();
  std::unique_lock lock(c.mu);
  // An unchanged id returns early, which spares a write of the file.
  if (c.value.id == id) return;
  c.value.id = std::move(id);
  (void)store(c.value);
}

std::optional<std::string> Config::generate_id() { return generate_id_from(hostname_id_allowed()); }

std::optional<std::string> generate_id_from(bool hostname_allowed) {
  if (hostname_allowed) {
    auto name = sys::host_name_source().get()->read();
    // A name that is unreadable, not UTF-8 or longer than 255 bytes falls through to the hardware
    // address.
    if (name && is_valid_utf8(*name) && name->size() <= 255) {
      std::string id = *name;
      std::replace(id.begin(), id.end(), ' ', '-');
      return id;
    }
    std::string why = name ? "host name is not valid UTF-8" : fmt::format("{}", name.error());
    QX_WARN(kTarget, "Failed to get hostname, \"{}\", fallback to auto id", why);
  }
  return id_from_mac_address();
}

bool Config::get_key_confirmed() {
  auto& c = store_internal::config_cache();
  std::shared_lock lock(c.mu);
  return c.value.key_confirmed;
}

void Config::set_key_confirmed(bool value) {
  auto& c = store_internal::config_cache();
  std::unique_lock lock(c.mu);
  if (c.value.key_confirmed == value) return;
  c.value.key_confirmed = value;
  // Withdrawing the confirmation also forgets the entries of keys_confirmed; setting it to true
  // leaves them alone.
  if (!value) c.value.keys_confirmed.clear();
  (void)store(c.value);
}

std::pair<Secret<Bytes>, Bytes> Config::get_key_pair() {
  auto& cache = key_pair_cache();
  // Held to the end, so concurrent first callers get one pair instead of each generating their
  // own.
  std::lock_guard lock(cache.mu);
  if (cache.pair) return {Secret<Bytes>(Bytes(cache.pair->first)), cache.pair->second};
  Config stored = load_config_file<Config>("");
  KeyPair pair;
  // The secret half decides: a record without one gets a whole new pair, even if it has a public
  // key.
  if (!stored.key_pair.first.empty()) {
    pair = std::move(stored.key_pair);
  } else {
    QX_INFO(kTarget, "Generated new keypair for id: {}", stored.id);
    pair = generate_key_pair();
    // The caller does not wait for the file: the pair is written back on its own thread.
    std::thread([write = pair]() mutable {
      sys::set_current_thread_name("key-pair-store");
      // This takes the configuration lock, which must not be taken under cache.mu. The new thread
      // does not hold that mutex, so the lock order is kept.
      store_generated_key_pair(write);
      // The thread works on its own copy of the pair, so it has to wipe the secret half itself.
      wipe(write.first);
    }).detach();
  }
  cache.pair = pair;
  return {Secret<Bytes>(std::move(pair.first)), std::move(pair.second)};
}

}  // namespace pvk_common::config

namespace pvk_common {

namespace {

constexpr const char* kMachineTarget = "pvk_common";
constexpr int kMaxLoggedFailures = 30;

struct MachineIdState {
  std::mutex retry_mu;  // the start-up retry runs once; concurrent first callers wait
  std::atomic<bool> retried{false};  // set once the retry has ended
  std::mutex cell_mu;
  std::optional<std::string> cell;
  std::atomic<int> logged_failures{0};
};

MachineIdState& machine_id_state() {
  static MachineIdState state;
  return state;
}

void fill_cell(MachineIdState& st, const std::string& id) {
  std::lock_guard lock(st.cell_mu);
  // The first identifier stored wins; later ones are ignored until reset_machine_id().
  if (!st.cell) st.cell = id;
}

std::string effective_user_name() {
  auto name = sys::current_user_source().get()->effective_user_name();
  if (!name || !is_valid_utf8(*name)) return "Unknown";
  // Trailing NUL bytes are dropped because they would make the comparison with "root" fail.
  std::string out = *name;
  while (!out.empty() && out.back() == '\0') out.pop_back();
  return out;
}

void startup_retry(MachineIdState& st) {
  // A thread that must not block neither sleeps here nor waits for another
  // thread's retry: it answers from what is known (the service runs the retry
  // before its IPC thread starts).
  if (st.retried || non_blocking_mark() != nullptr) return;
  std::lock_guard lock(st.retry_mu);
  // Checked again under the lock: a caller that waited here while another thread retried has
  // nothing left to do.
  if (st.retried) return;
  // With 50 ms after each failed read, root sleeps at most 800 ms and other users 400 ms.
  int attempts = effective_user_name() == "root" ? 16 : 8;
  auto source = sys::machine_id_source().get();
  for (int k = 0; k < attempts; ++k) {
    auto id = source->read();
    if (id) {
      fill_cell(st, *id);
      break;
    }
    QX_ERROR(kMachineTarget, "Failed to get machine uid in macOS retry #{}: {}", k, id.error());
    assert_blocking_allowed("machine id retry");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Set even when every attempt failed, so later calls do not sleep again but make a single read
  // each.
  st.retried = true;
}

}  // namespace

std::vector<uint8_t> machine_id_bytes() {
  auto& st = machine_id_state();
  startup_retry(st);
  {
    std::lock_guard lock(st.cell_mu);
    if (st.cell) return std::vector<uint8_t>(st.cell->begin(), st.cell->end());
  }
  auto id = sys::machine_id_source().get()->read();
  if (id) {
    fill_cell(st, *id);
    return std::vector<uint8_t>(id->begin(), id->end());
  }
  // fetch_add returns the count before this failure, so values 0 to 29 are logged and the 31st
  // failure onwards is silent.
  if (st.logged_failures.fetch_add(1) < kMaxLoggedFailures) {
    QX_ERROR(kMachineTarget, "Failed to get machine uid: {}", id.error());
  }
  // The public key is not put in the cell, so a later read that succeeds still takes over.
  return config::Config::get_key_pair().second;
}

void prepare_machine_id() { startup_retry(machine_id_state()); }

void reset_machine_id() {
  auto& st = machine_id_state();
  // Taking retry_mu as well makes the reset wait for a running retry, which would otherwise set
  // `retried` again afterwards.
  std::scoped_lock lock(st.retry_mu, st.cell_mu);
  st.retried = false;
  st.cell.reset();
  st.logged_failures = 0;
}

}  // namespace pvk_common
