// Device identity: the id, the key pair with its process-wide cache, and the
// machine identifier that keys the stored-secret encryption.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace pvk_common::config {

struct Config;

// (secret key, public key). A generated pair has a 64-byte secret key (seed then
// public key) and a 32-byte public key; a pair read from the file is used as is.
using KeyPair = std::pair<std::vector<uint8_t>, std::vector<uint8_t>>;

// The process-wide key-pair cache. Lock order: a configuration lock may be held
// while taking `mu`, never the other way round.
struct KeyPairCache {
  std::mutex mu;
  std::optional<KeyPair> pair;
};
KeyPairCache& key_pair_cache();

// Empties the cache when it holds a pair different from `pair`; returns whether it did.
bool invalidate_key_pair_cache_unless(const KeyPair& pair);

// The id made from the first interface's non-zero hardware address: its last four
// bytes big-endian with the top three bits cleared, in decimal. None without one.
std::optional<std::string> id_from_mac_address();

// An id from the host name (spaces become "-") when `hostname_allowed` and the
// name is readable UTF-8, else id_from_mac_address().
std::optional<std::string> generate_id_from(bool hostname_allowed);

// A fresh Ed25519 pair from 32 random bytes (libsodium's layout).
KeyPair generate_key_pair();

// Loads the identity record and runs the password and id checks; the result becomes
// the content of the in-memory Config.
Config init_config_cache();

}  // namespace pvk_common::config

namespace pvk_common {

// The machine identifier's bytes, or the device public key when it cannot be read.
// The first call on a thread that may block retries a failed read for a while
// (up to 16 reads 50 ms apart); on a thread marked non-blocking it reads once.
std::vector<uint8_t> machine_id_bytes();

// Runs that start-up retry now, on a thread that may block, so that no later
// caller (the IPC thread above all) has to.
void prepare_machine_id();

// Forgets the identifier read so far and the start-up retry (tests).
void reset_machine_id();

}  // namespace pvk_common
