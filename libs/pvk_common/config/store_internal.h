// The configuration store's process-wide caches and file reads, for the other
// source files of this folder (identity, options, network settings, trusted-device
// fields). Not for use outside libs/pvk_common/config.
//
// Lock order: trusted-device storage lock, then the Config or Config2 lock, then
// the key-pair cache mutex. Never take a cache lock while holding key_pair_cache().mu.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <shared_mutex>

#include "libs/pvk_common/config/config.h"

namespace pvk_common::config::store_internal {

inline constexpr const char* kTarget = "pvk_common::config";

// A shared mutex that counts its exclusive sections: the count moves when an
// exclusive holder unlocks, after any change it made. A reader that takes the
// count and then the value (or both under the shared lock) knows that an equal
// count later means the value has not changed since.
class CountingSharedMutex {
 public:
  void lock() { mu_.lock(); }
  bool try_lock() { return mu_.try_lock(); }
  void unlock() {
    generation_.fetch_add(1, std::memory_order_release);
    mu_.unlock();
  }
  void lock_shared() { mu_.lock_shared(); }
  bool try_lock_shared() { return mu_.try_lock_shared(); }
  void unlock_shared() { mu_.unlock_shared(); }
  uint64_t generation() const { return generation_.load(std::memory_order_acquire); }

 private:
  std::shared_mutex mu_;
  std::atomic<uint64_t> generation_{0};
};

template <class T>
struct Cache {
  // Readers copy under a shared lock; setters hold it exclusively across the
  // store. Every change is made under the exclusive lock.
  CountingSharedMutex mu;
  T value;
  // The settings record that `value` replaced last, its secrets wiped: the next
  // store copies the new record into it, reusing its storage (an options map
  // of as many entries takes no allocation).
  T spare;
};

// Created on first use: the Config cache by init_config_cache(), the Config2 cache
// by Config2::load(). Neither initialiser may touch its own cache.
Cache<Config>& config_cache();
Cache<Config2>& config2_cache();

// One read of a record's file, without decryption.
template <class T>
struct FileRead {
  enum class Status {
    Parsed,      // `record` holds the file's record
    Missing,     // no file: `record` is the default
    BadContent,  // not valid UTF-8 ("Failed to read configuration file") or bad TOML ("Bad TOML data")
    Failed,      // the file exists but could not be opened or read
  };
  Status status = Status::Missing;
  T record;
  std::optional<Error> error;  // the configuration-file error, for BadContent and Failed
};

template <class T>
FileRead<T> read_record_file(const std::filesystem::path& path);

// The same read with the record shared instead of copied (the default record
// unless Parsed), for readers that need only part of it.
template <class T>
struct SharedFileRead {
  typename FileRead<T>::Status status = FileRead<T>::Status::Missing;
  std::shared_ptr<const T> record = std::make_shared<const T>();
  std::optional<Error> error;
};

template <class T>
SharedFileRead<T> read_record_file_shared(const std::filesystem::path& path);

// Stores `next` and, once its file is written, makes it the cached record. A store
// that wrote nothing leaves the cache as it was, equal to the file, so a later
// identical set is written; a secret the store could not encrypt keeps its cached
// value. The caller holds c.mu exclusively.
Status commit_locked(Cache<Config>& c, Config next);
Status commit_locked(Cache<Config2>& c, Config2 next);

// Turns a record into TOML and writes it with the atomic write (no logging).
template <class T>
Status write_record(const std::filesystem::path& path, const T& record);

// The same for the settings record, which then becomes the kept parse of the
// text written: a later read of that text takes it instead of parsing again.
Status write_record_kept(const std::filesystem::path& path, Config2 record);

}  // namespace pvk_common::config::store_internal
