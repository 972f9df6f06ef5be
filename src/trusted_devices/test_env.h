// Test fixtures of the trusted-device tests: a fresh HOME, a fixed machine
// identifier, empty configuration caches and no configuration files; and the
// same with fixed clocks.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "libs/pvk_common/config/config.h"
#include "libs/pvk_common/config/identity.h"
#include "libs/pvk_common/config/options.h"
#include "libs/pvk_common/log/throttle.h"
#include "libs/sys/machine_id.h"
#include "libs/sys/testing/fakes.h"
#include "src/trusted_devices/grants.h"
#include "src/trusted_devices/storage.h"
#include "tests/support/support.h"

namespace td_test {

inline constexpr const char* kMachineId = "01234567-89AB-CDEF-0123-456789ABCDEF";

// The stored "00" form made and opened by PyNaCl with the machine key (the
// identifier's first 32 bytes): 0x01, nonce, secret box, in padded Base64.
inline std::string py_crypt(const std::string& mode, const std::string& data) {
  static const char* script = R"(
import sys, base64, nacl.secret, nacl.utils
box = nacl.secret.SecretBox(sys.argv[2].encode()[:32])
if sys.argv[1] == 'seal':
    blob = b'\x01' + bytes(box.encrypt(bytes.fromhex(sys.argv[3]), nacl.utils.random(24)))
    print('00' + base64.b64encode(blob).decode())
else:
    blob = base64.b64decode(sys.argv[3][2:], validate=True)
    assert blob[0] == 1
    print(box.decrypt(blob[25:], blob[1:25]).hex())
)";
  auto r = qx_test::run_python(script, {mode, kMachineId, mode == "seal" ? qx_test::to_hex(data) : data});
  EXPECT_EQ(r.status, 0) << r.err;
  std::string out = r.out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return mode == "seal" ? out : qx_test::from_hex(out);
}
inline std::string py_seal(const std::string& plain) { return py_crypt("seal", plain); }
inline std::string py_open(const std::string& stored) { return py_crypt("open", stored); }

class TrustedEnv : public ::testing::Test {
 protected:
  TrustedEnv() {
    pvk_common::reset_machine_id();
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
    pvk_common::reset_machine_id();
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
  // Stores a grant set of `records` bound to `bound` (generation all fives).
  static void seed(std::vector<libquendrix::trusted_devices::Record> records,
                   std::optional<libquendrix::trusted_devices::Bytes32> bound) {
    libquendrix::trusted_devices::Grants g;
    g.scope = bound;
    g.generation.fill(5);
    g.records = std::move(records);
    ASSERT_TRUE(libquendrix::trusted_devices::storage::store_grants(g).ok());
  }

  qx_test::TempDir home_;
  qx_test::EnvGuard env_{"HOME", home_.path().string()};
  sys::ScopedSource<sys::MachineIdSource> machine_{sys::machine_id_source(),
                                                   std::make_shared<sys::FakeMachineId>(kMachineId)};
};

// The instant the grant clock of ClockedEnv stands at.
inline constexpr int64_t kNow = 1'800'000'000'000;

// TrustedEnv with the grant clock fixed at kNow and the log throttle on a clock
// of its own that each test starts 1000 seconds after the last, so no window an
// earlier test opened is still open.
class ClockedEnv : public TrustedEnv {
 protected:
  ClockedEnv() { throttle_s_ += 1000; }

  static int64_t fixed_now() { return kNow; }
  static pvk_common::log::MonotonicClock::time_point throttle_now() {
    return pvk_common::log::MonotonicClock::time_point(std::chrono::seconds(throttle_s_.load()));
  }

  static inline std::atomic<int64_t> throttle_s_{0};
  sys::ScopedSource<libquendrix::trusted_devices::TrustedDevicesEnv> clock_{
      libquendrix::trusted_devices::trusted_devices_env(),
      [](libquendrix::trusted_devices::TrustedDevicesEnv& e) { e.now_millis = &fixed_now; }};
  sys::ScopedSource<pvk_common::log::ThrottleEnv> throttle_{
      pvk_common::log::throttle_env(), [](pvk_common::log::ThrottleEnv& e) { e.now = &throttle_now; }};
};

}  // namespace td_test
