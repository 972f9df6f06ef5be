// Text resources compiled into the service: the launchd definitions and the
// install, uninstall and update scripts, written for the default name.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

namespace libquendrix::platform::macos {

struct Resource {
  std::string_view name;
  std::string_view bytes;
};

const std::vector<Resource>& embedded_resources();

// The bytes of the resource named exactly `name` (case matters), or nullopt.
std::optional<std::string_view> embedded_resource(std::string_view name);

}  // namespace libquendrix::platform::macos
