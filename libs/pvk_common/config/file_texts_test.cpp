#include "libs/pvk_common/config/file_texts.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "libs/pvk_common/config/config.h"
#include "tests/support/support.h"

namespace {

using namespace pvk_common::config;
namespace stdfs = std::filesystem;

std::string text_of(const stdfs::path& p) {
  ConfigText t = read_config_text(p);
  if (t.stage == ConfigText::Stage::Missing) return "<missing>";
  EXPECT_EQ(t.stage, ConfigText::Stage::Read);
  return t.text;
}

// Overwrites the file's bytes in place (same inode, same size) and puts its
// modification and access times back as they were.
void rewrite_in_place(const stdfs::path& p, const std::string& bytes) {
  struct stat before {};
  ASSERT_EQ(::stat(p.c_str(), &before), 0);
  int fd = ::open(p.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), ssize_t(bytes.size()));
  const timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::futimens(fd, times), 0);
  ::close(fd);
}

// Every read gives what the file holds at that moment, whatever changed it and
// whether or not its status shows the change.
TEST(FileTexts, EveryReadSeesTheFileAsItIsNow) {
  qx_test::TempDir dir;
  const stdfs::path file = dir.path() / "Quendrix2.toml";

  EXPECT_EQ(text_of(file), "<missing>");
  qx_test::write_file(file, "a = 1\n");
  EXPECT_EQ(text_of(file), "a = 1\n");

  const stdfs::path other = dir.path() / "other";
  qx_test::write_file(other, "a = 2\n");
  stdfs::rename(other, file);
  EXPECT_EQ(text_of(file), "a = 2\n");

  rewrite_in_place(file, "a = 3\n");
  EXPECT_EQ(text_of(file), "a = 3\n");

  ASSERT_TRUE(write_config_file(file, "b = 4\n").ok());
  EXPECT_EQ(text_of(file), "b = 4\n");
  rewrite_in_place(file, "b = 5\n");
  EXPECT_EQ(text_of(file), "b = 5\n");

  stdfs::remove(file);
  EXPECT_EQ(text_of(file), "<missing>");
}

TEST(FileTexts, ReadErrorsAreReported) {
  qx_test::TempDir dir;
  ConfigText t = read_config_text(dir.path());  // a directory opens but does not read
  EXPECT_EQ(t.stage, ConfigText::Stage::ReadFailed);
  EXPECT_EQ(t.err, EISDIR);
  EXPECT_EQ(t.text, "");
  qx_test::write_file(dir.path() / "file", "x");
  t = read_config_text(dir.path() / "file" / "below");
  EXPECT_EQ(t.stage, ConfigText::Stage::OpenFailed);
  EXPECT_EQ(t.err, ENOTDIR);
}

// Every size is read whole, and a file whose size the status does not give.
TEST(FileTexts, TextsOfEverySizeAreReadWhole) {
  qx_test::TempDir dir;
  const stdfs::path file = dir.path() / "Quendrix2.toml";
  for (size_t size : {size_t(0), size_t(1), size_t(4095), size_t(4096), size_t(4097), size_t(8193), size_t(40000)}) {
    std::string bytes(size, 'x');
    for (size_t i = 0; i < size; ++i) bytes[i] = char('a' + i % 26);
    qx_test::write_file(file, bytes);
    EXPECT_EQ(text_of(file), bytes) << size;
  }
  // /proc files report a size of zero.
  const std::string cmdline = qx_test::read_file("/proc/self/cmdline");
  ASSERT_FALSE(cmdline.empty());
  EXPECT_EQ(text_of("/proc/self/cmdline"), cmdline);
}

}  // namespace
