// The benchmarks' view of this process's memory.
#pragma once

#include <fstream>
#include <string>

namespace qx_bench {

// A line of /proc/self/status in KiB ("VmRSS", "VmHWM").
inline long status_kib(const std::string& name) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(name + ":", 0) == 0) return std::stol(line.substr(name.size() + 1));
  return 0;
}

// Starts the peak (VmHWM) again from the resident size.
inline void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace qx_bench
