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
#include <iostream>
#include <sstream>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "libs/pvk_common/config/config.h"
#include "src/platform/macos/install.h"
#include "src/platform/macos/layout.h"
#include "src/platform/macos/swap_script.h"
#include "src/platform/macos/test_bundle_machine.h"
#include "tests/support/support.h"

namespace libquendrix::platform::macos {
namespace {

// The whole script's bound in seconds, for timeout(1): 300 s on a quiet
// machine, scaled with the test time factor.
std::string script_bound_seconds() { return std::to_string((qx_test::scaled_ms(300'000) + 999) / 1000); }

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
  std::vector<std::string> log = {};  // lines the script log holds, in this order
  // Killed runs: the script dies (SIGKILL to its process group) before the
  // `kill_nth` program call whose "<name> <args>" contains `kill_at`; the
  // machine then loses power and boots. "@BAK@", "@D@", "@DAEMON_PLIST@" and
  // "@INSTALLED@" in the pattern stand for those paths.
  const char* kill_at = nullptr;
  int kill_nth = 1;
  const char* after_boot = nullptr;  // the version answering, or "" for no installation at all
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
  const std::string bound = script_bound_seconds();
  const auto run = qx_test::run_process(
      {"/usr/bin/timeout", "-k", "10", bound, "/bin/bash", (update_dir_ / "quendrix_update.sh").string()});
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  RecordProperty("script_seconds", std::to_string(int(seconds)));
  ASSERT_NE(run.status, 124) << "the script did not finish within " << bound << " s";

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

// The script killed at one step, as a power cut would, then the machine booted
// with launchd's state as it was left on disk, and the next service start's
// recovery run: afterwards the old or the new version is installed, enabled
// and answering, except in the one window the rows name (between the two
// renames no bundle is installed).
class SwapKill : public SwapE2E {
 protected:
  std::string expand(std::string pattern) const {
    pattern = replace_all(pattern, "@BAK@", backup().string());
    pattern = replace_all(pattern, "@D@", update_dir_.string());
    pattern = replace_all(pattern, "@DAEMON_PLIST@", daemon_plist().string());
    return replace_all(pattern, "@INSTALLED@", installed().string());
  }
  // The programs the script runs go through the kill-point wrapper.
  void wrap_programs() const {
    for (const char* tool : {"launchctl", "ditto", "rm"}) fs::rename(bin() / tool, bin() / ("real-" + std::string(tool)));
    for (const char* tool : {"launchctl", "ditto", "rm", "mv", "chown", "chmod"})
      fs::create_symlink(kStandIns / "killpoint", bin() / tool);
  }
  // "<start> <end> <line>" of the wrapped calls.
  struct Call {
    double start, end;
    std::string line;
  };
  std::vector<Call> calls_made() const {
    std::vector<Call> out;
    std::istringstream in(qx_test::read_file(bin() / "killpoint-calls"));
    for (Call c; in >> c.start >> c.end && std::getline(in, c.line);) {
      c.line.erase(0, 1);
      out.push_back(c);
    }
    return out;
  }
  static std::optional<Call> first_call(const std::vector<Call>& calls, const std::string& line_start) {
    for (const auto& c : calls)
      if (c.line.rfind(line_start, 0) == 0) return c;
    return std::nullopt;
  }
};

TEST_P(SwapKill, RecoversAfterAReboot) {
  const Row& row = GetParam();
  ASSERT_NO_FATAL_FAILURE(install_old(row));
  ASSERT_NO_FATAL_FAILURE(prepare_update(row));
  wrap_programs();
  const std::string pattern = expand(row.kill_at);
  write(bin() / "kill-at", pattern + "\n" + std::to_string(row.kill_nth) + "\n");
  const auto run = qx_test::run_process({"/usr/bin/timeout", "-k", "10", script_bound_seconds(), "/usr/bin/setsid", "-w", "/bin/bash",
                                         (update_dir_ / "quendrix_update.sh").string()});
  fs::remove(bin() / "kill-at");
  SCOPED_TRACE("calls:\n" + qx_test::read_file(bin() / "killpoint-calls"));
  const bool killed = fs::exists(bin() / "killed-at");
  if (std::string(row.after_boot) != "completed") {
    ASSERT_TRUE(killed) << "no call matched \"" << pattern << "\"; script status " << run.status << "\n" << run.err;
  }
  const bool marker = fs::exists(layout_.failure_marker());

  // Power cut and boot: launchd loads the installed definitions unless disabled.
  auto boot = launchctl({"boot", layout_.launch_daemons, layout_.launch_agents});
  ASSERT_EQ(boot.status, 0) << boot.err;
  // The next service start: with the failure marker there, the session
  // servers are loaded (and enabled) again; a finished swap's backup goes.
  pvk_common::config::set_app_name(app_);
  Layout l = layout_;
  l.tools.launchctl = (bin() / "launchctl").string();
  l.tools.plist_buddy = (kStandIns / "PlistBuddy").string();
  bool finished = false;
  {
    sys::ScopedSource<Layout> scope(layout_env(), [&](Layout& e) { e = l; });
    if (marker) reload_session_servers({0});
    finished = finish_interrupted_commit("2.0").ok();
  }
  pvk_common::config::set_app_name("Quendrix");
  EXPECT_TRUE(finished);

  const std::string want = row.after_boot;
  if (want.empty()) {
    // The window left: killed between the two renames, no bundle is installed
    // and nothing can start; the old bundle waits at ".bak" for a person.
    EXPECT_FALSE(fs::exists(fs::symlink_status(installed())));
    EXPECT_TRUE(same_tree(snapshot(backup()), old_));
    EXPECT_FALSE(eventually([&] { return !ask(service_socket()).empty(); }, 3s));
    return;
  }
  const std::string version = want == "completed" ? "2.0" : want;
  EXPECT_TRUE(eventually([&] { return served_version(service_socket()) == version; }, 20s))
      << "service: \"" << ask(service_socket()) << "\"";
  EXPECT_TRUE(eventually([&] { return served_version(agent_socket()) == version; }, 20s))
      << "session server: \"" << ask(agent_socket()) << "\"; marker " << marker;
  EXPECT_TRUE(same_tree(snapshot(installed()), version == "1.0" ? old_ : new_));
  EXPECT_FALSE(fs::exists(fs::symlink_status(backup()))) << "a backup would block every later update";
  const std::string state = qx_test::read_file(bin() / "launchd-state/jobs.json");
  const std::string disabled = state.substr(std::min(state.find("\"disabled\""), state.size()));
  EXPECT_FALSE(contains(disabled, "\"" + agent_label(app_) + "\"")) << "still disabled: " << disabled;
  EXPECT_FALSE(contains(disabled, "\"" + daemon_label(app_) + "\"")) << "still disabled: " << disabled;

  if (want == "completed") {
    // How long each window of a whole run lasts, from the wrapper's clock.
    const auto calls = calls_made();
    const auto bootout = first_call(calls, "launchctl bootout system/");
    const auto unload = first_call(calls, "launchctl unload -w -S LoginWindow");
    const auto aside = first_call(calls, "mv " + installed().string() + " ");
    const auto in_place = first_call(calls, "mv " + update_dir_.string() + "/staged.app ");
    const auto daemon_load = first_call(calls, "launchctl load -w " + daemon_plist().string());
    const auto agent_load = first_call(calls, "launchctl load -w -S LoginWindow");
    const auto commit = first_call(calls, "rm -rf " + backup().string());
    ASSERT_TRUE(bootout && unload && aside && in_place && daemon_load && agent_load && commit);
    const double no_bundle = in_place->end - aside->start;
    const double daemon_down = daemon_load->end - bootout->start;
    const double agent_disabled = agent_load->end - unload->start;
    const double backup_kept = commit->end - in_place->end;
    std::cout << "windows (s): no bundle installed " << no_bundle << ", daemon stopped " << daemon_down
              << ", session server disabled " << agent_disabled << ", backup present " << backup_kept << "\n";
    RecordProperty("no_bundle_ms", std::to_string(int(no_bundle * 1000)));
    RecordProperty("daemon_stopped_ms", std::to_string(int(daemon_down * 1000)));
    RecordProperty("agent_disabled_ms", std::to_string(int(agent_disabled * 1000)));
    RecordProperty("backup_present_ms", std::to_string(int(backup_kept * 1000)));
  }
}

INSTANTIATE_TEST_SUITE_P(
    , SwapKill,
    ::testing::Values(
        Row{.name = "WhileStaging", .app = "QxKillStage", .kill_at = "ditto ", .after_boot = "1.0"},
        Row{.name = "WhileHardening", .app = "QxKillHarden", .kill_at = "chmod 755", .kill_nth = 3,
            .after_boot = "1.0"},
        Row{.name = "DaemonStopped", .app = "QxKillDaemon", .kill_at = "launchctl unload -w -S LoginWindow",
            .after_boot = "1.0"},
        Row{.name = "AgentDisabled", .app = "QxKillAgent", .kill_at = "launchctl bootout user/0/", .after_boot = "1.0"},
        Row{.name = "BeforeTheRenames", .app = "QxKillRename1", .kill_at = "mv @INSTALLED@ ", .after_boot = "1.0"},
        Row{.name = "BetweenTheRenames", .app = "QxKillRename2", .kill_at = "mv @D@/staged.app ", .after_boot = ""},
        Row{.name = "WritingDefinitions", .app = "QxKillWriter", .kill_at = "mv @DAEMON_PLIST@.tmp",
            .after_boot = "2.0"},
        Row{.name = "LoadingTheDaemon", .app = "QxKillLoadD", .kill_at = "launchctl load -w @DAEMON_PLIST@",
            .after_boot = "2.0"},
        Row{.name = "LoadingTheAgent", .app = "QxKillLoadA", .kill_at = "launchctl load -w -S LoginWindow",
            .after_boot = "2.0"},
        Row{.name = "RemovingTheBackup", .app = "QxKillCommit", .kill_at = "rm -rf @BAK@", .after_boot = "2.0"},
        Row{.name = "Completed", .app = "QxKillNone", .kill_at = "no such call", .after_boot = "completed"}),
    [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

// A test program killed before its clean-up leaves no job of its machine
// running: each supervisor of the fake launchd stops its job and ends once the
// process named as the machine's owner has ended.
TEST(FakeLaunchd, JobsEndWithTheProgramThatOwnsTheMachine) {
  if (geteuid() != 0) GTEST_SKIP() << "launchd jobs run as root; run the test as root";
  qx_test::TempDir tmp;
  BundleMachine machine(tmp.path(), "QxOwned");
  // The owner: a child standing in for a test program that is killed.
  const pid_t owner = fork();
  ASSERT_GE(owner, 0);
  if (owner == 0) {
    pause();
    _exit(0);
  }
  write(machine.bin() / "owner", std::to_string(owner) + "\n");
  machine.make_bundle(machine.installed(), "1.0", Service::kServes, Agent::kServes, Writer::kWrites);
  write(machine.daemon_plist(), machine.definition("daemon.plist", "1.0"));
  const bool started = machine.start_jobs("1.0", false);
  const auto reply = parse_reply(ask(machine.service_socket()));
  const std::vector<std::string> supervisor = {(machine.bin() / "launchctl").string(), "__supervise"};
  const bool supervised = !processes_with(supervisor).empty();
  kill(owner, SIGKILL);
  waitpid(owner, nullptr, 0);
  ASSERT_TRUE(started) << qx_test::read_file(machine.bin() / "launchd-state/jobs.json");
  ASSERT_TRUE(reply);
  EXPECT_TRUE(supervised);
  EXPECT_TRUE(eventually([&] { return !alive(reply->pid) && processes_with(supervisor).empty(); }, 20s));
  EXPECT_EQ(ask(machine.service_socket()), "");
}

}  // namespace
}  // namespace libquendrix::platform::macos
