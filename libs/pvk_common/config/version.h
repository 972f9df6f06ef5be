// Version texts as comparable numbers.
#pragma once

#include <cstdint>
#include <string_view>

namespace pvk_common {

// "1.4.2" -> 1004020, "1.4.2-1" -> 1004021: each dot-separated piece shifts the
// number by a factor 1000, the last piece counts ten times, and the numeric suffix
// after the first "-" is added. Non-numeric pieces count as zero; arithmetic wraps.
int64_t version_to_number(std::string_view version);

}  // namespace pvk_common
