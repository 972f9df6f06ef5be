// The configuration records and the process-wide configuration store.
//
// `Config` is the identity record (Quendrix.toml), `Config2` the settings record
// (Quendrix2.toml), `Socks5Server` the proxy setting nested in `Config2`. The
// static members are the store's operations; each area's functions are defined in
// its own source file (paths.cpp, records.cpp, store.cpp, ...).
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "libs/pvk_common/base/error.h"
#include "libs/pvk_common/base/secret.h"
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

  // Member names in declaration order (the TOML keys and the IPC member names).
  static constexpr std::array<std::string_view, 3> field_names = {"proxy", "username", "password"};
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
  // (secret key, public key), from the key-pair cache, the file, or generated;
  // the caller's copy of the secret key is wiped when it goes.
  static std::pair<Secret<Bytes>, Bytes> get_key_pair();
  static bool get_key_confirmed();
  static void set_key_confirmed(bool value);

  // --- permanent password and salt (permanent_password.cpp) ---
  static std::pair<std::string, std::string> get_password_storage_and_salt();
  static std::string get_salt();
  static void set_salt(std::string salt);
  // False when refused (changes disabled, or the storage could not be computed).
  static bool set_permanent_password(std::string_view password);

  // --- TOML encoding ---
  // The file text. Fails only for a text that is not valid UTF-8.
  Result<std::string> to_toml() const;
  // Lenient read: unknown keys are ignored, wrongly typed fields take their
  // defaults; only invalid TOML and a field given twice fail.
  static Result<Config> from_toml(std::string_view text);
  // The stored password and salt that from_toml(text) gives, when `text` is
  // exactly the text this process last stored in the identity file; nullopt
  // otherwise. Only a digest of that text is kept: it holds the private key.
  struct StoredPassword {
    std::string password;
    std::string salt;
  };
  static std::optional<StoredPassword> written_password_of(std::string_view text);
  // Field names in declaration order; field_from_name gives the index, 7 for any
  // other name.
  static constexpr std::array<std::string_view, 7> field_names = {
      "id", "enc_id", "password", "salt", "key_pair", "key_confirmed", "keys_confirmed"};
  static size_t field_from_name(std::string_view name);
  // `Config { id: "...", enc_id: "...", key_confirmed: ..., keys_confirmed: {...} }`,
  // without the secret-bearing fields.
  std::string debug_text() const;

  // --- the process-wide record ---
  // A copy of the cached record (loaded on first use).
  static Config get();
  // A count that moves after every change of the cached record: taken before a
  // get(), an equal count later means the record is still what get() gave.
  static uint64_t generation();
  // Replaces the cached record and stores it when any field differs; true when it
  // did. An error means the new record is cached but could not be written.
  static Result<bool> set(Config cfg);
  // Writes a record to its file (secrets in stored form, no plain id). Failures are
  // logged and returned.
  static Status store(const Config& cfg);

  // --- options (options.h has the layers) ---
  // The effective value: override settings, then the user's options, then default
  // settings; empty when none has the key.
  static std::string get_option(std::string_view key);
  // The whole effective map.
  static std::unordered_map<std::string, std::string> get_options();
  // The effective values of `keys` read together; a key no layer holds is left out.
  static std::unordered_map<std::string, std::string> get_options_of(std::initializer_list<std::string_view> keys);
  // Records one user value; values an override fixes or that equal their default
  // are removed instead, and an empty value removes the key. Stores Config2 when
  // the options changed; the error is that of a failed store.
  static Status set_option(std::string_view key, std::string_view value);
  // Replaces the user's options (entries not worth keeping left out).
  static Status set_options(std::unordered_map<std::string, std::string> options);

  // --- rendezvous servers and network settings (network_settings.cpp) ---
  // The chosen server as "host:port" (port 21116 appended when the text has no ":").
  static std::string get_rendezvous_server();
  // The candidate servers; never empty.
  static std::vector<std::string> get_rendezvous_servers();
  // The server override, the option "custom-rendezvous-server" and the server
  // fallback, read together: the override's lock held while the option and the
  // fallback are read, the fallback's released first.
  static std::array<std::string, 3> get_rendezvous_candidates();
  static void clear_latencies();
  // The largest latency in the table; 0 when it is empty.
  static int64_t max_latency();
  // Records one probe result; the fastest server with a positive latency becomes
  // the stored rendezvous server. The error is that of a failed store.
  static Status update_latency(const std::string& server, int64_t latency);
  static int32_t get_nat_type();
  static Status set_nat_type(int32_t nat_type);
  // The server-list serial, never below 3.
  static int32_t get_serial();
  // The effective proxy: override settings, then the stored one, then default settings.
  static std::optional<Socks5Server> get_socks();
  // Stores a proxy (or none); a proxy fixed by the override settings cannot be
  // replaced, and one equal to the default settings' proxy is not stored.
  static Status set_socks(std::optional<Socks5Server> socks);
  // Empty when the built-in setting "disable-unlock-pin" is "Y".
  static std::string get_unlock_pin();
  static Status set_unlock_pin(std::string pin);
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
  Result<std::string> to_toml() const;
  // Also fails for `socks` of a scalar type or an array of more than three elements.
  static Result<Config2> from_toml(std::string_view text);
  // The record that this process last stored in the settings file when that
  // store wrote exactly `text` (what from_toml(text) gives); null otherwise.
  static std::shared_ptr<const Config2> written_as(std::string_view text);
  // Field names in declaration order; field_from_name gives the index, 8 for any
  // other name.
  static constexpr std::array<std::string_view, 8> field_names = {
      "rendezvous_server", "nat_type", "serial", "unlock_pin",
      "trusted_devices",   "trusted_devices_v2", "socks", "options"};
  static size_t field_from_name(std::string_view name);

  // --- the process-wide record ---
  // Reads the file and decrypts the unlock PIN and proxy password (rewriting the
  // file when a stored form is outdated): the first content of the cache.
  static Config2 load();
  static Config2 get();
  // As Config::generation, for the cached settings record.
  static uint64_t generation();
  // Replaces the cached record and stores it when any field differs; true when it
  // did. The file keeps its own trusted-device fields.
  static Result<bool> set(Config2 cfg);
  // Writes a record to its file, carrying over the file's trusted-device fields and
  // encrypting the secrets. Failures are logged and returned.
  static Status store(const Config2& cfg);
};

