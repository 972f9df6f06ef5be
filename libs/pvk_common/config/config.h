// NOTE FOR THE DEVELOPER OF THIS FOLDER: before you build or commit anything, read /tmp/brief_common.md (binding rules: own build dir, commit only your own paths, never mention the specification in code). The lead removes this note.
// The configuration records and the process-wide configuration store.
//
// `Config` is the identity record (Quendrix.toml), `Config2` the settings record
// (Quendrix2.toml), `Socks5Server` the proxy setting nested in `Config2`. The
// static members are the store's operations; each area's functions are defined in
// its own source file (paths.cpp, records.cpp, store.cpp, ...).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "libs/pvk_common/base/error.h"
#include "libs/pvk_common/config/toml_value.h"

namespace pvk_common::config {

using Bytes = std::vector<uint8_t>;

// Process-wide names from which every path is derived.
std::string app_name();
std::string org();
// Replaces the application name (the custom-client loader, once, at start-up).
void set_app_name(std::string name);

struct Socks5Server {
  std::string proxy;
  std::string username;
  std::string password;  // plain in memory

  static size_t field_from_name(std::string_view name);
  friend bool operator==(const Socks5Server&, const Socks5Server&) = default;
};

struct Config {
  std::string id;  // plain in memory only; the file carries enc_id
  std::string enc_id;
  std::string password;
  std::string salt;
  std::pair<Bytes, Bytes> key_pair;  // (secret key, public key)
  bool key_confirmed = false;
  std::unordered_map<std::string, bool> keys_confirmed;

  friend bool operator==(const Config&, const Config&) = default;

  // --- names and directories ---
  // The preferences directory joined with `rel`; empty when there is no home directory.
  static std::filesystem::path path(const std::filesystem::path& rel);
  static std::filesystem::path path(std::string_view rel);
  static std::filesystem::path path(const std::string& rel) { return path(std::string_view(rel)); }
  static std::filesystem::path path(const char* rel) { return path(std::string_view(rel)); }
  // The configuration file of a name suffix ("" Config, "2" Config2, "_local", "_hwcodec").
  static std::filesystem::path file_path(std::string_view suffix);
  static std::filesystem::path log_path();
  static std::filesystem::path ipc_dir(uint32_t uid, std::string_view postfix);
  static std::string ipc_path(std::string_view postfix);

  // --- identity (identity.cpp) ---
  // The device id; generated and stored when empty; empty only when that fails.
  static std::string get_id();
  static void set_id(std::string id);
  static std::optional<std::string> generate_id();
  // (secret key, public key), from the key-pair cache, the file, or generated.
  static std::pair<Bytes, Bytes> get_key_pair();
  static bool get_key_confirmed();
  static void set_key_confirmed(bool value);

  // --- permanent password and salt (permanent_password.cpp) ---
  static std::pair<std::string, std::string> get_password_storage_and_salt();
  static std::string get_salt();
  static void set_salt(std::string salt);
  // False when refused (changes disabled, or the storage could not be computed).
  static bool set_permanent_password(std::string_view password);

  // --- TOML encoding ---
};

struct Config2 {
  std::string rendezvous_server;
  int32_t nat_type = 0;
  int32_t serial = 0;
  std::string unlock_pin;  // plain in memory
  std::string trusted_devices;
  std::optional<TomlValue> trusted_devices_v2;
  std::optional<Socks5Server> socks;
  std::unordered_map<std::string, std::string> options;

  friend bool operator==(const Config2&, const Config2&) = default;

  // --- TOML encoding ---
};

// The home directory: $HOME when set and not empty, else the user database's entry
// of the real user id; nullopt when neither gives one.
std::optional<std::filesystem::path> home_dir();

}  // namespace pvk_common::config
