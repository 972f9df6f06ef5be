#include "src/platform/macos/install.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>

#include "libs/pvk_common/config/config.h"
#include "libs/pvk_common/config/deployment.h"
#include "libs/pvk_common/log/log.h"
#include "src/platform/macos/layout.h"
#include "src/platform/macos/test_bundle_machine.h"
#include "src/platform/macos/test_machine.h"
#include "tests/support/support.h"

namespace libquendrix::platform::macos {
namespace {

namespace fs = std::filesystem;

// Becomes part of every bundle and definition path here. It must pass the installer's own name
// check, which refuses a space, a dot and an empty name.
const std::string kApp = "QxInstall";

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The temporary stream closes at the end of its statement, so the text is on disk before the mode
// is set. Setting the mode explicitly makes it independent of the umask, and an existing file is
// overwritten.
void write_file(const fs::path& p, const std::string& text, fs::perms mode = fs::perms(0644)) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
  fs::permissions(p, mode);
}

// An empty id leaves the identifier key out altogether, which is how the case of a missing
// identifier is made. Both values go in without XML escaping, so they must be plain text.
std::string info_plist(const std::string& id, const std::string& version) {
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n<dict>\n";
  if (!id.empty()) out += "  <key>CFBundleIdentifier</key>\n  <string>" + id + "</string>\n";
  out += "  <key>CFBundleShortVersionString</key>\n  <string>" + version + "</string>\n";
  return out + "</dict>\n</plist>\n";
}

// A temporary machine: the layout's directories under one root, the stand-in
// tools, an installed bundle with its two definitions, and a disk image.
class Install : public ::testing::Test {
 protected:
  // Also called again by the refusal test for each of its cases, so everything here must work on a
  // fixture already set up. A new TempDir gives a new root, and the layout is then pointed at it.
  // The queued answers in idle_ and uids_ are not reset here.
  void SetUp() override {
    tmp_ = std::make_unique<qx_test::TempDir>();
    pvk_common::config::set_app_name(kApp);
    Layout l = test_support::temporary_layout(root());
    fs::create_directories(tools());
    for (const char* tool : {"hdiutil", "ditto", "PlistBuddy"})
      fs::create_symlink(fs::path(QX_SOURCE_DIR) / "tests/stand-ins" / tool, tools() / tool);
    // The swap script is not run here: a stand-in shell records how it was started
    // (the record appears whole, by a rename).
    const std::string launched = (tools() / "launched").string();
    // The record is one line of argument count, first argument, process id and process group, for
    // example "1 <dir>/quendrix_update.sh 4242 4242". tr removes the padding ps puts before the
    // group id. The rename matters because the tests poll for the file and read it as soon as it
    // exists.
    write_file(tools() / "bash",
               "#!/bin/sh\necho \"$# $1 $$ $(ps -o pgid= -p $$ | tr -d ' ')\" > \"" + launched + ".tmp\" && mv \"" +
                   launched + ".tmp\" \"" + launched + "\"\n",
               fs::perms(0755));
    l.tools.hdiutil = (tools() / "hdiutil").string();
    l.tools.ditto = (tools() / "ditto").string();
    l.tools.plist_buddy = (tools() / "PlistBuddy").string();
    l.tools.bash = (tools() / "bash").string();
    // layout_ keeps the same values as the replaced slot, so the tests and the installer build
    // identical paths.
    layout_scope_.change([&](Layout& e) { e = l; });
    layout_ = l;

    write_file(fs::path(l.installed_bundle(kApp)) / "Contents/Info.plist", info_plist("com.dravonk.quendrix", "1.4.1"));
    write_file(l.daemon_plist(kApp), "<plist>daemon</plist>\n", fs::perms(0644));
    // Mode 0600 differs from the usual 0644 so that a backup which lost the original's mode can be
    // told from one that kept it.
    write_file(l.agent_plist(kApp), "<plist>agent</plist>\n", fs::perms(0600));
    make_image({});
  }

  fs::path root() const { return tmp_->path(); }
  fs::path tools() const { return root() / "tools"; }
  fs::path image() const { return root() / "update.dmg"; }

