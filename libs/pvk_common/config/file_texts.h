// Reading the identity and settings files at most once per request.
//
// While a FileTextScope is open on a thread, each text read or written through
// read_config_text and write_config_file on that thread is kept with the file's
// status (device, inode, size, change and modification times). A later read of
// the same path takes the kept text while the path's status is still the same:
// every store replaces a file by rename, so another write shows as another
// inode, and a change in place moves its times. The answer is the one a fresh
// read gives. The kept texts are wiped when the scope closes.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace pvk_common::config {

// What tells one file from another and one state of a file from the next: the
// device, inode, size and change and modification times, or the file's absence.
// A file replaced by rename has another inode; a change in place moves the
// change time, unless it falls within the clock tick of the last one (see the
// callers' margins).
struct FileKey {
  bool exists = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec ctime{};
  timespec mtime{};

  static FileKey of(const struct stat& st);
  friend bool operator==(const FileKey& a, const FileKey& b);
};

// The key of what `path` names now (one stat, no data read): an absent key when
// nothing is there, nullopt when the stat fails otherwise.
std::optional<FileKey> file_key_at(const std::filesystem::path& path);

struct ConfigText {
  enum class Stage {
    Read,        // `text` holds the file's bytes
    Missing,     // no file (or no directory)
    OpenFailed,  // `err`: the open's errno
    ReadFailed,  // `err`: the read's errno
  };
  Stage stage = Stage::Missing;
  int err = 0;
  std::string text;
};

// The file's bytes: the text kept by the open scope when the file is provably
// unchanged, else a fresh read (kept in turn). With `key`, also the key of the
// file that was read, taken on the open descriptor before and after the read
// (an absent key when there was no file); nullopt when the two differ, the read
// failed or the text came from the scope.
ConfigText read_config_text(const std::filesystem::path& path, std::optional<FileKey>* key = nullptr);

// Nested scopes share the outermost one.
class FileTextScope {
 public:
  FileTextScope();
  ~FileTextScope();
  FileTextScope(const FileTextScope&) = delete;
  FileTextScope& operator=(const FileTextScope&) = delete;

  struct Texts;

 private:
  std::unique_ptr<Texts> texts_;  // null in a nested scope
};

// For write_config_file: `text` was written to a file whose status before its
// rename onto `path` was `written`; kept when the path now names that file.
void note_config_written(const std::filesystem::path& path, const struct stat& written, std::string_view text);

}  // namespace pvk_common::config
