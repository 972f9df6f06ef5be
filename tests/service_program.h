// The whole-program test harness: a bundle tree with the real service binary in a
// temporary directory, the started program, and small helpers. Shared by the
// whole-program test files.
#pragma once

#include <fcntl.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fmt/format.h>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/support.h"

namespace qx_service_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qx_test::read_file;
using qx_test::write_file;

inline const fs::path kServiceBin = QX_SERVICE_BIN;
inline const fs::path kClientBin = QX_IPC_CLIENT_BIN;
// The modules the service loads on first use, which a bundle carries in
// Contents/PlugIns.
inline const fs::path kPlugins[] = {QX_HTTP_MODULE_BIN, QX_WEBRTC_MODULE_BIN};
// Generous: the machine may be busy with other builds; scaled where it is used.
inline constexpr auto kReadyTimeout = 60s;

inline bool is_root() { return ::geteuid() == 0; }

#define REQUIRE_ROOT()                                                                                        \
  do {                                                                                                        \
    if (!is_root())                                                                                           \
      GTEST_SKIP() << "needs root: the service admits only root or the console owner, and writes /Library"; \
  } while (0)

inline std::string unique_name() {
  static std::atomic<int> counter{0};
  return fmt::format("QxT{}x{}", ::getpid(), counter++);
}

inline std::string base64(std::string_view bytes) {
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminator
  return out;
}

inline std::string custom_client_text(std::string_view app_name) {
  return base64(fmt::format(R"({{"app-name":"{}"}})", app_name));
}

inline mode_t mode_of(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return mode_t(-1);
  return st.st_mode;
}

inline bool contains(const std::string& hay, std::string_view needle) { return hay.find(needle) != std::string::npos; }