  // The image holds <app>.app; `change` may alter the staged tree first.
  void make_image(const std::function<void(const fs::path& bundle)>& change) {
    // Clearing the stage makes each call start from the valid 1.4.2 bundle, so alterations from an
    // earlier call do not add up. A case therefore differs from a good image only by what its own
    // `change` does.
    const fs::path stage = root() / "stage";
    fs::remove_all(stage);
    const fs::path bundle = stage / (kApp + ".app");
    write_file(bundle / "Contents/Info.plist", info_plist("com.dravonk.quendrix", "1.4.2"));
    write_file(bundle / "Contents/MacOS/service", "#!/bin/sh\n", fs::perms(0755));
    write_file(bundle / "Contents/MacOS" / kApp, "#!/bin/sh\n", fs::perms(0755));
    // A real file reached through a relative link inside the framework is the one link arrangement
    // the bundle check accepts, so the default image exercises it too.
    write_file(bundle / "Contents/Frameworks/Core.framework/Versions/A/Core", "core");
    fs::create_symlink("Versions/A/Core", bundle / "Contents/Frameworks/Core.framework/Core");
    if (change) change(bundle);
    // With -C the archive holds the bundle at its top level, without the stage directory in its
    // paths.
    const auto r = qx_test::run_process({"/bin/tar", "-cf", image().string(), "-C", stage.string(), kApp + ".app"});
    ASSERT_EQ(r.status, 0) << r.err;
  }

  // Answers of the session checks, in order; once used up, the last repeats.
  InstallEnv env() {
    // The callbacks capture the fixture, so the result must not outlive it. Each queue needs at
    // least one entry, because front() on an empty deque is undefined. With idle_ at {true, false}
    // the calls answer true, false, false and so on. The pause is recorded instead of waited for.
    InstallEnv e;
    e.has_no_active_sessions = [this] {
      if (idle_.size() > 1) {
        bool v = idle_.front();
        idle_.pop_front();
        return v;
      }
      return idle_.front();
    };
    e.gui_session_uids = [this] {
      if (uids_.size() > 1) {
        auto v = uids_.front();
        uids_.pop_front();
        return v;
      }
      return uids_.front();
    };
    e.sleep = [this](std::chrono::milliseconds d) { slept_.push_back(d); };
    return e;
  }

  std::vector<fs::path> update_dirs() const {
    std::vector<fs::path> out;
    // rfind with position 0 can only match at the start of the name, so this is a prefix test.
    for (const auto& e : fs::directory_iterator(layout_.temp_dir))
      if (e.path().filename().string().rfind(".quendrixupdate-root-", 0) == 0) out.push_back(e.path());
    return out;
  }
  std::vector<fs::path> mount_dirs() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(layout_.temp_dir))
      if (e.path().filename().string().rfind(".quendrixmount-", 0) == 0) out.push_back(e.path());
    return out;
  }
  std::string calls() const { return read_file(tools() / "calls"); }

  std::unique_ptr<qx_test::TempDir> tmp_;
  Layout layout_;
  // Starts with a change that does nothing, since the temporary root exists only once SetUp has
  // run. Being declared after tmp_, it is destroyed before it, so the replacement ends before the
  // directory object goes.
  sys::ScopedSource<Layout> layout_scope_{layout_env(), [](Layout&) {}};
  std::deque<bool> idle_{true};
  // One graphical user, 501, next to the login window, 0.
  std::deque<std::vector<uint32_t>> uids_{{0, 501}};
  std::vector<std::chrono::milliseconds> slept_;
};