// Reads both records into memory now, as their first use would (a caller that
// may block, ahead of the requests that need them).
void load_records();

// The proxy named by "proxy-url" (with "proxy-username" and "proxy-password") in a
// settings map, or none without "proxy-url".
std::optional<Socks5Server> socks_from_settings(const std::unordered_map<std::string, std::string>& settings);
// True when the default settings hold `key` with exactly `value`.
bool equals_default_setting(std::string_view key, std::string_view value);

// The home directory: $HOME when set and not empty, else the user database's entry
// of the real user id; nullopt when neither gives one.
std::optional<std::filesystem::path> home_dir();

// --- configuration files ---

// The error of reading or writing a configuration file: a fixed text per kind; the
// underlying system error, when there is one, is the cause.
enum class ConfigFileErrorKind {
  BadToml,          // "Bad TOML data"
  CreateDir,        // "Failed to create directory"
  Load,             // "Failed to load configuration file"
  BadDirectory,     // "Bad configuration directory: " + detail
  Serialize,        // "Failed to serialize configuration data into TOML"
  Write,            // "Failed to write configuration file"
  Read,             // "Failed to read configuration file"
  Open,             // "Failed to open configuration file"
  Permissions,      // "Failed to set configuration file permissions"
};
std::string config_file_error_text(ConfigFileErrorKind kind, std::string_view detail = {});
Error config_file_error(ConfigFileErrorKind kind, const Error* cause = nullptr,
                        std::string_view detail = {});

// Writes `text` to `target` atomically: a 0600 temporary file beside it, flushed to
// disk, renamed over the target, then the directory flushed. On failure the previous
// file is left as it was.
Status write_config_file(const std::filesystem::path& target, std::string_view text);

// Reads the file of a suffix ("" Config, "2" Config2). A missing file gives the
// default record; any other failure is logged and gives the default record too.
template <class T>
T load_config_file(std::string_view suffix);

}  // namespace pvk_common::config
