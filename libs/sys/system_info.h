// Processor and memory facts: the processors as the system lists them (brand and
// frequency in MHz), the number of physical cores and the total memory in bytes;
// and the operating system's product version.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/pvk_common/base/error.h"
#include "libs/sys/replaceable.h"

namespace sys {

struct Processor {
  std::string brand;
  uint64_t frequency_mhz = 0;
};

class SystemInfoSource {
 public:
  virtual ~SystemInfoSource() = default;
  virtual pvk_common::Result<std::vector<Processor>> processors() = 0;
  virtual pvk_common::Result<int32_t> physical_cores() = 0;
  virtual pvk_common::Result<uint64_t> memory_total() = 0;
  // The operating system's product version ("14.4.1").
  virtual pvk_common::Result<std::string> os_product_version() = 0;
};

// /proc/cpuinfo, /sys/devices/system/cpu and /proc/meminfo.
class LinuxSystemInfo : public SystemInfoSource {
 public:
  pvk_common::Result<std::vector<Processor>> processors() override;
  pvk_common::Result<int32_t> physical_cores() override;
  pvk_common::Result<uint64_t> memory_total() override;
  // VERSION_ID of /etc/os-release.
  pvk_common::Result<std::string> os_product_version() override;
};

// Parsers of the /proc texts, exposed for tests.
std::vector<Processor> processors_from_cpuinfo(std::string_view cpuinfo);
int32_t physical_cores_from_cpuinfo(std::string_view cpuinfo);  // 0 when it does not say
std::optional<uint64_t> memory_total_from_meminfo(std::string_view meminfo);
std::optional<std::string> version_id_from_os_release(std::string_view os_release);

Replaceable<SystemInfoSource>& system_info_source();

}  // namespace sys