TEST_F(Install, HandsOverAVerifiedCopyAndStartsTheScriptDetached) {
  pvk_common::log::Capture cap;
  ASSERT_TRUE(install_update_from_dmg(image().string(), "1.4.2", env()).ok());
  EXPECT_EQ(cap.find("[root-update] Update script launched.").size(), 1u);
  EXPECT_EQ(cap.find("[root-update] Starting silent root update from " + image().string()).size(), 1u);

  const auto dirs = update_dirs();
  ASSERT_EQ(dirs.size(), 1u);
  const fs::path d = dirs[0];
  EXPECT_EQ(fs::status(d).permissions() & fs::perms::all, fs::perms(0700));
  EXPECT_TRUE(fs::is_regular_file(d / (kApp + ".app/Contents/MacOS/service")));
  // The copy has to keep the link as a link; following it would leave a regular file in its place.
  EXPECT_TRUE(fs::is_symlink(d / (kApp + ".app/Contents/Frameworks/Core.framework/Core")));
  // The definitions backed up byte for byte, with their modes.
  EXPECT_EQ(read_file(d / "daemon_plist.bak"), "<plist>daemon</plist>\n");
  EXPECT_EQ(read_file(d / "agent_plist.bak"), "<plist>agent</plist>\n");
  EXPECT_EQ(fs::status(d / "agent_plist.bak").permissions() & fs::perms::all, fs::perms(0600));
  // The script: written, executable, started with its path alone, leading its own group.
  const fs::path script = d / "quendrix_update.sh";
  EXPECT_EQ(read_file(script).rfind("#!/bin/sh\n", 0), 0u);
  EXPECT_NE(fs::status(script).permissions() & fs::perms::owner_exec, fs::perms::none);
  ASSERT_TRUE(qx_test::wait_until([&] { return fs::exists(tools() / "launched"); }, 10000));
  std::istringstream launched(read_file(tools() / "launched"));
  std::string argc, arg, pid, pgid;
  launched >> argc >> arg >> pid >> pgid;
  EXPECT_EQ(argc, "1");
  EXPECT_EQ(arg, script.string());
  // A process whose id equals its group id leads that group, so a signal sent to the service's
  // group does not reach the script.
  EXPECT_EQ(pid, pgid);
  // The image was attached read-only and taken down again.
  EXPECT_TRUE(mount_dirs().empty());
  EXPECT_NE(calls().find("attach "), std::string::npos);
  EXPECT_NE(calls().find("detach "), std::string::npos);
  // Exactly one pause of three seconds is asked for, and the second round of session checks comes
  // after it.
  EXPECT_EQ(slept_, std::vector<std::chrono::milliseconds>{std::chrono::seconds(3)});
  // Nothing installed was touched.
  EXPECT_EQ(read_file(fs::path(layout_.installed_bundle(kApp)) / "Contents/Info.plist"),
            info_plist("com.dravonk.quendrix", "1.4.1"));
}

