/*
 * Two cases install the logger in a forked child and read the file it wrote back in the parent;
 * the directory rules need no logger and are checked directly. HOME and the log specification are
 * set before the fork, so the child inherits them. The child's exit status reports a failed
 * set-up, and the parent asserts it before opening the log.
 */
#include "libs/pvk_common/config/logger.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <regex>

#include "libs/pvk_common/log/log.h"
#include "libs/pvk_common/log/level_filter.h"
#include "tests/support/support.h"

namespace pvk_common::config {
namespace {

// init_log installs the process-wide logger once per process, so each case runs
// in a child process; the child's exit status carries its own checks.
int in_child(const std::function<int()>& body) {
  pid_t pid = fork();
  // _exit skips atexit handlers and static destructors, so the child neither runs the parent's
  // test teardown nor flushes copied stdio buffers.
  if (pid == 0) _exit(body());
  int status = 0;
  waitpid(pid, &status, 0);
  // A child killed by a signal gives 128 plus the signal number: SIGABRT (6) becomes 134, distinct
  // from 0 and from the bodies' 10 and 11.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Keeps only text ended by a newline: "a\nb" gives just "a".
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    out.push_back(text.substr(start, nl - start));
  return out;
}

TEST(InitLog, DefaultSpecificationAndOnceOnly) {
  qx_test::TempDir home;
  qx_test::EnvGuard h("HOME", home.path().string());
  qx_test::EnvGuard spec(log::kLogSpecEnv, std::nullopt);
  int rc = in_child([] {
    auto handle = init_log(false, "service");
    if (!handle) return 10;
    // A second set-up, with another name, changes nothing.
    if (init_log(true, "other")) return 11;
    // Three of these five messages must reach the file: with no specification set, this module's
    // debug passes but its trace does not, and http_client needs at least warn.
    QX_DEBUG("pvk_common::config", "own module debug");
    QX_TRACE("pvk_common::config", "own module trace");
    QX_INFO("http_client", "library info");
    QX_WARN("http_client", "library warn");
    handle.reset();  // the logger keeps writing without the handle
    QX_ERROR("libquendrix::ipc", "after the handle is gone");
    return 0;
  });
  ASSERT_EQ(rc, 0);
  const auto dir = home.path() / "Library/Logs/Quendrix/service";
  EXPECT_FALSE(std::filesystem::exists(home.path() / "Library/Logs/Quendrix/other"));
  auto lines = lines_of(qx_test::read_file(dir / "qx_config_test_rCURRENT.log"));
  ASSERT_EQ(lines.size(), 3u);
  // Group 1 is the level and group 2 the message; the rest pins the time format, the UTC offset
  // and the source path.
  const std::regex shape(
      R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{6} [+-]\d{2}:\d{2}\] (\w+) \[libs/pvk_common/config/logger_test\.cpp:\d+\] (.*))");
  const std::pair<const char*, const char*> want[] = {
      {"DEBUG", "own module debug"}, {"WARN", "library warn"}, {"ERROR", "after the handle is gone"}};
  for (size_t i = 0; i < 3; ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[i], m, shape)) << lines[i];
    EXPECT_EQ(m[1], want[i].first);
    EXPECT_EQ(m[2], want[i].second);
  }
}

TEST(InitLog, EmptyNameEnvironmentSpecAndAsyncWriting) {
  qx_test::TempDir home;
  qx_test::EnvGuard h("HOME", home.path().string());
  qx_test::EnvGuard spec(log::kLogSpecEnv, "warn,pvk_common::config=trace");
  int rc = in_child([] {
    auto handle = init_log(true, "");
    if (!handle) return 10;
    QX_TRACE("pvk_common::config", "config trace");
    QX_INFO("libquendrix::ipc", "ipc info");
    QX_WARN("libquendrix::ipc", "ipc warn");
    // The child leaves through _exit, so pending lines must be written out before the body
    // returns.
    handle->flush();
    return 0;
  });
  ASSERT_EQ(rc, 0);
  // An empty name puts the files straight into the log directory.
  std::string text = qx_test::read_file(home.path() / "Library/Logs/Quendrix/qx_config_test_rCURRENT.log");
  auto lines = lines_of(text);
  ASSERT_EQ(lines.size(), 2u) << text;
  EXPECT_NE(lines[0].find("] TRACE ["), std::string::npos);
  EXPECT_NE(lines[0].find("config trace"), std::string::npos);
  EXPECT_NE(lines[1].find("ipc warn"), std::string::npos);
}

TEST(InitLog, DirectoryRules) {
  qx_test::TempDir home;
  qx_test::EnvGuard h("HOME", home.path().string());
  EXPECT_EQ(log_directory("service"), home.path() / "Library/Logs/Quendrix/service");
  EXPECT_EQ(log_directory(""), home.path() / "Library/Logs/Quendrix");
  EXPECT_EQ(log_directory("/var/log/elsewhere"), std::filesystem::path("/var/log/elsewhere"));
  EXPECT_EQ(log_base_name(), "qx_config_test");
}

}  // namespace
}  // namespace pvk_common::config
