// End-to-end runs of the generated bundle-swap script. /bin/bash runs the real
// script on a temporary machine whose launchd is the stateful stand-in
// tests/stand-ins/launchctl; the bundles' programs really serve their IPC
// sockets (tests/stand-ins/bundle-server). Each row installs an old bundle and
// starts its jobs, prepares the update directory as the installer does, runs
// the script to its end and checks what it leaves behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "src/platform/macos/layout.h"
#include "src/platform/macos/swap_script.h"
#include "src/platform/macos/test_bundle_machine.h"
#include "tests/support/support.h"

namespace libquendrix::platform::macos {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

using namespace test_support;

enum class Outcome { kCommitted, kRolledBack, kRollbackFailed };

struct Row {
  const char* name;
  const char* app;  // at most 15 bytes: pgrep -x matches the kernel's process name
  Service service = Service::kServes;
  Agent agent = Agent::kServes;
  Writer writer = Writer::kWrites;
  bool old_agent_running = true;
  bool window_open = false;             // an application window of the old bundle is open
  bool leftover_failed_update = false;  // "<bundle>.failed-update" left by an earlier run
  Outcome outcome = Outcome::kCommitted;
  std::vector<std::string> log;  // lines the script log holds, in this order
};

void PrintTo(const Row& r, std::ostream* os) { *os << r.name; }

// Regular files (contents) and links (targets) of a tree, by relative path.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(dir, ec))) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string rel = fs::relative(e.path(), dir).string();
    if (e.is_symlink())
      out[rel] = "link -> " + fs::read_symlink(e.path()).string();
    else if (e.is_regular_file())
      out[rel] = qx_test::read_file(e.path());
  }
  return out;
}