TEST_F(Install, EachRefusalSaysWhyAndCleansUpAsItShould) {
  enum class Dir { None, Kept, Removed };
  // `arrange` runs after SetUp and captures by reference, so it sees the paths of the current
  // round. `error` is built once, before those paths exist, hence the placeholders. `dir` tells
  // whether the private update directory must survive the refusal.
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string error;  // a prefix of the message; "{D}", "{M}" and "{IMG}" stand for the paths
    Dir dir;
  };
  const std::string bundle_in_d = "{D}/" + kApp + ".app";
  // The length of idle_ picks the check that fails: {false} fails the first, {true, false} the one
  // after extraction, {true, true, false} the one after the pause, and three times true the last
  // one before the start. The uids_ case changes the second list only, by adding user 502.
  const std::vector<Case> cases = {
      {"active session first", [&] { idle_ = {false}; }, "[root-update] Active session detected, deferring update.",
       Dir::Kept},
      {"attach fails", [&] { write_file(tools() / "fail-attach", ""); },
       "Failed to attach DMG image at {IMG} to {M}: exit status: 1: hdiutil: attach failed - image not recognized",
       Dir::Kept},
      {"copy fails", [&] { write_file(tools() / "fail-ditto", ""); },
       "Failed to copy application from {M}/" + kApp + ".app to " + bundle_in_d + ": exit status: 1", Dir::Kept},
      {"link outside a framework",
       [&] { make_image([](const fs::path& b) { fs::create_symlink("Info.plist", b / "Contents/link"); }); },
       "[root-update] symlink outside framework: " + bundle_in_d + "/Contents/link", Dir::Kept},
      {"framework link leaving the framework",
       [&] {
         // From Core.framework, "../.." leads to Contents, so the target is the bundle's own
         // Info.plist. It exists and lies inside the bundle; the refusal comes solely from leaving
         // the framework.
         make_image([](const fs::path& b) {
           fs::create_symlink("../../Info.plist", b / "Contents/Frameworks/Core.framework/Plist");
         });
       },
       "[root-update] symlink in update bundle: " + bundle_in_d + "/Contents/Frameworks/Core.framework/Plist",
       Dir::Kept},
      {"identifier differs",
       [&] {
         // The version stays the expected one, so the identifier alone can cause the refusal.
         make_image([](const fs::path& b) {
           write_file(b / "Contents/Info.plist", info_plist("com.example.other", "1.4.2"));
         });
       },
       "[root-update] candidate bundle identifier mismatch", Dir::Kept},
      {"no identifier",
       [&] { make_image([](const fs::path& b) { write_file(b / "Contents/Info.plist", info_plist("", "1.4.2")); }); },
       "[root-update] failed to read bundle plist value CFBundleIdentifier: Print: Entry, \":CFBundleIdentifier\", "
       "Does Not Exist",
       Dir::Kept},
      {"version differs",
       [&] {
         // The reverse of the identifier case: the identifier is right and only 1.4.3 differs from
         // the 1.4.2 asked for.
         make_image([](const fs::path& b) {
           write_file(b / "Contents/Info.plist", info_plist("com.dravonk.quendrix", "1.4.3"));
         });
       },
       "[root-update] staged bundle version mismatch: expected \"1.4.2\", found \"1.4.3\"", Dir::Removed},
      {"leftover backup", [&] { fs::create_directories(layout_.installed_bundle(kApp) + ".bak"); },
       "[root-update] stale application recovery path requires inspection: {ROOT}/Applications/" + kApp + ".app.bak",
       Dir::Removed},
      {"leftover failed update as a link",
       [&] { fs::create_symlink("/nonexistent", layout_.installed_bundle(kApp) + ".failed-update"); },
       "[root-update] stale application recovery path requires inspection: {ROOT}/Applications/" + kApp +
           ".app.failed-update",
       Dir::Removed},
      {"agent definition missing", [&] { fs::remove(layout_.agent_plist(kApp)); },
       "[root-update] required installed plist is missing: {ROOT}/Library/LaunchAgents/com.dravonk." + kApp +
           "_server.plist",
       Dir::Kept},
      {"daemon definition a link",
       [&] {
         // The link points at a regular file, so a check that followed links would accept it. The
         // old file goes first because a link cannot be created over an existing path.
         fs::remove(layout_.daemon_plist(kApp));
         fs::create_symlink(layout_.agent_plist(kApp), layout_.daemon_plist(kApp));
       },
       "[root-update] plist is not a regular file: {ROOT}/Library/LaunchDaemons/com.dravonk." + kApp +
           "_service.plist",
       Dir::Kept},
      {"no service program",
       [&] { make_image([](const fs::path& b) { fs::remove(b / "Contents/MacOS/service"); }); },
       "[root-update] staged service binary is missing: " + bundle_in_d + "/Contents/MacOS/service", Dir::Kept},
      {"session after extraction", [&] { idle_ = {true, false}; },
       "[root-update] Active session detected after extraction, deferring update.", Dir::Removed},
      {"session during the pause", [&] { idle_ = {true, true, false}; },
       "[root-update] active session started before update launch", Dir::Kept},
      {"login between the two lists", [&] { uids_ = {{0, 501}, {0, 501, 502}}; },
       "[root-update] GUI session set changed before update launch", Dir::Kept},
      {"session right before the start", [&] { idle_ = {true, true, true, false}; },
       "[root-update] active session started before update launch", Dir::Kept},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh machine within one test. The queues are refilled by hand because
    // SetUp leaves them as the previous case used them up.
    TearDown();
    idle_ = {true};
    uids_ = {{0, 501}};
    SetUp();
    c.arrange();
    auto st = install_update_from_dmg(image().string(), "1.4.2", env());
    ASSERT_FALSE(st.ok());
    const auto dirs = update_dirs();
    std::string want = c.error;
    auto fill = [&](const std::string& key, const std::string& value) {
      // Replaces until the key no longer occurs, so a value must not contain its own key or the
      // loop would not end.
      for (size_t at; (at = want.find(key)) != std::string::npos;) want.replace(at, key.size(), value);
    };
    fill("{IMG}", image().string());
    fill("{ROOT}", root().string());
    // Where the refusal removes the directory there is no name to fill in, and the messages of
    // those cases do not use "{D}".
    if (!dirs.empty()) fill("{D}", dirs[0].string());
    // The mount directory is gone by now; its name is in the stand-in's log.
    const std::string log = calls();
    // The path starts 7 characters after the match, the length of "attach ", and runs to the next
    // space. With the match at 0 and a space at 27, the length is 27 - 0 - 7 = 20.
    if (auto at = log.find("attach "); at != std::string::npos)
      fill("{M}", log.substr(at + 7, log.find(' ', at + 7) - at - 7));
    // Comparing only the first want.size() characters lets a tool's own trailing output vary; the
    // full message is printed on a mismatch.
    EXPECT_EQ(st.error().message().substr(0, want.size()), want) << st.error().message();
    EXPECT_EQ(dirs.size(), c.dir == Dir::Kept ? 1u : 0u);
    EXPECT_TRUE(mount_dirs().empty());
    EXPECT_FALSE(fs::exists(tools() / "launched"));
    // A failed attach mounted nothing, so no detach is expected. Cases refused before the attach
    // have no such line in the log and are skipped as well.
    if (log.find("attach ") != std::string::npos && c.name != "attach fails") {
      EXPECT_NE(log.find("detach "), std::string::npos);
    }
  }
}

