// The two trusted-device fields of the settings record, read and written straight
// in the settings file (the ordinary Config2 store never writes them), and the
// record a configuration-synchronisation pull answers with.
//
// Lock order: the trusted-device storage lock is taken before the Config2 lock
// that these functions take.
#pragma once

#include <optional>
#include <string>

#include "libs/pvk_common/base/error.h"
#include "libs/pvk_common/config/config.h"

namespace pvk_common::config {

struct TrustedDeviceFields {
  std::string grants;  // trusted_devices_v2, empty when absent
  std::string legacy;  // trusted_devices
};

// The settings file as it stands, without decryption and without any lock. A
// missing file gives the default record; a file that does not parse gives
// "Invalid configuration file"; other failures the configuration-file error.
Result<Config2> read_config2_file();

// Under the Config2 read lock. "Invalid trusted-device grants field" when
// trusted_devices_v2 is present but not a string.
Result<TrustedDeviceFields> read_trusted_device_fields();

// Under the Config2 read lock: trusted_devices_v2 is a non-empty string or a value
// of another type.
Result<bool> has_trusted_device_grants();

// Writes both fields into the file as it stands (all other fields kept in their
// stored form) unless it already holds them, then puts them into the cached record.
Status store_trusted_device_fields(std::optional<TomlValue> grants, std::string legacy);

// trusted_devices_v2 = `grants` (removed when empty), trusted_devices emptied.
Status set_trusted_device_grants(const std::string& grants);

// The cached Config2 with the two trusted-device fields as the file holds them now
// (read and parsed on every call).
Result<Config2> load_config2_for_sync();

}  // namespace pvk_common::config
