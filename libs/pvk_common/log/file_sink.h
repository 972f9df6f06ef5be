// The rotating file logger. Records are written to
//   <directory>/<base>_rCURRENT.<suffix>
// which is renamed to <base>_r<%Y-%m-%d_%H-%M-%S>.<suffix> (local time) and
// replaced by a new file when the local date changes or the file reaches the
// size limit. The time stamp in a rotated name is the moment its file was started
// (a file left by an earlier process is rotated at open under its last
// modification time); on a name clash the stamp moves on by a second until the
// name is free, so names stay unique and sort in the order of the files. Only the
// newest `keep_rotated` rotated files are kept.
//
// Line format: "[%Y-%m-%d %H:%M:%S%.6f %:z] LEVEL [file:line] message".
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "libs/pvk_common/base/error.h"
#include "libs/pvk_common/log/log.h"
#include "libs/pvk_common/log/level_filter.h"

namespace pvk_common::log {

using WallClock = std::function<std::chrono::system_clock::time_point()>;

struct FileSinkOptions {
  std::filesystem::path directory;
  std::string base_name;
  std::string suffix = "log";
  uint64_t rotate_bytes = 16u << 20;  // 16 MiB
  size_t keep_rotated = 90;
  // Records go through a background writer instead of being written at once.
  bool async = false;
  // Time source of the line stamps and of rotation; the system clock when empty.
  WallClock clock;
};

// Appends one formatted line (with its final newline) for `record` logged at `when`.
void format_line(fmt::memory_buffer& out, std::chrono::system_clock::time_point when, const Record& record);

// The local time stamp of a rotated file name, "%Y-%m-%d_%H-%M-%S".
std::string rotation_stamp(std::chrono::system_clock::time_point when);

class FileSink final : public Sink {
 public:
  // Creates the directory when missing and opens the file being written.
  static Result<std::shared_ptr<FileSink>> open(FileSinkOptions options, LogSpec spec);
  ~FileSink() override;
  FileSink(const FileSink&) = delete;
  FileSink& operator=(const FileSink&) = delete;

  bool enabled(Level level, std::string_view target) const override { return spec_.enabled(level, target); }
  Level max_level() const override { return spec_.max_level(); }
  void write(const Record& record) override;

  // Returns once everything handed to the background writer is in the file.
  void flush() override;

  std::filesystem::path current_path() const;
  // Paths of the rotated files of this base name, oldest first.
  std::vector<std::filesystem::path> rotated_files() const;

 private:
  struct Private {};

 public:
  FileSink(Private, FileSinkOptions options, LogSpec spec);

 private:
  std::chrono::system_clock::time_point now() const;
  Status open_current();                                   // mu_ held
  void rotate();                                           // mu_ held
  void remove_old_rotated();                               // mu_ held
  void write_line(const char* data, size_t size);          // takes mu_
  void writer_loop();

  const FileSinkOptions opts_;
  const LogSpec spec_;

  std::mutex mu_;  // the file and its rotation state
  int fd_ = -1;
  uint64_t size_ = 0;
  std::chrono::system_clock::time_point started_;
  std::chrono::system_clock::time_point next_midnight_;

  // Background writer: queued lines and a small pool of reusable buffers.
  std::mutex q_mu_;
  std::condition_variable q_cv_;
  std::condition_variable idle_cv_;
  std::deque<std::string> queue_;
  std::vector<std::string> pool_;
  bool writing_ = false;
  bool stop_ = false;
  std::thread writer_;
};

}  // namespace pvk_common::log
