// The system log: printf-style messages that native code writes outside the
// product's own log file. Each message is written as one line to standard error;
// tests capture the formatted lines verbatim.
#pragma once

#include <mutex>
#include <string>
#include <vector>

namespace sys {

void system_log(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Collects every system-log line while alive (tests).
class SystemLogCapture {
 public:
  SystemLogCapture();
  ~SystemLogCapture();
  SystemLogCapture(const SystemLogCapture&) = delete;
  SystemLogCapture& operator=(const SystemLogCapture&) = delete;
  std::vector<std::string> lines() const;
  size_t count(const std::string& line) const;
  void add(std::string line);

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace sys
