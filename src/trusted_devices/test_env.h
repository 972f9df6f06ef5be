// Test fixture of the trusted-device tests: a fresh HOME, a fixed machine
// identifier, empty configuration caches and no configuration files.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "libs/pvk_common/config/config.h"
#include "libs/pvk_common/config/identity.h"
#include "libs/pvk_common/config/options.h"
#include "libs/sys/machine_id.h"
#include "tests/support/support.h"

namespace td_test {

inline constexpr const char* kMachineId = "01234567-89AB-CDEF-0123-456789ABCDEF";

class TrustedEnv : public ::testing::Test {
 protected:
  TrustedEnv() {
    pvk_common::reset_machine_id_for_testing();
    pvk_common::config::default_settings().replace({});
    pvk_common::config::override_settings().replace({});
    (void)pvk_common::config::Config::set(pvk_common::config::Config{});
    (void)pvk_common::config::Config2::set(pvk_common::config::Config2{});
    std::filesystem::remove(file1());
    std::filesystem::remove(file2());
  }
  ~TrustedEnv() override {
    pvk_common::config::default_settings().replace({});
    pvk_common::config::override_settings().replace({});
    pvk_common::reset_machine_id_for_testing();
  }

  static std::filesystem::path file1() { return pvk_common::config::Config::file_path(""); }
  static std::filesystem::path file2() { return pvk_common::config::Config::file_path("2"); }
  static std::string bytes2() {
    std::error_code ec;
    if (!std::filesystem::exists(file2(), ec)) return {};
    return qx_test::read_file(file2());
  }
  static void put(const std::filesystem::path& p, const std::string& text) {
    std::filesystem::create_directories(p.parent_path());
    qx_test::write_file(p, text);
  }

  qx_test::TempDir home_;
  qx_test::EnvGuard env_{"HOME", home_.path().string()};
  sys::ScopedSource<sys::MachineIdSource> machine_{sys::machine_id_source(),
                                                   std::make_shared<sys::FakeMachineId>(kMachineId)};
};

}  // namespace td_test