// Two snapshots hold the same paths with the same bytes; a difference names
// the paths instead of dumping their contents.
::testing::AssertionResult same_tree(const std::map<std::string, std::string>& got,
                                     const std::map<std::string, std::string>& want) {
  std::string diff;
  for (const auto& [path, bytes] : want) {
    const auto it = got.find(path);
    if (it == got.end())
      diff += "  missing " + path + "\n";
    else if (it->second != bytes)
      diff += "  differs " + path + "\n";
  }
  for (const auto& [path, bytes] : got)
    if (!want.count(path)) diff += "  extra " + path + "\n";
  if (diff.empty()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "trees differ:\n" << diff;
}

// The reply of the server listening on a UNIX socket ("NAME VERSION PID"), or ""
// The `lines` appear in `text`, each a whole line, in this order.
::testing::AssertionResult in_order(const std::string& text, const std::vector<std::string>& lines) {
  size_t at = 0;
  for (const auto& line : lines) {
    const size_t found = text.find(line + "\n", at);
    if (found == std::string::npos)
      return ::testing::AssertionFailure() << "missing (in order) \"" << line << "\" in:\n" << text;
    at = found + line.size();
  }
  return ::testing::AssertionSuccess();
}

// A temporary machine with an installed old bundle whose jobs run, and the
// update directory D that the installer prepares.
class SwapE2E : public ::testing::TestWithParam<Row> {
 protected:
  void SetUp() override {
    if (geteuid() != 0)
      GTEST_SKIP() << "the bundle-swap script runs as root (chown root, launchd jobs as root); run the test as root";
    tmp_ = std::make_unique<qx_test::TempDir>();
    app_ = GetParam().app;
    ASSERT_LE(app_.size(), 15u);
    machine_ = std::make_unique<BundleMachine>(tmp_->path(), app_);
    layout_ = machine_->layout();
  }

  void TearDown() override {
    if (window_wrapper_ > 0) kill(window_wrapper_, SIGKILL);
    machine_.reset();
  }

  fs::path root() const { return tmp_->path(); }
  fs::path bin() const { return machine_->bin(); }
  fs::path installed() const { return machine_->installed(); }
  fs::path backup() const { return installed().string() + ".bak"; }
  fs::path vacated() const { return installed().string() + ".failed-update"; }
  fs::path daemon_plist() const { return machine_->daemon_plist(); }
  fs::path agent_plist() const { return machine_->agent_plist(); }
  fs::path service_socket() const { return machine_->service_socket(); }
  fs::path agent_socket() const { return machine_->agent_socket(); }
  std::string calls() const { return machine_->calls(); }
  qx_test::ProcessOutput launchctl(const std::vector<std::string>& args) const { return machine_->launchctl(args); }
  std::optional<pid_t> job_pid(const std::string& target) const { return machine_->job_pid(target); }
  std::string definition(const char* resource, const std::string& tag) const {
    return machine_->definition(resource, tag);
  }
  void make_bundle(const fs::path& dir, const std::string& version, Service s, Agent a, Writer w) const {
    machine_->make_bundle(dir, version, s, a, w);
  }

  // An application window: the bundle's program without --server, under a
  // small parent that reaps it when the script kills it.
  void open_window() {
    const std::string exe = (installed() / "Contents/MacOS" / app_).string();
    window_wrapper_ = fork();
    ASSERT_GE(window_wrapper_, 0);
    if (window_wrapper_ == 0) {
      const int null = open("/dev/null", O_RDWR);
      dup2(null, 0);
      dup2(null, 1);
      dup2(null, 2);
      setpgid(0, 0);
      execl("/usr/bin/python3", "python3", "-c", "import subprocess, sys; sys.exit(subprocess.call(sys.argv[1:]))",
            exe.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    // Ready once bundle-server has taken the application's name (the shell
    // stage before it, and its forks, carry the name only for a moment).
    ASSERT_TRUE(eventually([&] {
      for (pid_t pid : processes_with({exe, "bundle-server"}))
        if (comm(pid) == app_ && !contains(cmdline(pid), "--server")) window_pid_ = pid;
      return window_pid_ > 0;
    }));
  }

  // The old installation: bundle 1.0, its definitions, its jobs running.
  void install_old(const Row& row) {
    make_bundle(installed(), "1.0", Service::kServes, Agent::kServes, Writer::kWrites);
    write(daemon_plist(), definition("daemon.plist", "1.0"));
    write(agent_plist(), definition("agent.plist", "1.0"));
    auto r = launchctl({"load", "-w", daemon_plist().string()});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(eventually([&] { return ask(service_socket()).rfind("service 1.0 ", 0) == 0; }))
        << qx_test::read_file(bin() / "launchd-state/jobs.json");
    old_daemon_ = job_pid("system/" + daemon_label(app_)).value_or(0);
    ASSERT_GT(old_daemon_, 0);
    if (row.old_agent_running) {
      r = launchctl({"load", "-w", "-S", "LoginWindow", agent_plist().string()});
      ASSERT_EQ(r.status, 0) << r.err;
      ASSERT_TRUE(eventually([&] { return ask(agent_socket()).rfind(app_ + " 1.0 ", 0) == 0; }));
      old_agent_ = parse_reply(ask(agent_socket()))->pid;
    }
    if (row.window_open) open_window();
    old_ = snapshot(installed());
  }

  // D as the installer leaves it: the verified new bundle, the definition
  // backups and the script.
  void prepare_update(const Row& row) {
    std::string tmpl = (root() / "tmp/.quendrixupdate-root-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    update_dir_ = tmpl;
    fs::permissions(update_dir_, fs::perms(0700));
    make_bundle(update_dir_ / (app_ + ".app"), "2.0", row.service, row.agent, row.writer);
    new_ = snapshot(update_dir_ / (app_ + ".app"));
    fs::copy_file(daemon_plist(), update_dir_ / "daemon_plist.bak");
    fs::copy_file(agent_plist(), update_dir_ / "agent_plist.bak");
    auto script = generate_swap_script(swap_script_params(app_, update_dir_.string(), {0}, layout_), layout_);
    ASSERT_TRUE(script.ok()) << script.error().chain();
    write(update_dir_ / "quendrix_update.sh", *script, fs::perms(0755));
    // Installed definitions that differ from the backups show whether a
    // rollback rewrites them from the backups.
    write(daemon_plist(), definition("daemon.plist", "edited after the backup"));
    write(agent_plist(), definition("agent.plist", "edited after the backup"));
  }

  std::unique_ptr<qx_test::TempDir> tmp_;
  std::unique_ptr<BundleMachine> machine_;
  std::string app_;
  Layout layout_;
  fs::path update_dir_;
  std::map<std::string, std::string> old_, new_;
  pid_t old_daemon_ = 0, old_agent_ = 0;
  pid_t window_wrapper_ = 0, window_pid_ = 0;
};

TEST_P(SwapE2E, Run) {
  const Row& row = GetParam();
  ASSERT_NO_FATAL_FAILURE(install_old(row));
  ASSERT_NO_FATAL_FAILURE(prepare_update(row));
  std::map<std::string, std::string> leftover;
  if (row.leftover_failed_update) {
    write(vacated() / "Contents/left-by-an-earlier-run", "earlier\n");
    leftover = snapshot(vacated());
  }
  const std::string daemon_backup = qx_test::read_file(update_dir_ / "daemon_plist.bak");
  const std::string agent_backup = qx_test::read_file(update_dir_ / "agent_plist.bak");

  const auto started = Clock::now();
  const auto run = qx_test::run_process(
      {"/usr/bin/timeout", "-k", "10", "300", "/bin/bash", (update_dir_ / "quendrix_update.sh").string()});
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  RecordProperty("script_seconds", std::to_string(int(seconds)));
  ASSERT_NE(run.status, 124) << "the script did not finish within 300 s";

  const bool committed = row.outcome == Outcome::kCommitted;
  const std::string log =
      committed ? qx_test::read_file(bin() / ("kept-" + update_dir_.filename().string() + ".log"))
                : qx_test::read_file(update_dir_ / "quendrix_root_update.log");
  SCOPED_TRACE("script log:\n" + log + "\ncalls:\n" + calls() + "\nstderr:\n" + run.err);
  EXPECT_EQ(run.status, committed ? 0 : 1);
  EXPECT_TRUE(in_order(log, row.log));

  // Bundles: nothing of the old one is lost, wherever it ends up.
  switch (row.outcome) {
    case Outcome::kCommitted:
      EXPECT_TRUE(same_tree(snapshot(installed()), new_));
      EXPECT_FALSE(fs::exists(fs::symlink_status(backup())));
      EXPECT_FALSE(fs::exists(update_dir_)) << "D is removed after a commit";
      EXPECT_FALSE(contains(log, "CRITICAL"));
      break;
    case Outcome::kRolledBack:
      EXPECT_TRUE(same_tree(snapshot(installed()), old_));
      EXPECT_FALSE(fs::exists(fs::symlink_status(backup())));
      EXPECT_FALSE(fs::exists(fs::symlink_status(vacated())));
      EXPECT_TRUE(fs::is_directory(update_dir_)) << "D stays for diagnosis";
      break;
    case Outcome::kRollbackFailed:
      EXPECT_TRUE(same_tree(snapshot(backup()), old_)) << "the old bundle is kept at .bak";
      EXPECT_TRUE(same_tree(snapshot(installed()), new_)) << "the new bundle could not be vacated";
      EXPECT_TRUE(same_tree(snapshot(vacated()), leftover)) << "the earlier leftover is untouched";
      break;
  }
  EXPECT_FALSE(fs::exists(update_dir_ / "staged.app"));

  // Definitions: the new ones after a commit, else the backups.
  if (committed) {
    EXPECT_EQ(qx_test::read_file(daemon_plist()), definition("daemon.plist", "2.0"));
    EXPECT_EQ(qx_test::read_file(agent_plist()), definition("agent.plist", "2.0"));
  } else {
    EXPECT_EQ(qx_test::read_file(daemon_plist()), daemon_backup);
    EXPECT_EQ(qx_test::read_file(agent_plist()), agent_backup);
  }
  EXPECT_EQ(fs::exists(layout_.failure_marker()), !committed);

  // Jobs: the installed bundle's daemon and session server run and serve; the
  // old generation is gone.
  const std::string running = row.outcome == Outcome::kRolledBack ? "1.0" : "2.0";
  const auto daemon = job_pid("system/" + daemon_label(app_));
  const auto service = parse_reply(ask(service_socket()));
  ASSERT_TRUE(daemon.has_value()) << "the daemon job is not running";
  ASSERT_TRUE(service.has_value()) << "nothing serves " << service_socket();
  EXPECT_EQ(service->version, running);
  // The job runs "/bin/sh -c <service>"; a shell that forks for its single
  // command leaves the service as the job's child.
  EXPECT_TRUE(service->pid == *daemon || parent(service->pid) == *daemon)
      << "the process serving the socket (" << service->pid << ") is not the daemon job's (" << *daemon << ")";
  EXPECT_TRUE(contains(cmdline(*daemon), (installed() / "Contents/MacOS/service").string())) << cmdline(*daemon);
  const auto agent = parse_reply(ask(agent_socket()));
  ASSERT_TRUE(agent.has_value()) << "nothing serves " << agent_socket();
  EXPECT_EQ(agent->name, app_);
  EXPECT_EQ(agent->version, running);
  EXPECT_EQ(job_pid("login/" + std::to_string(BundleMachine::kAsid) + "/" + agent_label(app_)), agent->pid)
      << "the session server runs as the login-window job";
  EXPECT_TRUE(contains(cmdline(agent->pid), (installed() / "Contents/MacOS" / app_).string() + " --server"));
  EXPECT_FALSE(alive(old_daemon_)) << "old daemon " << old_daemon_ << " still runs";
  if (old_agent_) {
    EXPECT_FALSE(alive(old_agent_)) << "old session server " << old_agent_ << " still runs";
  }

  // The login-window road: agents loaded with -S LoginWindow, the login domain
  // found through the asid booted out.
  const std::string c = calls();
  EXPECT_TRUE(contains(c, "launchctl bootout login/" + std::to_string(BundleMachine::kAsid) + "/" + agent_label(app_) + "\n"));
  EXPECT_TRUE(contains(c, "launchctl load -w -S LoginWindow " + agent_plist().string() + "\n"));
  // A window open before the update is closed, and reopened only after a commit.
  const std::string reopen = "launchctl asuser 0 open -a " + installed().string() + "\n";
  EXPECT_EQ(contains(c, reopen), committed && row.window_open);
  if (row.window_open) {
    EXPECT_FALSE(alive(window_pid_)) << "the window kept the old bundle in use";
  }
  // A failure before the swap leaves the bundle alone: nothing was staged.
  if (!row.old_agent_running) {
    EXPECT_FALSE(contains(c, "ditto ")) << "staged although the readiness check before shutdown failed";
  }

  if (row.writer == Writer::kHangs) {
    EXPECT_GE(seconds, 61.0) << "the writer gets 60 checks, one second between them";
    EXPECT_TRUE(processes_with({root().string(), "--write-plists"}).empty()) << "the hanging writer survived";
  }
}

const std::string kWritten = "[root-update] Plist definitions written by new binary";
const std::string kHealthy = "[root-update] Rollback daemon and agents verified healthy";
const std::string kWriterFailed = "[root-update] CRITICAL: new binary failed to write plists";

INSTANTIATE_TEST_SUITE_P(
    , SwapE2E,
    ::testing::Values(
        Row{.name = "Commits",
            .app = "QxE2eCommit",
            .log = {kWritten, "[root-update] Done!"}},
        Row{.name = "CommitReopensWindow",
            .app = "QxE2eWindow",
            .window_open = true,
            .log = {kWritten, "[root-update] Done!"}},
        Row{.name = "DaemonNeverOpensSocket",
            .app = "QxE2eNoSock",
            .service = Service::kNoSocket,
            .outcome = Outcome::kRolledBack,
            .log = {kWritten, "[root-update] CRITICAL: daemon failed readiness check, restoring", kHealthy}},
        Row{.name = "SlowDaemonKeepsRestarting",
            .app = "QxE2eFlap",
            .service = Service::kCrashes,
            .outcome = Outcome::kRolledBack,
            .log = {kWritten, "[root-update] CRITICAL: daemon failed readiness check, restoring", kHealthy}},
        Row{.name = "AgentNeverOpensSocket",
            .app = "QxE2eAgentNS",
            .agent = Agent::kNoSocket,
            .outcome = Outcome::kRolledBack,
            .log = {kWritten, "[root-update] CRITICAL: agent bootstrap failed, rolling back", kHealthy}},
        Row{.name = "WriterFails",
            .app = "QxE2eWriteErr",
            .writer = Writer::kFailsHalfway,
            .outcome = Outcome::kRolledBack,
            .log = {kWriterFailed, "Failed to write plists: agent.plist not found in embedded resources", kHealthy}},
        Row{.name = "SlowWriterHangs",
            .app = "QxE2eWriteHang",
            .writer = Writer::kHangs,
            .outcome = Outcome::kRolledBack,
            .log = {kWriterFailed, "writing launchd definitions", kHealthy}},
        Row{.name = "OldAgentNotRunning",
            .app = "QxE2eNoAgent",
            .old_agent_running = false,
            .outcome = Outcome::kRolledBack,
            .log = {"[root-update] old LaunchAgent readiness check failed before shutdown", kHealthy}},
        Row{.name = "LeftoverFailedUpdate",
            .app = "QxE2eLeftover",
            .writer = Writer::kFailsHalfway,
            .leftover_failed_update = true,
            .outcome = Outcome::kRollbackFailed,
            .log = {kWriterFailed, "[root-update] CRITICAL: could not vacate failed bundle safely",
                    "[root-update] CRITICAL: rollback restoration failed"}}),
    [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace libquendrix::platform::macos
