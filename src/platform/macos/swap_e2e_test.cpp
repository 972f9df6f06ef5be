// End-to-end runs of the generated bundle-swap script. /bin/bash runs the real
// script on a temporary machine whose launchd is the stateful stand-in
// tests/stand-ins/launchctl; the bundles' programs really serve their IPC
// sockets (tests/stand-ins/bundle-server). Each row installs an old bundle and
// starts its jobs, prepares the update directory as the installer does, runs
// the script to its end and checks what it leaves behind.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "src/platform/macos/layout.h"
#include "src/platform/macos/test_machine.h"
#include "src/platform/macos/resources.h"
#include "src/platform/macos/swap_script.h"
#include "tests/support/support.h"

namespace libquendrix::platform::macos {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const fs::path kStandIns = fs::path(QX_SOURCE_DIR) / "tests/stand-ins";
// The login window's audit session id on the fake launchd (not its default,
// so a script that guessed it would boot out the wrong domain).
constexpr int kAsid = 424242;

// What the programs of the new bundle do.
enum class Service { kServes, kNoSocket, kCrashes };  // the LaunchDaemon's program
enum class Agent { kServes, kNoSocket };              // the session server (--server)
enum class Writer { kWrites, kFailsHalfway, kHangs };  // `service --write-plists`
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

void write(const fs::path& p, const std::string& text, fs::perms mode = fs::perms(0644)) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
  fs::permissions(p, mode);
}

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

