/*
 * Formats a message into a fixed buffer, writes it to standard error and then hands it to the
 * registered capture, if there is one. A capture registers itself through a global pointer for as
 * long as it lives, and its mutex guards the collected lines.
 */
#include "libs/sys/system_log.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>

namespace sys {

namespace {
std::atomic<SystemLogCapture*> g_capture{nullptr};
}  // namespace

void system_log(const char* format, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, format);
  const int n = std::vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  if (n < 0) return;
  // vsnprintf returns the length the whole message would have, so it is capped at what the buffer
  // holds: a message of 2000 characters yields 1023.
  std::string line(buf, std::min<size_t>(static_cast<size_t>(n), sizeof buf - 1));
  std::fprintf(stderr, "%s\n", line.c_str());
  if (auto* c = g_capture.load()) c->add(std::move(line));
}

SystemLogCapture::SystemLogCapture() { g_capture.store(this); }
SystemLogCapture::~SystemLogCapture() { g_capture.store(nullptr); }

std::vector<std::string> SystemLogCapture::lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

size_t SystemLogCapture::count(const std::string& line) const {
  std::lock_guard lock(mu_);
  return static_cast<size_t>(std::count(lines_.begin(), lines_.end(), line));
}

void SystemLogCapture::add(std::string line) {
  std::lock_guard lock(mu_);
  lines_.push_back(std::move(line));
}

}  // namespace sys
