#include "libs/pvk_common/config/file_texts.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>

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

// The key given with a read is the key of the file that was read, as one stat
// of the path sees it, and no key when the read failed or the text came from a
// scope: only a key the file provably had may stand for its bytes.
TEST(FileTexts, ReadGivesTheKeyOfTheFileRead) {
  qx_test::TempDir dir;
  const stdfs::path file = dir.path() / "Quendrix2.toml";
  std::optional<FileKey> key;

  EXPECT_EQ(read_config_text(file, &key).stage, ConfigText::Stage::Missing);
  ASSERT_TRUE(key);
  EXPECT_FALSE(key->exists);
  EXPECT_EQ(file_key_at(file), key);

  qx_test::write_file(file, "a = 1\n");
  EXPECT_EQ(read_config_text(file, &key).text, "a = 1\n");
  ASSERT_TRUE(key && key->exists);
  EXPECT_EQ(file_key_at(file), key);
  qx_test::write_file(dir.path() / "next", "a = 2\n");
  stdfs::rename(dir.path() / "next", file);
  EXPECT_NE(file_key_at(file), key);

  EXPECT_EQ(read_config_text(dir.path(), &key).stage, ConfigText::Stage::ReadFailed);
  EXPECT_FALSE(key);
  EXPECT_EQ(read_config_text(file / "below", &key).stage, ConfigText::Stage::OpenFailed);
  EXPECT_FALSE(key);
  EXPECT_FALSE(file_key_at(file / "below"));  // ENOTDIR: no key, unlike a missing file

  FileTextScope scope;
  (void)read_config_text(file);
  EXPECT_EQ(read_config_text(file, &key).text, "a = 2\n");
  EXPECT_FALSE(key);
}

// Every size is read whole: with a scope or a key (the size known from the
// open file) and without; and a file whose size the status does not give.
TEST(FileTexts, TextsOfEverySizeAreReadWhole) {
  qx_test::TempDir dir;
  const stdfs::path file = dir.path() / "Quendrix2.toml";
  for (size_t size : {size_t(0), size_t(1), size_t(8191), size_t(8192), size_t(8193), size_t(40000)}) {
    std::string bytes(size, 'x');
    for (size_t i = 0; i < size; ++i) bytes[i] = char('a' + i % 26);
    qx_test::write_file(file, bytes);
    EXPECT_EQ(text_of(file), bytes) << size;
    std::optional<FileKey> key;
    EXPECT_EQ(read_config_text(file, &key).text, bytes) << size;
    EXPECT_TRUE(key) << size;
    FileTextScope scope;
    EXPECT_EQ(text_of(file), bytes) << size;
  }
  // /proc files report a size of zero.
  const std::string cmdline = qx_test::read_file("/proc/self/cmdline");
  ASSERT_FALSE(cmdline.empty());
  FileTextScope scope;
  EXPECT_EQ(text_of("/proc/self/cmdline"), cmdline);
}

}  // namespace
