#include "libs/pvk_common/config/trusted_fields.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "tests/support/support.h"

namespace {

using namespace pvk_common::config;
namespace stdfs = std::filesystem;

class TrustedFields : public ::testing::Test {
 protected:
  TrustedFields() {
    // The cache is process-wide: start every test from an empty record.
    (void)Config2::set(Config2{});
    stdfs::remove(file2());
  }
  qx_test::TempDir home_;
  qx_test::EnvGuard env_{"HOME", home_.path().string()};

  static stdfs::path file2() { return Config::file_path("2"); }
  static void put2(const std::string& text) {
    stdfs::create_directories(file2().parent_path());
    qx_test::write_file(file2(), text);
  }
};

TEST_F(TrustedFields, ReadsAndStatesOfTheFile) {
  // Missing file: both empty, no grants.
  auto f = read_trusted_device_fields();
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(f->grants, "");
  EXPECT_EQ(f->legacy, "");
  EXPECT_FALSE(*has_trusted_device_grants());

  struct Case {
    std::string text;
    std::string error;  // of read_trusted_device_fields; empty: success
    bool has;
  };
  const Case cases[] = {
      {"trusted_devices_v2 = \"00abc\"\ntrusted_devices = \"L\"\n", "", true},
      {"trusted_devices_v2 = \"\"\n", "", false},
      {"trusted_devices_v2 = 5\n", "Invalid trusted-device grants field", true},
      {"trusted_devices_v2 = [\n", "Invalid configuration file", false},
  };
  for (const auto& c : cases) {
    put2(c.text);
    auto r = read_trusted_device_fields();
    EXPECT_EQ(r.ok() ? "" : r.error().message(), c.error) << c.text;
    auto h = has_trusted_device_grants();
    if (c.error == "Invalid configuration file") {
      EXPECT_FALSE(h.ok());
    } else {
      ASSERT_TRUE(h.ok()) << c.text;
      EXPECT_EQ(*h, c.has) << c.text;
    }
  }
  put2("trusted_devices_v2 = \"00abc\"\ntrusted_devices = \"L\"\n");
  EXPECT_EQ(read_trusted_device_fields()->grants, "00abc");
  EXPECT_EQ(read_trusted_device_fields()->legacy, "L");
  put2("\xff\xfe = 1\n");
  EXPECT_EQ(read_trusted_device_fields().error().message(), "Failed to read configuration file");
}

TEST_F(TrustedFields, StoreKeepsOtherFieldsAsStored) {
  // The unlock PIN stays in whatever form the file has; only the two fields change.
  put2("unlock_pin = \"plainpin\"\ntrusted_devices = \"old\"\n\n[options]\nk = \"v\"\n");
  ASSERT_TRUE(set_trusted_device_grants("00grants").ok());
  auto file = read_config2_file();
  ASSERT_TRUE(file.ok());
  EXPECT_EQ(file->unlock_pin, "plainpin");
  EXPECT_EQ(file->options.at("k"), "v");
  EXPECT_EQ(file->trusted_devices, "");
  ASSERT_TRUE(file->trusted_devices_v2);
  EXPECT_EQ(*file->trusted_devices_v2->as_text(), "00grants");
  EXPECT_EQ(*Config2::get().trusted_devices_v2->as_text(), "00grants");
  // The pull sees the file's fields.
  EXPECT_EQ(*load_config2_for_sync()->trusted_devices_v2->as_text(), "00grants");

  // Same values again: nothing written (the file's inode and bytes stay).
  struct stat before {};
  ASSERT_EQ(::stat(file2().c_str(), &before), 0);
  ASSERT_TRUE(set_trusted_device_grants("00grants").ok());
  struct stat after {};
  ASSERT_EQ(::stat(file2().c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);

  // The empty text removes the field.
  ASSERT_TRUE(set_trusted_device_grants("").ok());
  EXPECT_EQ(qx_test::read_file(file2()).find("trusted_devices_v2"), std::string::npos);
  EXPECT_FALSE(Config2::get().trusted_devices_v2);

  // A non-text value is refused before anything is read.
  put2("trusted_devices = \"keep\"\n");
  auto num = Config2::from_toml("trusted_devices_v2 = 1\n");
  ASSERT_TRUE(num.ok());
  auto refused = store_trusted_device_fields(num->trusted_devices_v2, "x");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "Invalid trusted-device grants field");
  EXPECT_EQ(qx_test::read_file(file2()), "trusted_devices = \"keep\"\n");
  // An unparsable file is not overwritten.
  put2("[[[\n");
  EXPECT_EQ(set_trusted_device_grants("00x").error().message(), "Invalid configuration file");
  EXPECT_EQ(qx_test::read_file(file2()), "[[[\n");
}

}  // namespace

namespace {

// The pull reads the file every time: a file changed behind the store's back,
// in place, keeping its size, inode and (within the clock's granularity) its
// times, is seen at once; changed back, it is seen again.
TEST_F(TrustedFields, PullSeesEveryChangeOfTheFile) {
  const std::string a = "trusted_devices = \"AAAA\"\ntrusted_devices_v2 = \"00aaaa\"\n";
  const std::string b = "trusted_devices = \"BBBB\"\ntrusted_devices_v2 = \"00bbbb\"\n";
  put2(a);
  for (int round = 0; round < 3; ++round) {
    for (const std::string* text : {&a, &b}) {
      {
        std::fstream f(file2(), std::ios::in | std::ios::out | std::ios::binary);
        f.write(text->data(), std::streamsize(text->size()));
      }
      auto pulled = load_config2_for_sync();
      ASSERT_TRUE(pulled.ok());
      const std::string want = text == &a ? "AAAA" : "BBBB";
      EXPECT_EQ(pulled->trusted_devices, want);
      EXPECT_EQ(*pulled->trusted_devices_v2->as_text(), text == &a ? "00aaaa" : "00bbbb");
      EXPECT_EQ(read_trusted_device_fields()->legacy, want);
    }
  }
  // A broken file is an error every time, also right after a good read.
  put2("trusted_devices_v2 = [\n");
  EXPECT_EQ(load_config2_for_sync().error().message(), "Invalid configuration file");
  put2(a);
  EXPECT_EQ(load_config2_for_sync()->trusted_devices, "AAAA");
  put2("trusted_devices_v2 = [\n");
  EXPECT_EQ(load_config2_for_sync().error().message(), "Invalid configuration file");
}

}  // namespace
