// The pair of configuration records (Config, Config2) as JSON, as configuration
// synchronisation carries it inside a `Data` message.
#pragma once

#include <string>

#include "libs/pvk_common/config/config.h"
#include "libs/pvk_common/json/reader.h"
#include "libs/pvk_common/json/value.h"

namespace pvk_common::config {

// "[Config object, Config2 object]".
void write_config_pair(std::string& out, const Config& c, const Config2& c2);
// Reads the pair (each record as an object or an array); false rejects the message.
bool config_pair_from_json(json::Reader& r, Config& c, Config2& c2);
bool config_pair_from_value(json::BufferedValue& b, Config& c, Config2& c2);

}  // namespace pvk_common::config
