// The machine identifier: a stable per-machine UUID text (upper case, 8-4-4-4-12).
// On Linux it is /etc/machine-id (32 hex digits) shown as a UUID.
#pragma once

#include <filesystem>
#include <string>

#include "libs/pvk_common/base/error.h"
#include "libs/sys/replaceable.h"

namespace sys {

class MachineIdSource {
 public:
  virtual ~MachineIdSource() = default;
  virtual pvk_common::Result<std::string> read() = 0;
};

class LinuxMachineId : public MachineIdSource {
 public:
  explicit LinuxMachineId(std::filesystem::path file = "/etc/machine-id") : file_(std::move(file)) {}
  pvk_common::Result<std::string> read() override;

 private:
  std::filesystem::path file_;
};

// 32 hex digits (surrounding white space allowed) as an upper-case UUID text.
pvk_common::Result<std::string> machine_id_as_uuid(std::string_view text);

Replaceable<MachineIdSource>& machine_id_source();

}  // namespace sys