// A swap killed after it put the new bundle in place leaves the old one at
// ".bak". The version that swap installed, once running, finishes the commit;
// while a swap script still runs, or when the installed bundle is not the
// running version, the backup keeps blocking.
TEST_F(Install, ABackupLeftByTheSwapThatInstalledThisVersionIsCommitted) {
  const std::string installed = layout_.installed_bundle(kApp);
  const std::string running(pvk_common::config::kBuildVersion);
  // The installed bundle must carry the version of the running build, since that match is what
  // lets the leftover backup be attributed to a finished swap.
  write_file(fs::path(installed) / "Contents/Info.plist", info_plist("com.dravonk.quendrix", running));
  const fs::path bak = installed + ".bak";
  write_file(bak / "Contents/Info.plist", info_plist("com.dravonk.quendrix", "1.4.1"));
  const std::string blocked = "[root-update] stale application recovery path requires inspection: " + bak.string();

  {
    // A swap script of ours still runs (its arguments name its script).
    const std::string script = layout_.temp_dir + "/.quendrixupdate-root-AbC123/quendrix_update.sh";
    // The script path is only an argument to the shell and need not exist. The trailing "true"
    // keeps the shell alive as the parent of sleep; a shell that replaced itself with sleep would
    // lose the argument the search looks for.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::execl("/bin/sh", "/bin/sh", "-c", "sleep 30; true", script.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // The child shows the expected arguments only after its exec, so the search is repeated until
    // it finds them.
    ASSERT_TRUE(test_support::eventually([&] { return swap_script_running(); }));
    auto st = install_update_from_dmg(image().string(), "1.4.2", env());
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    // Asserted only after the child was killed and reaped, because a failing assertion leaves the
    // test at once and would leave it running.
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), blocked);
    EXPECT_TRUE(fs::exists(bak));
  }
  {
    // The installed bundle is not the running version: left for a person.
    write_file(fs::path(installed) / "Contents/Info.plist", info_plist("com.dravonk.quendrix", "9.9.9"));
    // No script runs any more, so the version mismatch alone keeps the backup in place.
    auto st = install_update_from_dmg(image().string(), "1.4.2", env());
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), blocked);
    write_file(fs::path(installed) / "Contents/Info.plist", info_plist("com.dravonk.quendrix", running));
  }
  pvk_common::log::Capture capture;
  // The same call finishes the old commit and then carries on with the new update to 1.4.2, which
  // is why the script is started below.
  auto st = install_update_from_dmg(image().string(), "1.4.2", env());
  ASSERT_TRUE(st.ok()) << st.error().message();
  // symlink_status does not follow links, so even a dangling link at this path would count as
  // still present.
  EXPECT_FALSE(fs::exists(fs::symlink_status(bak)));
  EXPECT_EQ(capture.find("[root-update] Finished the commit of an interrupted update to " + running + ": removed " +
                         bak.string())
                .size(),
            1u);
  EXPECT_TRUE(test_support::eventually([&] { return fs::exists(tools() / "launched"); }));
}

