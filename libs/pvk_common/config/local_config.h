// The purely local record kept beside the identity and settings files, in the
// configuration file of suffix "_local". Configuration synchronisation never
// carries it. The service reads and writes only its option map; the other
// fields are carried through reads and stores unchanged.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "libs/pvk_common/base/error.h"

namespace pvk_common::config {

struct LocalConfig {
  std::string remote_id;
  std::string kb_layout_type;
  std::array<int32_t, 4> size{};
  std::vector<std::string> fav;
  std::unordered_map<std::string, std::string> options;
  std::unordered_map<std::string, std::string> ui_flutter;

  friend bool operator==(const LocalConfig&, const LocalConfig&) = default;

  // The file text: the fields in declaration order, map entries sorted by key.
  // Fails only for a text that is not valid UTF-8.
  Result<std::string> to_toml() const;
  // Lenient read: each field that is missing or of the wrong type takes its
  // default alone; unknown keys are ignored; only invalid TOML (a key given twice
  // included) fails. A leading byte-order mark is skipped.
  static Result<LocalConfig> from_toml(std::string_view text);

  // Reads the "_local" file. A missing file gives the default record silently; any
  // other failure is logged and gives the default record too.
  static LocalConfig load();
  // Writes a record to the "_local" file atomically. Failures are logged and returned.
  static Status store(const LocalConfig& cfg);

  // The effective local option: override_local_settings, then the stored options,
  // then default_local_settings (options.h); the empty text when none has the key.
  static std::string get_option(std::string_view key);
  // Records a local option, leaving out values an override fixes or that equal
  // their default, and stores the file when the options changed. The error is
  // that of a store that failed; the in-memory change stays either way.
  static Status set_option(std::string_view key, std::string_view value);

  // A copy of the in-memory record, loaded from the file on first use.
  static LocalConfig get();
  // Drops the in-memory record so the next use loads the file again (tests).
  static void reset_cache();
};

}  // namespace pvk_common::config
