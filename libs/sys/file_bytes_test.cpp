/*
 * Checks read_file_bytes on ordinary files, on paths that fail and on /proc files, then uses it to
 * check process_name against /proc/self/comm. The table test compares the bytes, the errno and
 * failed_read, which together tell a failed open from a failed read.
 */
#include "libs/sys/file_bytes.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "libs/sys/process.h"
#include "tests/support/support.h"

namespace {

TEST(FileBytes, WholeFileOrTheFailingStep) {
  qx_test::TempDir dir;
  // Longer than one read, with bytes that a text reader would stop at or change.
  std::string big;
  // The explicit length 5 keeps the NUL byte. 3000 rounds make 15000 bytes, so read_all with its
  // 4096-byte buffer needs at least four reads to get them.
  for (int i = 0; i < 3000; ++i) big += std::string("ab\0\r\n", 5);
  qx_test::write_file(dir / "big", big);
  qx_test::write_file(dir / "empty", "");
  // A folder can be opened read-only, so its error comes from the read: EISDIR with failed_read
  // set, unlike the two paths whose open fails.
  std::filesystem::create_directory(dir / "folder");
  struct Case {
    std::string path;
    std::string text;
    int err;
    bool failed_read;
  } cases[] = {
      {(dir / "big").string(), big, 0, false},
      {(dir / "empty").string(), "", 0, false},
      {(dir / "missing").string(), "", ENOENT, false},
      {(dir / "big" / "below").string(), "", ENOTDIR, false},
      {(dir / "folder").string(), "", EISDIR, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    sys::FileBytes got = sys::read_file_bytes(c.path.c_str());
    EXPECT_EQ(got.text, c.text);
    EXPECT_EQ(got.err, c.err);
    EXPECT_EQ(got.failed_read, c.failed_read);
    EXPECT_EQ(got.ok(), c.err == 0);
  }
}

// Files of /proc show a size of 0: they are read to their end all the same.
TEST(FileBytes, ProcFilesReadToTheirEnd) {
  sys::FileBytes status = sys::read_file_bytes("/proc/self/status");
  ASSERT_TRUE(status.ok());
  EXPECT_NE(status.text.find("\nPid:\t" + std::to_string(::getpid()) + "\n"), std::string::npos);
  EXPECT_EQ(status.text.back(), '\n');
}

TEST(ProcessName, FirstLineOfTheCommandName) {
  sys::FileBytes comm = sys::read_file_bytes("/proc/self/comm");
  ASSERT_TRUE(comm.ok());
  ASSERT_FALSE(comm.text.empty());
  // comm ends in a newline, which process_name leaves out.
  EXPECT_EQ(sys::process_name(::getpid()), comm.text.substr(0, comm.text.size() - 1));
  EXPECT_EQ(sys::process_name(0), std::nullopt);
  EXPECT_EQ(sys::process_name(-1), std::nullopt);
}

}  // namespace
