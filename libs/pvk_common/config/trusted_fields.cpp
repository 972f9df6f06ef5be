/*
 * Reads and writes the two trusted-device fields against the settings file itself rather than the
 * cached record. The locked readers hold the cache mutex shared for the whole file read, and the
 * writer holds it exclusively from its read of the file until the cache is updated, so its
 * compare, write and cache update form one step for them. A refused value, a failed read or a
 * failed write returns before the cache is touched.
 */
#include "libs/pvk_common/config/trusted_fields.h"

#include <mutex>
#include <shared_mutex>

#include "libs/pvk_common/config/store_internal.h"

namespace pvk_common::config {

namespace {

constexpr const char* kInvalidGrantsField = "Invalid trusted-device grants field";

}  // namespace

namespace {

// The settings file's record, shared with the store's kept parse of the same text.
Result<std::shared_ptr<const Config2>> read_config2_file_shared(const std::filesystem::path& path) {
  auto file = store_internal::read_record_file_shared<Config2>(path);
  using S = store_internal::FileRead<Config2>::Status;
  switch (file.status) {
    case S::Parsed:
    case S::Missing: return std::move(file.record);
    case S::BadContent:
      // Only a TOML syntax error gets the "Invalid configuration file" wording; other content
      // errors keep their own text.
      if (file.error->message() == config_file_error_text(ConfigFileErrorKind::BadToml))
        return file.error->context("Invalid configuration file");
      return *file.error;
    case S::Failed: return *file.error;
  }
  return *file.error;
}

}  // namespace

Result<Config2> read_config2_file() {
  auto file = read_config2_file_shared(Config::file_path("2"));
  if (!file) return std::move(file).error();
  // The shared record is const and may also be held by the store, so the caller gets a copy it can
  // change.
  return Config2(**file);
}

Result<TrustedDeviceFields> read_trusted_device_fields() {
  auto& cache = store_internal::config2_cache();
  std::shared_lock lock(cache.mu);
  auto file = read_config2_file();
  if (!file) return std::move(file).error();
  TrustedDeviceFields out;
  if (file->trusted_devices_v2) {
    const std::string* text = file->trusted_devices_v2->as_text();
    if (!text) return Error(kInvalidGrantsField);
    out.grants = *text;
  }
  out.legacy = std::move(file->trusted_devices);
  return out;
}

Result<bool> has_trusted_device_grants() {
  auto& cache = store_internal::config2_cache();
  std::shared_lock lock(cache.mu);
  auto file = read_config2_file();
  if (!file) return std::move(file).error();
  if (!file->trusted_devices_v2) return false;
  const std::string* text = file->trusted_devices_v2->as_text();
  // A value of another type counts as grants here: 5 gives true although
  // read_trusted_device_fields refuses it, while "" gives false.
  return !text || !text->empty();
}

Status store_trusted_device_fields(std::optional<TomlValue> grants, std::string legacy) {
  if (grants && !grants->is_text()) return Error(kInvalidGrantsField);
  auto& cache = store_internal::config2_cache();
  std::unique_lock lock(cache.mu);
  auto file = read_config2_file_shared(Config::file_path("2"));
  if (!file) return std::move(file).error();
  const Config2& stored = **file;
  // Equal values skip the write and leave the file untouched, but the cache is still brought in
  // line below.
  if (stored.trusted_devices != legacy || stored.trusted_devices_v2 != grants) {
    Config2 next = stored;  // copied only to be written
    // Copied, not moved, because both arguments are needed again for the cache.
    next.trusted_devices = legacy;
    next.trusted_devices_v2 = grants;
    Status st = store_internal::write_record_kept(Config::file_path("2"), std::move(next));
    if (!st) return st;
  }
  cache.value.trusted_devices = std::move(legacy);
  cache.value.trusted_devices_v2 = std::move(grants);
  return ok();
}

Status set_trusted_device_grants(const std::string& grants) {
  std::optional<TomlValue> v2;
  if (!grants.empty()) v2 = TomlValue::text(grants);
  return store_trusted_device_fields(std::move(v2), std::string());
}

Result<Config2> load_config2_for_sync() {
  auto& cache = store_internal::config2_cache();
  std::shared_lock lock(cache.mu);
  auto file = read_config2_file_shared(Config::file_path("2"));
  if (!file) return std::move(file).error();
  // The file's record is not decrypted, so only the two fields are taken from it and the rest
  // comes from the cache.
  Config2 out = cache.value;
  out.trusted_devices = (*file)->trusted_devices;
  out.trusted_devices_v2 = (*file)->trusted_devices_v2;
  return out;
}

}  // namespace pvk_common::config
