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

// Overwrites the file's bytes in place (same inode, same size) and moves its
// modification time, as an editor writing in place would.
void rewrite_in_place(const stdfs::path& p, const std::string& bytes) {
  int fd = ::open(p.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), ssize_t(bytes.size()));
  const timespec times[2] = {{0, UTIME_OMIT}, {12345, 0}};
  ASSERT_EQ(::futimens(fd, times), 0);
  ::close(fd);
}

// Within a scope every read still sees what the file holds now: a text kept from
// an earlier read or write is taken only while the file is the same one.
TEST(FileTexts, ScopeNeverServesAStaleText) {
  qx_test::TempDir dir;
  const stdfs::path file = dir.path() / "Quendrix2.toml";
  FileTextScope scope;

  EXPECT_EQ(text_of(file), "<missing>");
  qx_test::write_file(file, "a = 1\n");
  EXPECT_EQ(text_of(file), "a = 1\n");
  EXPECT_EQ(text_of(file), "a = 1\n");

  // Replaced by rename: another inode.
  const stdfs::path other = dir.path() / "other";
  qx_test::write_file(other, "a = 2\n");
  stdfs::rename(other, file);
  EXPECT_EQ(text_of(file), "a = 2\n");

  rewrite_in_place(file, "a = 3\n");
  EXPECT_EQ(text_of(file), "a = 3\n");

  // The store's own write is kept, and a later change still shows.
  ASSERT_TRUE(write_config_file(file, "b = 4\n").ok());
  EXPECT_EQ(text_of(file), "b = 4\n");
  rewrite_in_place(file, "b = 5\n");
  EXPECT_EQ(text_of(file), "b = 5\n");

  stdfs::remove(file);
  EXPECT_EQ(text_of(file), "<missing>");
  {
    FileTextScope nested;  // shares the outer scope
    ASSERT_TRUE(write_config_file(file, "c = 6\n").ok());
  }
  EXPECT_EQ(text_of(file), "c = 6\n");
}

TEST(FileTexts, ReadErrorsAreReported) {
  qx_test::TempDir dir;
  FileTextScope scope;
  ConfigText t = read_config_text(dir.path());  // a directory opens but does not read
  EXPECT_EQ(t.stage, ConfigText::Stage::ReadFailed);
  EXPECT_EQ(t.err, EISDIR);
  qx_test::write_file(dir.path() / "file", "x");
  t = read_config_text(dir.path() / "file" / "below");
  EXPECT_EQ(t.stage, ConfigText::Stage::OpenFailed);
  EXPECT_EQ(t.err, ENOTDIR);
}

}  // namespace
