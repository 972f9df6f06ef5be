#include "libs/vcodec/hwcodec_check.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <regex>
#include <sstream>

#include "libs/pvk_common/config/config.h"
#include "libs/pvk_common/log/log.h"
#include "libs/vcodec/hwcodec.h"
#include "tests/support/support.h"

namespace vcodec::common::hwcodec {
namespace {

namespace log = pvk_common::log;

class SelfCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_check_guard();
    ASSERT_TRUE(pvk_common::config::Config::set_option("enable-hwcodec", "").ok());
  }
  // No supervising thread outlives its test, to run the next test's child.
  void TearDown() override {
    EXPECT_TRUE(qx_test::wait_until([] { return checks_running() == 0; }, 20000));
  }
  // A child that notes its start and then runs `body`.
  std::filesystem::path child(const std::string& body) {
    const auto path = dir_ / "child.sh";
    qx_test::write_file(path, "#!/bin/sh\necho \"$1\" >> " + (dir_ / "runs").string() + "\n" + body + "\n");
    ::chmod(path.c_str(), 0755);
    check_env_.change([&](HwcodecCheckEnv& e) { e.program = path; });
    return path;
  }
  int runs() const {
    std::error_code ec;
    if (!std::filesystem::exists(dir_ / "runs", ec)) return 0;
    const std::string text = qx_test::read_file(dir_ / "runs");
    return int(std::count(text.begin(), text.end(), '\n'));
  }
  static std::vector<std::string> wait_for_lines(const log::Capture& capture, size_t n) {
    std::vector<std::string> lines;
    qx_test::wait_until(
        [&] {
          lines.clear();
          for (const auto& l : capture.lines())
            if (l.target == "vcodec::common::hwcodec") lines.push_back(l.message);
          return lines.size() >= n;
        },
        10000);
    return lines.size() >= n ? lines : std::vector<std::string>{};
  }
  qx_test::TempDir home_;
  qx_test::EnvGuard env_{"HOME", home_.path().string()};
  qx_test::TempDir dir_;
  sys::ScopedSource<HwcodecCheckEnv> check_env_{hwcodec_check_env(), [](HwcodecCheckEnv& e) {
                                                  e.step = std::chrono::milliseconds(100);
                                                  e.pause = std::chrono::milliseconds(30);
                                                }};
};

TEST_F(SelfCheck, AChildThatEndsIsSeenAtTheThirdQuery) {
  child("sleep 0.25\nexit 3");
  log::Capture capture;
  const auto start = std::chrono::steady_clock::now();
  start_check_process();
  const auto lines = wait_for_lines(capture, 1);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(lines, std::vector<std::string>{"Check hwcodec config, exit with: exit status: 3"});
  EXPECT_GE(took, std::chrono::milliseconds(300));
  EXPECT_LT(took, qx_test::scaled(std::chrono::milliseconds(1500)));
  EXPECT_EQ(qx_test::read_file(dir_ / "runs"), "--check-hwcodec-config\n");
}

TEST_F(SelfCheck, AHangingChildIsKilled) {
  check_env_.change([](HwcodecCheckEnv& e) { e.step = std::chrono::milliseconds(20); });
  child("exec sleep 100");
  log::Capture capture;
  start_check_process();
  // The killed child's status is read after the pause or, when a busy machine
  // has not let it end by then, by the blocking wait that follows.
  const std::vector<std::string> at_once{"Check hwcodec config, exit with: signal: 9 (SIGKILL)"};
  const std::vector<std::string> waited{"Check hwcodec config, status not ready yet, let's really wait",
                                        "Check hwcodec config, wait result: Ok(signal: 9 (SIGKILL))"};
  auto lines = wait_for_lines(capture, 1);
  if (lines.size() == 1 && lines[0] == waited[0]) lines = wait_for_lines(capture, 2);
  EXPECT_TRUE(lines == at_once || lines == waited) << ::testing::PrintToString(lines);
}

// A signal that cannot be sent is logged with the error's debug form and the
// site of the call; the child is then waited for without a limit.
TEST_F(SelfCheck, AFailedSignalIsLoggedWithItsSiteAndTheChildWaitedFor) {
  check_env_.change([](HwcodecCheckEnv& e) {
    e.step = std::chrono::milliseconds(10);
    e.kill_error = EPERM;
  });
  child("sleep 1\nexit 4");
  log::Capture capture;
  start_check_process();
  const auto lines = wait_for_lines(capture, 3);
  ASSERT_EQ(lines.size(), 3u);
  const std::regex site(
      R"(Os \{ code: 1, kind: PermissionDenied, message: "Operation not permitted" \}, )"
      R"(vcodec::common::hwcodec:(libs/vcodec/hwcodec_check\.cpp):(\d+):(\d+))");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[0], m, site)) << lines[0];
  // The line is the one that sends the signal.
  std::istringstream source(qx_test::read_file(std::filesystem::path(QX_SOURCE_DIR) / m[1].str()));
  std::string text;
  for (int n = std::stoi(m[2]); n > 0; --n) std::getline(source, text);
  EXPECT_NE(text.find("send_kill(*env, child)"), std::string::npos) << text;
#if defined(__cpp_lib_source_location)
  EXPECT_GT(std::stoi(m[3]), 0);
#endif
  EXPECT_EQ(lines[1], "Check hwcodec config, status not ready yet, let's really wait");
  EXPECT_EQ(lines[2], "Check hwcodec config, wait result: Ok(exit status: 4)");
  for (const auto& l : capture.lines()) {
    if (l.message == lines[0]) {
      EXPECT_EQ(l.level, log::Level::Debug);
    }
  }
}

// Whether a start begins a check is decided before it returns, so each start
// is judged at once by the count of supervising threads.
TEST_F(SelfCheck, OnceAndOnlyWhenAllowed) {
  child("exit 0");
  const int before = checks_started();
  // "N" exactly stops it; "n" does not.
  ASSERT_TRUE(pvk_common::config::Config::set_option("enable-hwcodec", "N").ok());
  start_check_process();
  EXPECT_EQ(checks_started(), before);
  ASSERT_TRUE(pvk_common::config::Config::set_option("enable-hwcodec", "n").ok());
  log::Capture capture;
  start_check_process();
  start_check_process();
  EXPECT_EQ(checks_started(), before + 1);
  EXPECT_EQ(wait_for_lines(capture, 1), std::vector<std::string>{"Check hwcodec config, exit with: exit status: 0"});
  EXPECT_EQ(runs(), 1);
  // A failed start keeps the guard taken too.
  reset_check_guard();
  check_env_.change([&](HwcodecCheckEnv& e) { e.program = dir_ / "missing"; });
  start_check_process();
  EXPECT_EQ(checks_started(), before + 2);
  ASSERT_TRUE(qx_test::wait_until([] { return checks_running() == 0; }, 10000));
  child("exit 0");
  start_check_process();
  EXPECT_EQ(checks_started(), before + 2);
  EXPECT_EQ(runs(), 1);
}

TEST_F(SelfCheck, ARecordSetOverIpcPreventsIt) {
  child("exit 0");
  set_config("{}");
  const int before = checks_started();
  start_check_process();
  EXPECT_EQ(checks_started(), before);
  EXPECT_EQ(runs(), 0);
  reset_store();
}

}  // namespace
}  // namespace vcodec::common::hwcodec
