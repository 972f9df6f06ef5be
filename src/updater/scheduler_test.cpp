/*
 * Drives update rounds, the failure-marker wait, the update lock and the sweep of leftovers
 * against a temporary directory tree, with a stub for each outside operation. The fixture's stubs
 * read their answers from its fields when they are called, so a test steers a round by changing a
 * field after SetUp, and the stubs write what they were given into other fields for the checks
 * afterwards. The file layout reaches the tested code as a copy, so a test that edits the
 * fixture's layout has to push it again before the next call. Time is a fixed value, which lets
 * ages and sleeps be compared without the run time of the test leaking in. Cases that need files
 * of another owner, or real mount directories, run only as root.
 */
#include "src/updater/scheduler.h"

#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "libs/pvk_common/config/config.h"
#include "libs/pvk_common/log/log.h"
#include "src/platform/macos/layout.h"
#include "src/platform/macos/verified_dmg.h"
#include "tests/support/support.h"

namespace libquendrix::updater {
namespace {

namespace fs = std::filesystem;
namespace pm = platform::macos;
namespace pc = pvk_common::config;
using pvk_common::log::Capture;
using pvk_common::log::Level;
using Clock = std::chrono::system_clock;

// Splits the time into whole seconds and the remaining nanoseconds, as timespec wants:
// 1,500,000,000 ns becomes 1 s and 500,000,000 ns. AT_SYMLINK_NOFOLLOW dates a symbolic link
// itself and not its target, which the link case of the sweep test relies on. The ASSERT returns
// from this helper only; the calling test goes on.
void set_mtime(const fs::path& p, Clock::time_point t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  struct timespec times[2] = {{ns / 1000000000, ns % 1000000000}, {ns / 1000000000, ns % 1000000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// A round's world under a temporary root, with every outside operation a stub
// that records what it was given.
class Scheduler : public ::testing::Test {
 protected:
  // Also called by hand before each case of the outcome test, so whatever a case may change has to
  // be given its default here as well as at its declaration. The application name and the option
  // are set through static calls and not held in the fixture, so they need it most.
  void SetUp() override {
    sessions_idle_ = {true};
    check_ = pvk_common::ok();
    url_ = "https://example.com/releases/tag/1.4.2";
    update_ = VerifiedUpdate{"1.4.2", "https://releases.quendrix.net/quendrix/quendrix/releases/download/v1.4.2/quendrix-1.4.2.dmg",
                             "quendrix-1.4.2.dmg", std::string(64, 'a'), 12345};
    fetch_error_.clear();
    download_error_.clear();
    install_error_.clear();
    pc::set_app_name("Quendrix");
    ASSERT_TRUE(pc::Config::set_option("allow-auto-update", "Y").ok());
    layout_.temp_dir = (tmp_.path() / "tmp").string();
    layout_.root_home = (tmp_.path() / "root").string();
    layout_.update_lock = (tmp_.path() / "run/quendrix-update.lock").string();
    // Makes the lock's directory but not the lock file, so the first round of a test meets a
    // missing lock and has to create it.
    for (const auto& d : {layout_.temp_dir, layout_.root_home, (tmp_.path() / "run").string()}) fs::create_directories(d);
    layout_scope_.change([&](pm::Layout& l) { l = layout_; });
    // Frozen once per SetUp. File ages are set relative to this value and the stubbed clock
    // returns the same one, so a 29-minute-old entry stays 29 minutes old however slow the test
    // runs.
    now_ = Clock::now();
    // Plays back the list one answer per call and repeats the last one for ever. With {true,
    // false} the first check finds no session and each later one finds a session; a single entry
    // answers all calls alike. The list must not be empty, since front() is taken unconditionally.
    env_.has_no_active_sessions = [this] {
      const bool v = sessions_idle_.front();
      if (sessions_idle_.size() > 1) sessions_idle_.erase(sessions_idle_.begin());
      return v;
    };
    env_.sleep = [this](Seconds d) { slept_.push_back(d.count()); };
    env_.now = [this] { return now_; };
    env_.check_software_update = [this] { return check_; };
    env_.software_update_url = [this] { return url_; };
    // A non-empty error text turns the stub into a failure; the download and install stubs follow
    // the same convention. The URL is recorded first, so it is known even when the fetch fails.
    env_.fetch_verified_update = [this](const std::string& url) -> pvk_common::Result<VerifiedUpdate> {
      fetched_ = url;
      if (!fetch_error_.empty()) return pvk_common::Error(fetch_error_);
      return update_;
    };
    env_.download = [this](const std::string& url, const fs::path& target, uint64_t size, const std::string& sha) {
      download_target_ = target;
      EXPECT_EQ(url, update_.url);
      EXPECT_EQ(size, update_.size);
      EXPECT_EQ(sha, update_.sha256);
      // Taken while the download is running because the directory is gone once the round ends. The
      // mask keeps the nine rwx bits only, so a set-id or sticky bit would not show here.
      download_dir_mode_ = fs::status(target.parent_path()).permissions() & fs::perms::all;
      if (!download_error_.empty()) return pvk_common::Status(pvk_common::Error(download_error_));
      // Leaves a real file in the directory, so the round's cleanup has to cope with a directory
      // that is not empty.
      std::ofstream(target) << "image";
      return pvk_common::ok();
    };
    env_.install = [this](const std::string& image, const std::string& version) {
      // Recorded before the error is looked at, so a failing install leaves its arguments here
      // too.
      installed_ = image + "|" + version;
      if (!install_error_.empty()) return pvk_common::Status(pvk_common::Error(install_error_));
      return pvk_common::ok();
    };
  }

  // Lists the download directories still present, by name prefix: rfind with position 0 can match
  // at the start of the name only.
  std::vector<fs::path> download_dirs() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(layout_.temp_dir))
      if (e.path().filename().string().rfind(".quendrixdownload-", 0) == 0) out.push_back(e.path());
    return out;
  }
  // Writes an executable shell script that stands in for a system tool. A second call with the
  // same name overwrites the first script, so one test can give the tool a new behaviour per case.
  fs::path tool(const std::string& name, const std::string& body) {
    const fs::path p = tmp_.path() / "tools" / name;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "#!/bin/sh\n" << body;
    fs::permissions(p, fs::perms(0755));
    return p;
  }

  qx_test::TempDir tmp_;
  qx_test::TempDir home_;
  // Uses home_ in its initialiser and so must be declared after it. Members are destroyed in
  // reverse order, which puts HOME back before the directory it pointed to is removed.
  qx_test::EnvGuard env_guard_{"HOME", home_.path().string()};
  pm::Layout layout_;
  // Starts with a change that does nothing, because the paths are not known until SetUp fills
  // layout_ and pushes it. When the fixture is destroyed the scope ends before layout_ and the
  // temporary directories do.
  sys::ScopedSource<pm::Layout> layout_scope_{pm::layout_env(), [](pm::Layout&) {}};
  SchedulerEnv env_;
  Clock::time_point now_;
  std::vector<bool> sessions_idle_{true};
  std::vector<double> slept_;
  pvk_common::Status check_ = pvk_common::ok();
  std::string url_ = "https://example.com/releases/tag/1.4.2";
  VerifiedUpdate update_{"1.4.2", "https://releases.quendrix.net/quendrix/quendrix/releases/download/v1.4.2/quendrix-1.4.2.dmg",
                         "quendrix-1.4.2.dmg", std::string(64, 'a'), 12345};
  std::string fetch_error_, download_error_, install_error_;
  std::string fetched_, installed_;
  fs::path download_target_;
  fs::perms download_dir_mode_{};
};

// The wait is the 1800 s interval less the marker's age: at 100.5 s it is 1699.5 s, which the log
// shows cut to 1699. At 1800.001 s nothing is left, so there is neither sleep nor retry message. A
// marker dated 60 s ahead counts as new and waits 1800 s, not 1860 s.
TEST_F(Scheduler, FailureMarkerWaitsOutTheRestOfHalfAnHour) {
  const fs::path marker = layout_.failure_marker();
  struct Case {
    const char* name;
    std::chrono::milliseconds age;  // negative: in the future
    std::vector<double> sleeps;
    const char* line;
  };
  const std::vector<Case> cases = {
      {"100.5 s old", std::chrono::milliseconds(100500), {1699.5},
       "[root-update] Previous update failed; retrying in 1699 seconds."},
      {"older than the interval", std::chrono::milliseconds(1800001), {}, nullptr},
      {"dated in the future", std::chrono::milliseconds(-60000), {1800.0},
       "[root-update] Previous update failed; retrying in 1800 seconds."},
  };
  int recoveries = 0;
  env_.recover_interrupted_update = [&] {
    // Holds only because slept_ is cleared before each case; a sleep left from the case before
    // would look like a wait that came first.
    EXPECT_TRUE(slept_.empty()) << "the recovery comes before the wait";
    ++recoveries;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    slept_.clear();
    // Made anew for each case, since handling the marker removes it.
    std::ofstream(marker) << "";
    set_mtime(marker, now_ - c.age);
    Capture cap;
    handle_failure_marker(env_);
    ASSERT_EQ(slept_.size(), c.sleeps.size());
    for (size_t i = 0; i < slept_.size(); ++i) EXPECT_NEAR(slept_[i], c.sleeps[i], 1e-6);
    if (c.line) {
      EXPECT_EQ(cap.find(c.line, Level::Info).size(), 1u);
    } else {
      EXPECT_TRUE(cap.find("retrying in").empty());
    }
    // Expected in all three cases, including the one that had nothing left to wait for.
    EXPECT_EQ(cap.find("[root-update] Previous update retry interval elapsed.", Level::Info).size(), 1u);
    EXPECT_FALSE(fs::exists(marker));
  }
  EXPECT_EQ(recoveries, int(cases.size()));
  // No marker: nothing at all.
  slept_.clear();
  // A fresh capture, so the messages of the cases above cannot count against the run without a
  // marker.
  Capture cap;
  handle_failure_marker(env_);
  EXPECT_EQ(recoveries, int(cases.size()));
  EXPECT_TRUE(slept_.empty());
  EXPECT_TRUE(cap.lines().empty());
}

// Runs each case through run_round, log_outcome and sleep_after together, as these three must
// agree on an outcome. A failed round's error may carry its own "[root-update]" and log_outcome
// puts another in front, which is why some expected lines hold the tag twice.
TEST_F(Scheduler, EachOutcomeHasItsMessageLevelAndSleep) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    Outcome outcome;
    std::string line;  // empty: no message of its own
    Level level;
    int sleep_s;
  };
  // A session found at the start gives ActiveSession and 600 s, but one that appears after the
  // download gives Failed and 1800 s. The option counts as on only for an upper-case "Y". The
  // hand-over has to stay the last case, because the checks after the loop read what the last
  // round recorded.
  const std::vector<Case> cases = {
      {"active session", [&] { sessions_idle_ = {false}; }, Outcome::ActiveSession,
       "[root-update] Active session in progress, retrying in 10 min.", Level::Info, 600},
      {"disabled", [&] { ASSERT_TRUE(pc::Config::set_option("allow-auto-update", "").ok()); }, Outcome::Disabled,
       "[root-update] Auto update is disabled, skipping.", Level::Info, 86400},
      {"lower-case y", [&] { ASSERT_TRUE(pc::Config::set_option("allow-auto-update", "y").ok()); }, Outcome::Disabled,
       "[root-update] Auto update is disabled, skipping.", Level::Info, 86400},
      {"custom client", [&] { pc::set_app_name("Acme"); }, Outcome::CustomClient,
       "[root-update] Custom client detected, skipping stock update.", Level::Info, 86400},
      {"no update", [&] { url_.clear(); }, Outcome::NoUpdate, "[root-update] No update available.", Level::Info, 86400},
      {"check fails", [&] { check_ = pvk_common::Error("timed out"); }, Outcome::Failed,
       "[root-update] Update check failed: [root-update] Failed to check for software update: timed out", Level::Error,
       1800},
      {"metadata fails", [&] { fetch_error_ = "bad signature"; }, Outcome::Failed,
       "[root-update] Update check failed: bad signature", Level::Error, 1800},
      {"artifact not allowed", [&] { update_.url = "https://evil.example/x.dmg"; }, Outcome::Failed,
       "[root-update] Update check failed: [root-update] URL failed allowlist check: https://evil.example/x.dmg",
       Level::Error, 1800},
      {"download fails", [&] { download_error_ = "digest mismatch"; }, Outcome::Failed,
       "[root-update] Update check failed: digest mismatch", Level::Error, 1800},
      {"session during the download", [&] { sessions_idle_ = {true, false}; }, Outcome::Failed,
       "[root-update] Update check failed: [root-update] Active session started during download, deferring update.",
       Level::Error, 1800},
      {"install fails", [&] { install_error_ = "[root-update] candidate bundle identifier mismatch"; }, Outcome::Failed,
       "[root-update] Update check failed: [root-update] candidate bundle identifier mismatch", Level::Error, 1800},
      {"handed over", [] {}, Outcome::HandedOver, "", Level::Info, 1800},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Undoes the previous case: a cleared URL, a changed artifact or a foreign application name
    // would otherwise decide the next round as well.
    SetUp();
    c.arrange();
    // Opened after the arrangement, so only messages of the round and its outcome are counted.
    Capture cap;
    const RoundResult r = run_round(env_);
    log_outcome(r);
    EXPECT_EQ(r.outcome, c.outcome);
    EXPECT_EQ(sleep_after(r.outcome), std::chrono::seconds(c.sleep_s));
    if (!c.line.empty()) {
      // On a mismatch the last captured message is printed, as that is usually the line that
      // differs.
      EXPECT_EQ(cap.find(c.line, c.level).size(), 1u) << (cap.lines().empty() ? "" : cap.lines().back().message);
    }
    // The private download directory never outlives the round.
    EXPECT_TRUE(download_dirs().empty());
  }
  // The hand-over got the image inside a private directory and the version.
  EXPECT_EQ(installed_, download_target_.string() + "|1.4.2");
  // The image keeps the artifact's file name inside the private directory.
  EXPECT_EQ(download_target_.filename(), "quendrix-1.4.2.dmg");
  EXPECT_EQ(download_dir_mode_, fs::perms(0700));
  EXPECT_EQ(fetched_, url_);
}

// Three ways for the tool to let the round down: a non-zero exit, whose stderr ends up in the
// error; output that is not UTF-8, where "/tmp/x" fills bytes 0 to 5 and the bad byte is at index
// 6; and output that is blank once trimmed.
TEST_F(Scheduler, MktempFailuresFailTheRound) {
  struct Case {
    std::string body, error;
  };
  const std::vector<Case> cases = {
      {"echo 'mktemp: failed to create directory: No space left' >&2; exit 1\n",
       "[root-update] Failed to create private download directory: mktemp: failed to create directory: No space left"},
      {"printf '/tmp/x\\377y\\n'\n", "[root-update] mktemp output error: invalid utf-8 sequence of 1 bytes from index 6"},
      {"printf ' \\n'\n", "[root-update] mktemp returned an empty download directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    layout_.tools.mktemp = tool("mktemp", c.body).string();
    // The earlier push copied the layout, so the new tool path takes effect only with this one.
    layout_scope_.change([&](pm::Layout& l) { l = layout_; });
    const RoundResult r = run_round(env_);
    EXPECT_EQ(r.outcome, Outcome::Failed);
    EXPECT_EQ(r.error, c.error);
    // Still empty means the download stub was never reached, so no file was fetched without a
    // private directory to put it in.
    EXPECT_TRUE(download_target_.empty());
  }
}

// A round opens the lock before anything else that could fail here, so its outcome tells whether
// the lock was accepted: NoUpdate when it was, Failed when it was not.
TEST_F(Scheduler, TheUpdateLockMustBeRootsOwnRegularFile) {
  const fs::path lock = layout_.update_lock;
  url_.clear();  // a round that gets the lock ends as "no update"
  auto round = [&] { return run_round(env_); };

  // Missing: created with mode 0600.
  EXPECT_EQ(round().outcome, Outcome::NoUpdate);
  EXPECT_EQ(fs::status(lock).permissions() & fs::perms::all, fs::perms(0600));
  // Root-owned 0644: accepted and set to 0600.
  fs::permissions(lock, fs::perms(0644));
  EXPECT_EQ(round().outcome, Outcome::NoUpdate);
  EXPECT_EQ(fs::status(lock).permissions() & fs::perms::all, fs::perms(0600));

  // Held by another process, until the test lets it go (or a minute passes).
  {
    const fs::path held = tmp_.path() / "held", release = tmp_.path() / "release";
    // A background shell takes the lock through flock and creates "held" once it has it, so the
    // test does not race with it. It then polls for "release" at most 6000 times, 0.01 s apart,
    // which is the minute. Its output goes to /dev/null so that it does not keep the output of the
    // starting shell open.
    const auto holder = qx_test::run_process(
        {"/bin/sh", "-c",
         "flock -n " + lock.string() + " -c 'touch " + held.string() + "; i=0; while [ ! -e " + release.string() +
             " ] && [ $i -lt 6000 ]; do sleep 0.01; i=$((i+1)); done' >/dev/null 2>&1 &"});
    ASSERT_TRUE(qx_test::wait_until([&] { return fs::exists(held); }, 10000));
    const RoundResult r = round();
    // Written before the results are checked, so the holder can leave its loop as soon as the
    // round is over.
    qx_test::write_file(release, "");
    EXPECT_EQ(r.outcome, Outcome::Failed);
    EXPECT_EQ(r.error, "[root-update] another update is already running");
  }

  struct Bad {
    const char* name;
    std::function<void()> make;
    std::string error;  // empty: the system error of the open
  };
  // The link and the directory already fail when the lock is opened, so the error is the system's
  // and its text is not fixed here. The fifo and the file of another owner can be opened and are
  // turned down by the check of type and owner that follows.
  const std::vector<Bad> bad = {
      {"symbolic link", [&] { fs::create_symlink(tmp_.path() / "elsewhere", lock); }, ""},
      {"directory", [&] { fs::create_directory(lock); }, ""},
      {"fifo", [&] { ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0); },
       "[root-update] update lock is not a root-owned regular file"},
      {"another owner",
       [&] {
         std::ofstream(lock) << "";
         ASSERT_EQ(::chown(lock.c_str(), 1, 1), 0);
       },
       "[root-update] update lock is not a root-owned regular file"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.name);
    // Removes the link itself and not its target, and does nothing when the path is missing. A
    // holder that is still finishing does not matter, since flock belongs to the opened file and
    // not to the path.
    fs::remove_all(lock);
    if (std::string(b.name) == "another owner" && ::geteuid() != 0) continue;  // chown needs root
    b.make();
    const RoundResult r = round();
    EXPECT_EQ(r.outcome, Outcome::Failed);
    if (b.error.empty()) {
      EXPECT_FALSE(r.error.empty());
      // The tag marks the updater's own messages; its absence shows that the error came from the
      // open call.
      EXPECT_EQ(r.error.find("[root-update]"), std::string::npos) << r.error;
    } else {
      EXPECT_EQ(r.error, b.error);
    }
  }
}

TEST_F(Scheduler, SweepRemovesOnlyOldRootOwnedPrivateLeftovers) {
  const fs::path t = layout_.temp_dir;
  struct Entry {
    std::string name;
    fs::perms mode;
    int age_min;
    bool removed;
    bool link = false;
    bool other_owner = false;
  };
  // The first two entries meet all the conditions, one for each name prefix. Each of the others
  // breaks a single one: mode 0755, 29 minutes instead of 30, an extra sticky bit, a name without
  // "root-", a link in place of a directory, or another owner.
  const std::vector<Entry> entries = {
      {".quendrixdownload-AbC123", fs::perms(0700), 31, true},
      {".quendrixupdate-root-AbC123", fs::perms(0700), 31, true},
      {".quendrixdownload-wide", fs::perms(0755), 31, false},
      {".quendrixdownload-young", fs::perms(0700), 29, false},
      {".quendrixdownload-sticky", fs::perms(01700), 31, false},
      {".quendrixupdate-other", fs::perms(0700), 31, false},
      {".quendrixdownload-link", fs::perms(0700), 31, false, true},
      {".quendrixdownload-owner", fs::perms(0700), 31, false, false, true},
  };
  for (const auto& e : entries) {
    if (e.other_owner && ::geteuid() != 0) continue;  // chown needs root
    const fs::path p = t / e.name;
    if (e.link) {
      // The link's target is itself a private directory, so only the refusal to follow links can
      // keep it and the link in place.
      fs::create_directory(tmp_.path() / "target");
      fs::permissions(tmp_.path() / "target", fs::perms(0700));
      fs::create_symlink(tmp_.path() / "target", p);
    } else {
      fs::create_directory(p);
      // Gives the directory content, so removing it has to be recursive.
      std::ofstream(p / "file") << "x";
      fs::permissions(p, e.mode);
      if (e.other_owner) {
        ASSERT_EQ(::chown(p.c_str(), 1, 1), 0);
      }
    }
    // Has to come last: creating the file inside updates the directory's modification time and
    // would make the entry look new.
    set_mtime(p, now_ - std::chrono::minutes(e.age_min));
  }
  sweep_stale_directories(env_);
  for (const auto& e : entries) {
    if (e.other_owner && ::geteuid() != 0) continue;
    // symlink_status looks at the entry itself, so a link counts as present whatever its target
    // is.
    EXPECT_EQ(!fs::exists(fs::symlink_status(t / e.name)), e.removed) << e.name;
  }
  EXPECT_TRUE(fs::exists(tmp_.path() / "target"));
}

// An install killed between attach and detach leaves its image attached at its
// mount directory; the sweep detaches and removes it once it is as old as any
// other leftover, and leaves a mount of the current half hour alone.
TEST_F(Scheduler, SweepDetachesMountsThatKilledInstallsLeft) {
  if (::geteuid() != 0) GTEST_SKIP() << "the mount directories of the update are root's; run the test as root";
  const fs::path tools = tmp_.path() / "tools";
  fs::create_directories(tools);
  // Linked into the test's own tools directory, where the record of its calls is read back at the
  // end.
  fs::create_symlink(fs::path(QX_SOURCE_DIR) / "tests/stand-ins/hdiutil", tools / "hdiutil");
  layout_.tools.hdiutil = (tools / "hdiutil").string();
  layout_scope_.change([&](pm::Layout& l) { l = layout_; });
  const fs::path image = tmp_.path() / "image.dmg";
  fs::create_directories(tmp_.path() / "stage/Quendrix.app/Contents");
  std::ofstream(tmp_.path() / "stage/Quendrix.app/Contents/Info.plist") << "plist";
  ASSERT_EQ(qx_test::run_process({"/bin/tar", "-cf", image.string(), "-C", (tmp_.path() / "stage").string(),
                                  "Quendrix.app"})
                .status,
            0);
  auto killed = pm::verified_dmg::attach_dmg(image.string());
  auto live = pm::verified_dmg::attach_dmg(image.string());
  ASSERT_TRUE(killed.ok() && live.ok());
  ASSERT_TRUE(fs::exists(*killed + "/Quendrix.app/Contents/Info.plist"));
  // Dated after the attach, which fills the directory and would reset its time. The two mounts
  // differ in age only, 31 against 29 minutes, on either side of the 30-minute limit.
  set_mtime(*killed, now_ - std::chrono::minutes(31));
  set_mtime(*live, now_ - std::chrono::minutes(29));

  sweep_stale_directories(env_);
  EXPECT_FALSE(fs::exists(fs::symlink_status(*killed)));
  EXPECT_TRUE(fs::exists(*live + "/Quendrix.app/Contents/Info.plist"));
  EXPECT_EQ(qx_test::read_file(tools / "calls").find("detach " + *live), std::string::npos);
  // The newline ends the match at the full path, so a longer path that begins the same does not
  // count.
  EXPECT_NE(qx_test::read_file(tools / "calls").find("detach " + *killed + "\n"), std::string::npos);
  // The sweep left this one attached, so the test has to detach it itself.
  pm::verified_dmg::detach_dmg(*live);
}

}  // namespace
}  // namespace libquendrix::updater