// A started program; killed with SIGKILL and reaped when the guard goes, so a
// failing test leaves no service behind.
class Proc {
 public:
  Proc() = default;
  // Empty output paths start the program with standard input, output and error closed.
  Proc(const std::vector<std::string>& argv, const fs::path& exe, const std::vector<std::string>& env,
       const fs::path& out_file, const fs::path& err_file) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (out_file.empty()) {
      for (int fd = 0; fd <= 2; ++fd) posix_spawn_file_actions_addclose(&fa, fd);
    } else {
      posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
      posix_spawn_file_actions_addopen(&fa, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      posix_spawn_file_actions_addopen(&fa, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
    // Nothing else of the test process reaches the program, as under launchd.
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    std::vector<char*> a, e;
    for (auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    for (auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
    e.push_back(nullptr);
    if (posix_spawn(&pid_, exe.c_str(), &fa, nullptr, a.data(), e.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  Proc(Proc&& o) noexcept : pid_(std::exchange(o.pid_, -1)), status_(o.status_) {}
  Proc& operator=(Proc&& o) noexcept {
    kill_and_reap();
    pid_ = std::exchange(o.pid_, -1);
    status_ = o.status_;
    return *this;
  }
  ~Proc() { kill_and_reap(); }

  pid_t pid() const { return pid_; }
  bool started() const { return pid_ > 0; }

  // The exit status (128 + signal for a signalled end) once the process has
  // ended; nullopt while it still runs.
  std::optional<int> poll() {
    if (status_) return status_;
    if (pid_ <= 0) return std::nullopt;
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) != pid_) return std::nullopt;
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return status_;
  }
  // Waits up to `limit` times the test time factor.
  std::optional<int> wait_for(std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + qx_test::scaled(limit);
    while (!poll() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
    return poll();
  }
  void kill_and_reap() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      int st = 0;
      ::waitpid(pid_, &st, 0);
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// One installation: Name.app/Contents/{MacOS/service, PlugIns/*.so,
// Resources/custom_.txt}
// inside a temporary directory, and a home directory beside it.
class Bundle {
 public:
  // `custom` is the custom-client file's text; nullopt writes no file.
  explicit Bundle(std::optional<std::string> custom = std::nullopt, std::string name = unique_name())
      : name_(std::move(name)) {
    fs::create_directories(macos());
    fs::create_directories(resources());
    fs::create_directories(plugins());
    fs::create_directories(home());
    // A hard link is as good as a copy for the program and much cheaper.
    auto install = [](const fs::path& from, const fs::path& to) {
      std::error_code ec;
      fs::create_hard_link(from, to, ec);
      if (ec) fs::copy_file(from, to);
    };
    install(kServiceBin, service());
    for (const auto& plugin : kPlugins) install(plugin, plugins() / plugin.filename());
    write_file(resources() / "custom_.txt", custom ? *custom : custom_client_text(name_));
  }
  ~Bundle() {
    std::error_code ec;
    fs::remove_all(socket_dir(), ec);
  }
  Bundle(const Bundle&) = delete;
  Bundle& operator=(const Bundle&) = delete;

  const std::string& name() const { return name_; }
  fs::path root() const { return dir_.path(); }
  fs::path contents() const { return dir_.path() / "Quendrix.app/Contents"; }
  fs::path macos() const { return contents() / "MacOS"; }
  fs::path resources() const { return contents() / "Resources"; }
  fs::path plugins() const { return contents() / "PlugIns"; }
  fs::path service() const { return macos() / "service"; }
  fs::path home() const { return dir_.path() / "home"; }
  fs::path socket_dir() const { return "/tmp/" + name_ + "-service"; }
  fs::path socket() const { return socket_dir() / "ipc_service"; }
  fs::path pid_file() const { return socket_dir() / "ipc_service.pid"; }
  fs::path log_dir(const std::string& app) const { return home() / "Library/Logs" / app / "service"; }
  fs::path log_file() const { return log_dir(name_) / "service_rCURRENT.log"; }
  fs::path prefs() const { return home() / "Library/Preferences" / ("com.dravonk." + name_); }
  fs::path identity_file() const { return prefs() / (name_ + ".toml"); }
  fs::path settings_file() const { return prefs() / (name_ + "2.toml"); }

  // The client copied into the bundle under the application's name, which the
  // service admits on its protected channel.
  fs::path client() {
    fs::path p = macos() / name_;
    if (!fs::exists(p)) fs::copy_file(kClientBin, p);
    return p;
  }

  std::vector<std::string> env(std::vector<std::string> extra = {}) const {
    std::vector<std::string> e = {"HOME=" + home().string(), "PATH=/usr/bin:/bin"};
    e.insert(e.end(), extra.begin(), extra.end());
    return e;
  }

  // Starts the service with `args` after the program name (argv[0] is the path).
  Proc start(std::vector<std::string> args = {}, std::vector<std::string> extra_env = {}) {
    args.insert(args.begin(), service().string());
    return start_argv(args, extra_env);
  }
  Proc start_argv(const std::vector<std::string>& argv, std::vector<std::string> extra_env = {}) {
    ++runs_;
    return Proc(argv, service(), env(std::move(extra_env)), out_path(), err_path());
  }
  Proc start_without_standard_streams() {
    ++runs_;
    return Proc({service().string()}, service(), env(), {}, {});
  }
  fs::path out_path() const { return dir_.path() / fmt::format("out{}.txt", runs_); }
  fs::path err_path() const { return dir_.path() / fmt::format("err{}.txt", runs_); }

  // Waits until the service has bound its socket and recorded its pid.
  ::testing::AssertionResult wait_ready(Proc& p) const {
    auto end = std::chrono::steady_clock::now() + qx_test::scaled(kReadyTimeout);
    const std::string want = std::to_string(p.pid());
    while (std::chrono::steady_clock::now() < end) {
      if (auto st = p.poll())
        return ::testing::AssertionFailure() << "service ended with status " << *st << "; stderr: "
                                             << read_file(err_path());
      std::error_code ec;
      if (fs::is_socket(socket(), ec) && read_file(pid_file()) == want) return ::testing::AssertionSuccess();
      std::this_thread::sleep_for(10ms);
    }
    return ::testing::AssertionFailure() << "service did not become ready";
  }

  // Runs the test client against the service's socket.
  qx_test::ProcessOutput client_run(std::vector<std::string> args) {
    args.insert(args.begin(), {client().string(), socket().string()});
    return qx_test::run_process(args);
  }
  qx_test::ProcessOutput pull(const fs::path& identity_out, const fs::path& settings_out) {
    return client_run({"pull", identity_out.string(), settings_out.string()});
  }
  // A pull whose records land in the bundle's directory: whether the service serves.
  qx_test::ProcessOutput pull() { return pull(root() / "p1.toml", root() / "p2.toml"); }

 private:
  qx_test::TempDir dir_;
  std::string name_;
  int runs_ = 0;
};

}  // namespace qx_service_test
