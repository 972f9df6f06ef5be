/*
 * Reads small text files of the system and picks single fields out of them. The methods of
 * LinuxSystemInfo load a file with slurp, pass the text to a parser and return the first error
 * they meet. The parsers touch no files, so they can run on any text. Those for cpuinfo and
 * meminfo share for_each_field, while the os-release one walks the lines itself, since its fields
 * are written KEY=value.
 */
#include "libs/sys/system_info.h"

#include <cerrno>
#include <charconv>
#include <set>
#include <utility>

#include "libs/sys/file_bytes.h"

namespace sys {

using pvk_common::Error;
using pvk_common::Result;

namespace {

Result<std::string> slurp(const char* path) {
  FileBytes read = read_file_bytes(path);
  if (read.open_failed()) return Error::from_errno(read.err, path);
  return std::move(read.text);
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Parsing stops at the first character that is no digit: "2399.998" gives 2399 and "2048 kB" gives
// 2048. Text that starts with no digit, or a number too large for 64 bits, leaves 0. Leading
// blanks are not skipped, so values come trimmed.
uint64_t leading_number(std::string_view s) {
  uint64_t v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

// Calls fn(key, value) for each "key : value" line; fn(\"\", \"\") at each blank line.
template <class Fn>
void for_each_field(std::string_view text, Fn&& fn) {
  size_t pos = 0;
  // With <= a text that ends in a newline, or is empty, yields one last blank line; a text without
  // the final newline ends with its last field and no blank call.
  while (pos <= text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    // The first colon splits the line, so a value may hold further colons; a line with text but no
    // colon is passed over.
    size_t colon = line.find(':');
    if (trim(line).empty()) fn(std::string_view{}, std::string_view{});
    else if (colon != std::string_view::npos) fn(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
    pos = end + 1;
  }
}

}  // namespace

std::vector<Processor> processors_from_cpuinfo(std::string_view cpuinfo) {
  std::vector<Processor> out;
  for_each_field(cpuinfo, [&](std::string_view key, std::string_view value) {
    // A "processor" line opens a new entry and the fields after it fill that entry; fields before
    // the first one have nowhere to go and are dropped.
    if (key == "processor") out.emplace_back();
    else if (out.empty()) return;
    else if (key == "model name") out.back().brand = std::string(value);
    else if (key == "cpu MHz") out.back().frequency_mhz = leading_number(value);
  });
  return out;
}

int32_t physical_cores_from_cpuinfo(std::string_view cpuinfo) {
  // Threads of one core repeat the same pair and count once. The package is part of the pair
  // because core ids start again in each package: two packages with cores 0 and 1, two threads
  // each, give 8 blocks but 4 pairs.
  std::set<std::pair<std::string, std::string>> cores;
  std::string package, core;
  auto flush = [&] {
    // A block without a core id adds nothing, which is how a text without core ids comes to 0.
    if (!core.empty()) cores.emplace(package, core);
    package.clear();
    core.clear();
  };
  for_each_field(cpuinfo, [&](std::string_view key, std::string_view value) {
    if (key.empty()) flush();
    else if (key == "physical id") package = std::string(value);
    else if (key == "core id") core = std::string(value);
  });
  // The last block may lack a blank line after it. Where it had one, core is already empty and
  // this does nothing.
  flush();
  return static_cast<int32_t>(cores.size());
}

std::optional<uint64_t> memory_total_from_meminfo(std::string_view meminfo) {
  std::optional<uint64_t> out;
  for_each_field(meminfo, [&](std::string_view key, std::string_view value) {
    // The first MemTotal line counts: "2048 kB" gives 2097152 bytes.
    if (key == "MemTotal" && !out) out = leading_number(value) * 1024;  // the file says kB
  });
  return out;
}

Result<std::vector<Processor>> LinuxSystemInfo::processors() {
  auto text = slurp("/proc/cpuinfo");
  if (!text) return std::move(text).error();
  auto cpus = processors_from_cpuinfo(*text);
  // The highest frequency the first processor reaches, when the kernel says.
  if (!cpus.empty()) {
    // The kernel gives this value in kHz, so 3600000 becomes 3600 MHz. A file that is absent or
    // holds no number is no error: the frequency from cpuinfo stays.
    if (auto max = slurp("/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq"); max && leading_number(*max) > 0)
      cpus.front().frequency_mhz = leading_number(*max) / 1000;
  }
  return cpus;
}

Result<int32_t> LinuxSystemInfo::physical_cores() {
  auto text = slurp("/proc/cpuinfo");
  if (!text) return std::move(text).error();
  int32_t n = physical_cores_from_cpuinfo(*text);
  if (n <= 0) return Error("physical core count unknown");
  return n;
}

Result<uint64_t> LinuxSystemInfo::memory_total() {
  auto text = slurp("/proc/meminfo");
  if (!text) return std::move(text).error();
  auto total = memory_total_from_meminfo(*text);
  if (!total) return Error("MemTotal not found");
  return *total;
}

std::optional<std::string> version_id_from_os_release(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    // Moved on before the checks, so that a skipped line still advances the loop.
    pos = end + 1;
    if (line.substr(0, 11) != "VERSION_ID=") continue;
    line.remove_prefix(11);
    // Quotes go only as a matching pair; the size check keeps a lone quote from counting as both
    // ends.
    if (line.size() >= 2 && (line.front() == '"' || line.front() == '\'') && line.back() == line.front())
      line = line.substr(1, line.size() - 2);
    return std::string(line);
  }
  return std::nullopt;
}

Result<std::string> LinuxSystemInfo::os_product_version() {
  auto text = slurp("/etc/os-release");
  if (!text) return std::move(text).error();
  auto version = version_id_from_os_release(*text);
  if (!version) return Error("VERSION_ID not found");
  return *version;
}

Replaceable<SystemInfoSource>& system_info_source() {
  static Replaceable<SystemInfoSource> slot(std::make_shared<LinuxSystemInfo>());
  return slot;
}

}  // namespace sys
