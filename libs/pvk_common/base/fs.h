// File-system helpers shared by the modules that write files in place.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/pvk_common/base/error.h"

namespace pvk_common::fs {

// The step at which an atomic write failed, so callers can word their own errors.
enum class AtomicWriteStage {
  NoParent,     // the target has no parent directory (empty path or a root)
  CreateDir,    // creating the parent directory and its ancestors
  Open,         // creating the temporary file
  Permissions,  // setting the temporary file's mode
  Write,        // writing or flushing the temporary file
  Rename,       // renaming it over the target, or flushing the directory after it
};

struct AtomicWriteFailure {
  AtomicWriteStage stage;
  Error error;  // the system error
};

struct AtomicWriteOptions {
  mode_t mode = 0600;  // the temporary file's mode (never wider while it is written)
  // The temporary file, created exclusively; when empty, a fresh temp_path_for name.
  std::filesystem::path temp_path;
  bool create_parents = true;       // create the parent directory and its ancestors
  bool remove_temp_on_failure = false;  // also a file found in the way of an exclusive create
};

// Writes `bytes` to `target` so that readers see either the old file or the whole
// new one, also across a crash: the parent directories are created (0777 before the
// umask) unless the options say not to, a temporary file beside the target (see
// temp_path_for, or the options' own path) is written, flushed to disk, renamed
// over the target, and the directory is flushed after the rename. On failure the
// previous target is untouched; the temporary file stays behind unless the options
// ask for its removal. Returns nullopt on success.
std::optional<AtomicWriteFailure> write_file_atomic(const std::filesystem::path& target, std::string_view bytes,
                                                    const AtomicWriteOptions& options = {});

// The temporary path for one attempt: `target` with its extension replaced by
// "<pid>_ThreadId(<n>)_<nanoseconds since the epoch>" (the attempt number instead of
// the time when the clock reads before the epoch). <n> numbers the process's threads.
std::filesystem::path temp_path_for(const std::filesystem::path& target, unsigned attempt);

// When `name` is a temporary file name that temp_path_for makes for a target named
// `target_name` (same directory), the pid of the process that made it.
std::optional<pid_t> temp_name_owner(std::string_view target_name, std::string_view name);

// Removes the temporary files that temp_path_for names for the targets beside
// `dir` (file names `target_names`) and that no running process can still be
// writing: those of this process and those of processes that have ended. Returns
// how many it removed; entries it cannot examine or remove are left alone.
size_t remove_stale_temp_files(const std::filesystem::path& dir, const std::vector<std::string>& target_names);

// Writes all of `bytes`, continuing after interruptions and short writes; false
// with `err` set on failure (a write that accepts nothing fails with EIO).
bool write_all(int fd, std::string_view bytes, int& err);
Status write_all(int fd, std::string_view bytes);

// The path in quoted debug form: double quotes, with '"' and '\' escaped and control
// characters as \u{..}.
std::string quoted_path(const std::filesystem::path& p);

}  // namespace pvk_common::fs
