// The whole content of a small file (an identifier, a file of /proc or /sys),
// read with plain reads. No stream: a process's first stream builds the C++
// locale, which the service's start would otherwise pay for.
#pragma once

#include <string>

namespace sys {

struct FileBytes {
  std::string text;          // the bytes read; on a failed read, those before it
  int err = 0;               // the failed open's or read's errno; 0 when `text` is the whole file
  bool failed_read = false;  // the open succeeded and a read failed
  bool ok() const { return err == 0; }
  bool open_failed() const { return err != 0 && !failed_read; }
};
// Reads `fd` to its end.
FileBytes read_all(int fd);
FileBytes read_file_bytes(const char* path);

}  // namespace sys