bool contains(const std::string& hay, const std::string& needle) { return hay.find(needle) != std::string::npos; }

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
// when nothing answers.
std::string ask(const fs::path& sock) {
  const std::string path = sock.string();
  sockaddr_un addr{};
  if (path.size() >= sizeof addr.sun_path) return "";
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  timeval tv{2, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string out;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
    char buf[256];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
  }
  close(fd);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

struct Reply {
  std::string name, version;
  pid_t pid = 0;
};
std::optional<Reply> parse_reply(const std::string& text) {
  std::istringstream in(text);
  Reply r;
  if (!(in >> r.name >> r.version >> r.pid)) return std::nullopt;
  return r;
}

// The process exists and is not a zombie.
bool alive(pid_t pid) {
  const std::string stat = qx_test::read_file("/proc/" + std::to_string(pid) + "/stat");
  const size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

pid_t parent(pid_t pid) {
  const std::string stat = qx_test::read_file("/proc/" + std::to_string(pid) + "/stat");
  const size_t paren = stat.rfind(')');
  if (paren == std::string::npos) return 0;
  std::istringstream in(stat.substr(paren + 2));
  char state = 0;
  pid_t ppid = 0;
  in >> state >> ppid;
  return ppid;
}

std::string cmdline(pid_t pid) {
  std::string s = qx_test::read_file("/proc/" + std::to_string(pid) + "/cmdline");
  std::replace(s.begin(), s.end(), '\0', ' ');
  return s;
}

std::string comm(pid_t pid) {
  std::string s = qx_test::read_file("/proc/" + std::to_string(pid) + "/comm");
  if (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// Live processes whose argument list contains every one of `needles`.
std::vector<pid_t> processes_with(const std::vector<std::string>& needles) {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    const pid_t pid = std::stoi(name);
    const std::string args = cmdline(pid);
    if (std::all_of(needles.begin(), needles.end(), [&](const std::string& n) { return contains(args, n); }) &&
        alive(pid))
      out.push_back(pid);
  }
  return out;
}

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

// A temporary machine under one root: the layout's directories, the tools the
// script finds first on its PATH (the fake launchd, ditto and an rm that keeps
// the script's log), an installed old bundle whose jobs run, and the update
// directory D that the installer prepares.
class SwapE2E : public ::testing::TestWithParam<Row> {
 protected:
  void SetUp() override {
    if (geteuid() != 0)
      GTEST_SKIP() << "the bundle-swap script runs as root (chown root, launchd jobs as root); run the test as root";
    // Jobs outlive the launchctl call that started them; orphans come to this
    // process, which reaps them in TearDown instead of leaving zombies behind.
    prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
    tmp_ = std::make_unique<qx_test::TempDir>();
    app_ = GetParam().app;
    ASSERT_LE(app_.size(), 15u);
    Layout l = test_support::temporary_layout(root());
    l.script_path_prefix = bin().string();
    fs::create_directories(bin());
    for (const char* tool : {"launchctl", "ditto", "rm"}) fs::create_symlink(kStandIns / tool, bin() / tool);
    write(bin() / "asid", std::to_string(kAsid) + "\n");
    layout_ = l;
  }

  void TearDown() override {
    if (!tmp_) return;
    launchctl({"reboot"});
    if (window_wrapper_ > 0) kill(window_wrapper_, SIGKILL);
    for (pid_t pid : processes_with({root().string()})) kill(pid, SIGKILL);
    const auto deadline = Clock::now() + 15s;
    while (Clock::now() < deadline) {
      int status = 0;
      const pid_t pid = waitpid(-1, &status, WNOHANG);
      if (pid > 0) continue;
      if (pid < 0 && errno == ECHILD) break;
      std::this_thread::sleep_for(20ms);
    }
    prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0);
  }

  fs::path root() const { return tmp_->path(); }
  fs::path bin() const { return root() / "bin"; }
  fs::path installed() const { return layout_.installed_bundle(app_); }
  fs::path backup() const { return installed().string() + ".bak"; }
  fs::path vacated() const { return installed().string() + ".failed-update"; }
  fs::path daemon_plist() const { return layout_.daemon_plist(app_); }
  fs::path agent_plist() const { return layout_.agent_plist(app_); }
  fs::path service_socket() const { return layout_.run_dir + "/" + app_ + "-service/ipc_service"; }
  fs::path agent_socket() const { return layout_.run_dir + "/" + app_ + "-0/ipc"; }
  std::string calls() const { return qx_test::read_file(bin() / "calls"); }

  qx_test::ProcessOutput launchctl(const std::vector<std::string>& args) const {
    std::vector<std::string> argv{(bin() / "launchctl").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return qx_test::run_process(argv);
  }

  // The pid of a running job, from the fake launchd's print.
  std::optional<pid_t> job_pid(const std::string& target) const {
    const auto r = launchctl({"print", target});
    if (r.status != 0 || !contains(r.out, "\tstate = running\n")) return std::nullopt;
    const size_t at = r.out.find("\tpid = ");
    if (at == std::string::npos) return std::nullopt;
    return pid_t(std::atoi(r.out.c_str() + at + 7));
  }

  // A launchd definition from the embedded template, for this machine's
  // layout and application, with `tag` in a trailing comment so that one set
  // of definitions can be told from another.
  std::string definition(const char* resource, const std::string& tag) const {
    std::string t(*embedded_resource(resource));
    std::string lower = app_;
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    t = replace_all(t, "/Applications/", layout_.applications + "/");
    t = replace_all(t, "quendrix", lower);
    t = replace_all(t, "Quendrix", app_);
    return t + "<!-- " + tag + " -->\n";
  }

  // Shell lines that replace `path` with `text` through a temporary file.
  static std::string write_lines(const fs::path& path, const std::string& text) {
    const std::string p = path.string();
    return "cat >\"" + p + ".tmp.$$\" <<'QX_DEFINITION'\n" + text + "QX_DEFINITION\n" + "chmod 644 \"" + p +
           ".tmp.$$\" && mv \"" + p + ".tmp.$$\" \"" + p + "\" || exit 1\n";
  }

  std::string server_command(const std::string& name, const std::string& options) const {
    return "exec /usr/bin/python3 \"$here/../Resources/bundle-server\" " + options + "--name " + name +
           " -- \"$0\" \"$@\"\n";
  }

  // Contents/MacOS/service: the LaunchDaemon's program, and with
  // --write-plists the writer of both definitions (tagged `version`).
  std::string service_program(const std::string& version, Service s, Writer w) const {
    std::string out = "#!/bin/sh\n# Fake service of a test bundle.\nhere=$(dirname \"$0\")\n";
    out += "if [ \"$1\" = --write-plists ]; then\n";
    switch (w) {
      case Writer::kWrites:
        out += write_lines(daemon_plist(), definition("daemon.plist", version));
        out += write_lines(agent_plist(), definition("agent.plist", version));
        out += "exit 0\n";
        break;
      case Writer::kFailsHalfway:  // the daemon's file already written stays
        out += write_lines(daemon_plist(), definition("daemon.plist", version));
        out += "echo 'Failed to write plists: agent.plist not found in embedded resources' >&2\nexit 1\n";
        break;
      case Writer::kHangs:  // deaf to TERM: only KILL ends it
        out += "echo 'writing launchd definitions'\ntrap '' TERM\nwhile :; do sleep 1; done\n";
        break;
    }
    out += "fi\n";
    const std::string sock = "--socket \"" + service_socket().string() + "\" ";
    switch (s) {
      case Service::kServes:
        return out + server_command("service", sock);
      case Service::kNoSocket:
        return out + server_command("service", "");
      case Service::kCrashes:  // up for 1.5 s, then status 1, again and again under KeepAlive
        return out + server_command("service", sock + "--exit-after 1.5 ");
    }
    return out;
  }

  // Contents/MacOS/<app>: the session server with --server, else an
  // application window.
  std::string app_program(Agent a) const {
    std::string out = "#!/bin/sh\n# Fake application of a test bundle.\nhere=$(dirname \"$0\")\n";
    out += "if [ \"$1\" = --server ]; then\n";
    out += server_command(app_, a == Agent::kServes
                                    ? "--socket \"" + layout_.run_dir + "/" + app_ + "-$(id -u)/ipc\" "
                                    : std::string());
    out += "fi\n" + server_command(app_, "");
    return out;
  }

  void make_bundle(const fs::path& dir, const std::string& version, Service s, Agent a, Writer w) const {
    write(dir / "Contents/Info.plist",
          "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
          "  <key>CFBundleIdentifier</key>\n  <string>com.dravonk.quendrix</string>\n"
          "  <key>CFBundleShortVersionString</key>\n  <string>" +
              version + "</string>\n</dict>\n</plist>\n");
    write(dir / "Contents/Resources/version", version + "\n");
    std::string payload;
    for (int i = 0; i < 4096; ++i) payload += char((i * 7 + version[0]) & 0xff);
    write(dir / "Contents/Resources/payload.bin", payload);
    fs::copy_file(kStandIns / "bundle-server", dir / "Contents/Resources/bundle-server");
    fs::permissions(dir / "Contents/Resources/bundle-server", fs::perms(0755));
    write(dir / "Contents/MacOS/service", service_program(version, s, w), fs::perms(0755));
    write(dir / "Contents/MacOS" / app_, app_program(a), fs::perms(0755));
    write(dir / "Contents/Frameworks/Core.framework/Versions/A/Core", "core " + version + "\n");
    fs::create_symlink("Versions/A/Core", dir / "Contents/Frameworks/Core.framework/Core");
  }

  // Polls `ok` every 50 ms for up to `limit`.
  template <typename F>
  static bool eventually(F ok, std::chrono::milliseconds limit = 10s) {
    const auto deadline = Clock::now() + limit;
    while (!ok()) {
      if (Clock::now() > deadline) return false;
      std::this_thread::sleep_for(50ms);
    }
    return true;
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
  EXPECT_EQ(job_pid("login/" + std::to_string(kAsid) + "/" + agent_label(app_)), agent->pid)
      << "the session server runs as the login-window job";
  EXPECT_TRUE(contains(cmdline(agent->pid), (installed() / "Contents/MacOS" / app_).string() + " --server"));
  EXPECT_FALSE(alive(old_daemon_)) << "old daemon " << old_daemon_ << " still runs";
  if (old_agent_) {
    EXPECT_FALSE(alive(old_agent_)) << "old session server " << old_agent_ << " still runs";
  }

  // The login-window road: agents loaded with -S LoginWindow, the login domain
  // found through the asid booted out.
  const std::string c = calls();
  EXPECT_TRUE(contains(c, "launchctl bootout login/" + std::to_string(kAsid) + "/" + agent_label(app_) + "\n"));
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
