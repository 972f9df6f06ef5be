// A temporary machine for whole-update tests (test code only): the layout's
// directories under one root, the tools the bundle-swap script finds first on
// its PATH (the stateful fake launchd, ditto and an rm that keeps the script's
// log), and fake application bundles whose programs really serve their IPC
// sockets (tests/stand-ins/bundle-server). Needs root, as the script does.
#pragma once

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
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "src/platform/macos/layout.h"
#include "tests/support/support.h"
#include "src/platform/macos/resources.h"
#include "src/platform/macos/test_machine.h"
#include "tests/support/support.h"

namespace libquendrix::platform::macos::test_support {

inline const std::filesystem::path kStandIns = std::filesystem::path(QX_SOURCE_DIR) / "tests/stand-ins";

inline void write(const std::filesystem::path& p, const std::string& text,
                  std::filesystem::perms mode = std::filesystem::perms(0644)) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
  std::filesystem::permissions(p, mode);
}

inline std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

inline bool contains(const std::string& hay, const std::string& needle) {
  return hay.find(needle) != std::string::npos;
}

// The reply of the server listening on a UNIX socket ("NAME VERSION PID"), or ""
// when nothing answers.
inline std::string ask(const std::filesystem::path& sock) {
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
inline std::optional<Reply> parse_reply(const std::string& text) {
  std::istringstream in(text);
  Reply r;
  if (!(in >> r.name >> r.version >> r.pid)) return std::nullopt;
  return r;
}

// The version of the bundle program serving the socket, or "".
inline std::string served_version(const std::filesystem::path& sock) {
  const auto r = parse_reply(ask(sock));
  return r ? r->version : std::string();
}

// The process exists and is not a zombie.
inline bool alive(pid_t pid) {
  const std::string stat = qx_test::read_file("/proc/" + std::to_string(pid) + "/stat");
  const size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

inline pid_t parent(pid_t pid) {
  const std::string stat = qx_test::read_file("/proc/" + std::to_string(pid) + "/stat");
  const size_t paren = stat.rfind(')');
  if (paren == std::string::npos) return 0;
  std::istringstream in(stat.substr(paren + 2));
  char state = 0;
  pid_t ppid = 0;
  in >> state >> ppid;
  return ppid;
}

inline std::string cmdline(pid_t pid) {
  std::string s = qx_test::read_file("/proc/" + std::to_string(pid) + "/cmdline");
  std::replace(s.begin(), s.end(), '\0', ' ');
  return s;
}

inline std::string comm(pid_t pid) {
  std::string s = qx_test::read_file("/proc/" + std::to_string(pid) + "/comm");
  if (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// Live processes whose argument list contains every one of `needles`.
inline std::vector<pid_t> processes_with(const std::vector<std::string>& needles) {
  std::vector<pid_t> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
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

// Polls `ok` every 50 ms for up to `limit` times the test time factor.
template <typename F>
bool eventually(F ok, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + qx_test::scaled(limit);
  while (!ok()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// What the programs of a fake bundle do.
enum class Service { kServes, kNoSocket, kCrashes };  // the LaunchDaemon's program
enum class Agent { kServes, kNoSocket };              // the session server (--server)
enum class Writer { kWrites, kFailsHalfway, kHangs };  // `service --write-plists`

class BundleMachine {
 public:
  // The login window's audit session id on the fake launchd (not its default,
  // so a script that guessed it would boot out the wrong domain).
  static constexpr int kAsid = 424242;

  // `app` is at most 15 bytes: pgrep -x matches the kernel's process name.
  BundleMachine(const std::filesystem::path& root, std::string app) : root_(root), app_(std::move(app)) {
    // Jobs outlive the launchctl call that started them; orphans come to this
    // process, which reaps them when the machine goes instead of leaving zombies.
    prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
    layout_ = temporary_layout(root_);
    layout_.script_path_prefix = bin().string();
    std::filesystem::create_directories(bin());
    for (const char* tool : {"launchctl", "ditto", "rm"}) std::filesystem::create_symlink(kStandIns / tool, bin() / tool);
    write(bin() / "asid", std::to_string(kAsid) + "\n");
    // Its jobs end with this process, even when it is killed before the clean-up.
    write(bin() / "owner", std::to_string(getpid()) + "\n");
  }
  BundleMachine(const BundleMachine&) = delete;
  BundleMachine& operator=(const BundleMachine&) = delete;

  ~BundleMachine() {
    launchctl({"reboot"});
    for (pid_t pid : processes_with({root_.string()})) kill(pid, SIGKILL);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      const pid_t pid = waitpid(-1, &status, WNOHANG);
      if (pid > 0) continue;
      if (pid < 0 && errno == ECHILD) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0);
  }

  Layout& layout() { return layout_; }
  const Layout& layout() const { return layout_; }
  const std::string& app() const { return app_; }
  std::filesystem::path root() const { return root_; }
  std::filesystem::path bin() const { return root_ / "bin"; }
  std::filesystem::path installed() const { return layout_.installed_bundle(app_); }
  std::filesystem::path daemon_plist() const { return layout_.daemon_plist(app_); }
  std::filesystem::path agent_plist() const { return layout_.agent_plist(app_); }
  std::filesystem::path service_socket() const { return layout_.run_dir + "/" + app_ + "-service/ipc_service"; }
  std::filesystem::path agent_socket() const { return layout_.run_dir + "/" + app_ + "-0/ipc"; }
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

  // A fake bundle at `dir`: Info.plist with `version`, a payload, the
  // Frameworks link, and the two programs.
  void make_bundle(const std::filesystem::path& dir, const std::string& version, Service s, Agent a,
                   Writer w) const {
    write(dir / "Contents/Info.plist",
          "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
          "  <key>CFBundleIdentifier</key>\n  <string>com.dravonk.quendrix</string>\n"
          "  <key>CFBundleShortVersionString</key>\n  <string>" +
              version + "</string>\n</dict>\n</plist>\n");
    write(dir / "Contents/Resources/version", version + "\n");
    std::string payload;
    for (int i = 0; i < 4096; ++i) payload += char((i * 7 + version[0]) & 0xff);
    write(dir / "Contents/Resources/payload.bin", payload);
    std::filesystem::copy_file(kStandIns / "bundle-server", dir / "Contents/Resources/bundle-server");
    std::filesystem::permissions(dir / "Contents/Resources/bundle-server", std::filesystem::perms(0755));
    write(dir / "Contents/MacOS/service", service_program(version, s, w), std::filesystem::perms(0755));
    write(dir / "Contents/MacOS" / app_, app_program(a), std::filesystem::perms(0755));
    write(dir / "Contents/Frameworks/Core.framework/Versions/A/Core", "core " + version + "\n");
    std::filesystem::create_symlink("Versions/A/Core", dir / "Contents/Frameworks/Core.framework/Core");
  }

  // Loads the installed definitions: the daemon, then (unless told not to) the
  // session server as the login-window job; each answers on its socket with
  // `version` before this returns true.
  bool start_jobs(const std::string& version, bool with_agent = true) const {
    if (launchctl({"load", "-w", daemon_plist().string()}).status != 0) return false;
    if (!eventually([&] { return ask(service_socket()).rfind("service " + version + " ", 0) == 0; })) return false;
    if (!with_agent) return true;
    if (launchctl({"load", "-w", "-S", "LoginWindow", agent_plist().string()}).status != 0) return false;
    return eventually([&] { return ask(agent_socket()).rfind(app_ + " " + version + " ", 0) == 0; });
  }

 private:
  // Shell lines that replace `path` with `text` through a temporary file.
  static std::string write_lines(const std::filesystem::path& path, const std::string& text) {
    const std::string p = path.string();
    return "cat >\"" + p + ".tmp.$$\" <<'QX_DEFINITION'\n" + text + "QX_DEFINITION\n" + "chmod 644 \"" + p +
           ".tmp.$$\" && mv \"" + p + ".tmp.$$\" \"" + p + "\" || exit 1\n";
  }

  static std::string server_command(const std::string& name, const std::string& options) {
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

  std::filesystem::path root_;
  std::string app_;
  Layout layout_;
};

}  // namespace libquendrix::platform::macos::test_support