TEST_F(Install, AnInvalidApplicationNameMakesNoDirectory) {
  for (const char* name : {"Bad Name", "bad.name", ""}) {
    SCOPED_TRACE(name);
    // The name is process-wide; the next fixture's SetUp puts the valid one back. The refusal has
    // to come before the update directory is made, as the empty list below shows.
    pvk_common::config::set_app_name(name);
    auto st = install_update_from_dmg(image().string(), "1.4.2", env());
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message().rfind("Application name must", 0), 0u) << st.error().message();
    EXPECT_TRUE(update_dirs().empty());
  }
}

TEST_F(Install, FailedDetachIsLoggedAndTheRoundGoesOn) {
  write_file(tools() / "fail-detach", "");
  pvk_common::log::Capture cap;
  // By the time of the detach the bundle is already copied, so a mount that stays behind does not
  // fail the update.
  ASSERT_TRUE(install_update_from_dmg(image().string(), "1.4.2", env()).ok());
  EXPECT_EQ(cap.find("Failed to detach DMG mount ").size(), 1u);
  // The mount stays populated, so its removal fails too and is logged.
  EXPECT_EQ(cap.find("Failed to remove DMG mount directory ").size(), 1u);
}

TEST(BundleTree, LinksOnlyInsideFrameworks) {
  qx_test::TempDir tmp;
  const fs::path b = tmp.path() / "X.app";
  write_file(b / "Contents/Info.plist", "x");
  write_file(b / "Contents/Frameworks/A.framework/Versions/1/A", "a");
  fs::create_symlink("Versions/1", b / "Contents/Frameworks/A.framework/Current");
  // An absolute target is accepted as well: what counts is where the link resolves, not how it is
  // written.
  fs::create_symlink(b / "Contents/Frameworks/A.framework/Versions/1/A", b / "Contents/Frameworks/A.framework/Abs");
  EXPECT_TRUE(check_bundle_tree(b.string()).ok());

  // A link named like a framework does not start one.
  fs::create_directories(tmp.path() / "elsewhere");
  // The link itself lies in Frameworks, outside any framework directory, and is judged as a link
  // before its name could matter.
  fs::create_symlink(tmp.path() / "elsewhere", b / "Contents/Frameworks/B.framework");
  auto st = check_bundle_tree(b.string());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(),
            "[root-update] symlink outside framework: " + (b / "Contents/Frameworks/B.framework").string());
  // Each offending entry is removed before the next is added, so every refusal has a single cause.
  fs::remove(b / "Contents/Frameworks/B.framework");

  // A dangling link inside a framework is an I/O error; a pipe is refused.
  fs::create_symlink("missing", b / "Contents/Frameworks/A.framework/Dangling");
  EXPECT_FALSE(check_bundle_tree(b.string()).ok());
  fs::remove(b / "Contents/Frameworks/A.framework/Dangling");
  ASSERT_EQ(::mkfifo((b / "Contents/pipe").c_str(), 0600), 0);
  st = check_bundle_tree(b.string());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "[root-update] unsupported file in update bundle: " + (b / "Contents/pipe").string());
}

}  // namespace
}  // namespace libquendrix::platform::macos
