/*
 * Pins the exact paths built from the home directory, the application name and the IPC postfix.
 * Each test sets HOME or the name through a guard object and compares whole paths or file names,
 * so a change in joining, replacing or caching shows up as a different string. The name is
 * process-wide state, which is why it has to be put back after each use.
 */
#include <unistd.h>

#include <gtest/gtest.h>

#include "libs/pvk_common/config/config.h"
#include "libs/sys/users.h"
#include "tests/support/support.h"

using pvk_common::config::Config;
using qx_test::EnvGuard;

namespace {

// Restores the default application name after a test that renames it.
struct AppNameGuard {
  // The destructor writes the literal default instead of the previous name, so these guards must
  // not be nested: the inner one would end the outer one's renaming early.
  explicit AppNameGuard(std::string name) { pvk_common::config::set_app_name(std::move(name)); }
  ~AppNameGuard() { pvk_common::config::set_app_name("Quendrix"); }
};

}  // namespace

TEST(Paths, DefaultNamesUnderRootHome) {
  EnvGuard home("HOME", "/var/root");
  EXPECT_EQ(Config::file_path(""), "/var/root/Library/Preferences/com.dravonk.Quendrix/Quendrix.toml");
  EXPECT_EQ(Config::file_path("2"), "/var/root/Library/Preferences/com.dravonk.Quendrix/Quendrix2.toml");
  EXPECT_EQ(Config::file_path("_local"), "/var/root/Library/Preferences/com.dravonk.Quendrix/Quendrix_local.toml");
  EXPECT_EQ(Config::log_path(), "/var/root/Library/Logs/Quendrix");
  // Joining an empty path leaves the trailing separator, which is part of the expected text.
  EXPECT_EQ(Config::path(""), "/var/root/Library/Preferences/com.dravonk.Quendrix/");
  EXPECT_EQ(Config::path("/etc/x"), "/etc/x");  // an absolute argument replaces the base
  EXPECT_EQ(Config::path(std::string_view("a/b")), "/var/root/Library/Preferences/com.dravonk.Quendrix/a/b");
}

TEST(Paths, EmptyOrUnsetHomeFallsBackToUserDatabase) {
  auto user = sys::user_by_uid(getuid());
  // The fallback can only be checked when the account running the test has a home in the user
  // database.
  ASSERT_TRUE(user && !user->home.empty());
  // An empty HOME and a missing one are separate cases that must both reach the user database.
  for (std::optional<std::string> value : {std::optional<std::string>(""), std::optional<std::string>()}) {
    EnvGuard home("HOME", value);
    EXPECT_EQ(Config::log_path(), std::filesystem::path(user->home) / "Library/Logs/Quendrix");
    EXPECT_EQ(pvk_common::config::home_dir(), std::filesystem::path(user->home));
  }
}

// The replacement runs over the whole path, not just the part appended to the home directory, so
// both occurrences change.
TEST(Paths, ApplicationSupportInHomeIsReplacedToo) {
  EnvGuard home("HOME", "/Users/x/Application Support/h");
  EXPECT_EQ(Config::file_path(""), "/Users/x/Preferences/h/Library/Preferences/com.dravonk.Quendrix/Quendrix.toml");
}

TEST(Paths, NamesWithSpaceAndDot) {
  EnvGuard home("HOME", "/home/u");
  {
    AppNameGuard name("My App");
    // The space becomes a dash only in the directory name; the file name and the IPC directory
    // keep it.
    EXPECT_EQ(Config::file_path(""), "/home/u/Library/Preferences/com.dravonk.My-App/My App.toml");
    EXPECT_EQ(Config::ipc_dir(0, "_service"), "/tmp/My App-service");
  }
  {
    AppNameGuard name("My.App");
    EXPECT_EQ(Config::file_path("_local").filename(), "My.App_local.toml");
    // ".App2" must not be taken for an extension and replaced, so ".toml" is appended to the full
    // name.
    EXPECT_EQ(Config::file_path("2").filename(), "My.App2.toml");
  }
}

// Every call follows the home directory and the application name of the moment,
// also back to ones used before.
TEST(Paths, FollowTheHomeAndNameOfEachCall) {
  struct Step {
    const char* home;
    const char* app;
    const char* want;
  };
  // preferences_dir remembers only its last result. The second step repeats the first and can
  // reuse it, the next ones change the home or the name alone, and the last returns to a pair that
  // has since been overwritten.
  const Step steps[] = {
      {"/home/a", "Quendrix", "/home/a/Library/Preferences/com.dravonk.Quendrix/Quendrix.toml"},
      {"/home/a", "Quendrix", "/home/a/Library/Preferences/com.dravonk.Quendrix/Quendrix.toml"},
      {"/home/b", "Quendrix", "/home/b/Library/Preferences/com.dravonk.Quendrix/Quendrix.toml"},
      {"/home/b", "Other", "/home/b/Library/Preferences/com.dravonk.Other/Other.toml"},
      {"/home/a", "Other", "/home/a/Library/Preferences/com.dravonk.Other/Other.toml"},
      {"/home/a", "Quendrix", "/home/a/Library/Preferences/com.dravonk.Quendrix/Quendrix.toml"},
  };
  for (const Step& s : steps) {
    EnvGuard home("HOME", s.home);
    AppNameGuard name(s.app);
    EXPECT_EQ(Config::file_path(""), s.want) << s.home << " " << s.app;
  }
}

TEST(Paths, IpcDirectoryRule) {
  struct Case {
    const char* postfix;
    const char* dir;
  } cases[] = {
      {"_service", "/tmp/Quendrix-service"}, {"_uinput_1", "/tmp/Quendrix-service"},
      {"_uinput_", "/tmp/Quendrix-service"}, {"_servicex", "/tmp/Quendrix-501"},
      {"_uinput", "/tmp/Quendrix-501"},      {"", "/tmp/Quendrix-501"},
  };
  // "_service" must match exactly, while "_uinput_" is a prefix that needs all 8 characters. The
  // uid appears only in the paths of other postfixes.
  for (const auto& c : cases) EXPECT_EQ(Config::ipc_dir(501, c.postfix), c.dir) << c.postfix;
  std::string own = "/tmp/Quendrix-" + std::to_string(geteuid()) + "/ipc";
  EXPECT_EQ(Config::ipc_path(""), own);
  EXPECT_EQ(Config::ipc_path("_service"), "/tmp/Quendrix-service/ipc_service");
}
