// The service as a program, beside a bare C server that binds, accepts and
// echoes on a Unix socket (bare_unix_server.c):
//  - pull latency of an admitted client (p50, p99, max) while eight unprivileged
//    processes connect in a loop, against the same on an idle service;
//  - time from exec to the socket answering a pull, against exec to the bare
//    server echoing the same frame;
//  - resident memory while idle (VmRSS) of both;
//  - pull and push round trips on one connection, against an echo of the same
//    request frame by the bare server.
// The service admits only executables of its own bundle on its protected
// channel, so the program first builds a bundle tree in a temporary directory,
// copies itself into it under the application's name and runs from there.
#include <fcntl.h>
#include <signal.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "libs/pvk_common/config/config.h"
#include "src/ipc/message/data.h"
#include "tests/tools/blocking_client.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using libquendrix::ipc::Data;
using Clock = std::chrono::steady_clock;

constexpr const char* kBundleEnv = "QX_SERVICE_BENCH_BUNDLE";
constexpr const char* kAppEnv = "QX_SERVICE_BENCH_APP";

struct Setup {
  fs::path bundle;  // the temporary directory holding Name.app and home
  std::string app;
  fs::path service() const { return bundle / "Quendrix.app/Contents/MacOS/service"; }
  fs::path home() const { return bundle / "home"; }
  std::string socket() const { return "/tmp/" + app + "-service/ipc_service"; }
  std::string bare_socket() const { return "/tmp/" + app + "-bare/sock"; }
};

Setup& setup() {
  static Setup s;
  return s;
}

pid_t spawn(const fs::path& exe, std::vector<std::string> argv) {
  std::vector<std::string> env = {"HOME=" + setup().home().string(), "PATH=/usr/bin:/bin"};
  std::vector<char*> a, e;
  for (auto& s : argv) a.push_back(s.data());
  a.push_back(nullptr);
  for (auto& s : env) e.push_back(s.data());
  e.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  for (int fd = 0; fd <= 2; ++fd) posix_spawn_file_actions_addopen(&fa, fd, "/dev/null", O_RDWR, 0);
  pid_t pid = -1;
  if (posix_spawn(&pid, exe.c_str(), &fa, nullptr, a.data(), e.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

void kill_wait(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGKILL);
  int st = 0;
  ::waitpid(pid, &st, 0);
}

pid_t start_service() { return spawn(setup().service(), {setup().service().string()}); }
pid_t start_bare() { return spawn(QX_BARE_SERVER_BIN, {QX_BARE_SERVER_BIN, setup().bare_socket()}); }

// The request texts: a pull, and two settings versions to push in turn (each
// push then writes both files).
const std::string& pull_text() {
  static const std::string t = Data(Data::SyncConfig{}).to_json();
  return t;
}
const std::string& push_text(int n) {
  static const std::array<std::string, 2> t = [] {
    std::array<std::string, 2> out;
    for (int v = 0; v < 2; ++v) {
      pvk_common::config::Config c;
      c.id = "123456789";
      c.password = "bench-password";
      c.salt = fmt::format("salt{}", v);
      c.key_pair = {std::vector<uint8_t>(64, uint8_t(v + 1)), std::vector<uint8_t>(32, uint8_t(v + 2))};
      pvk_common::config::Config2 c2;
      c2.rendezvous_server = "127.0.0.1:21116";
      c2.serial = 3 + v;
      for (int k = 0; k < 20; ++k) c2.options[fmt::format("opt-{}", k)] = fmt::format("value-{}-{}", v, k);
      out[size_t(v)] = Data(Data::SyncConfig{std::make_pair(std::move(c), std::move(c2))}).to_json();
    }
    return out;
  }();
  return t[size_t(n & 1)];
}

// One request frame out, one frame back.
bool round_trip(qx_tools::Client& c, const std::string& request) {
  if (!c.send_text(request)) return false;
  auto answer = c.next_text();
  return answer && *answer && !(*answer)->empty();
}

// Connects as soon as the socket takes connections and makes one round trip;
// false when that did not happen within 30 s.
bool wait_answer(const std::string& path, const std::string& request, qx_tools::Client& c) {
  auto end = Clock::now() + std::chrono::seconds(30);
  while (Clock::now() < end) {
    if (c.open(path) && round_trip(c, request)) return true;
    c.close();
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  return false;
}

long vm_rss_kib(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}

void start_to_answer(benchmark::State& state, pid_t (*start)(), const std::string& path) {
  for (auto _ : state) {
    qx_tools::Client c;
    auto t0 = Clock::now();
    pid_t pid = start();
    bool ok = wait_answer(path, pull_text(), c);
    auto t1 = Clock::now();
    c.close();
    kill_wait(pid);
    if (!ok) {
      state.SkipWithError("no answer");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
}

void BM_ServiceExecToPullAnswer(benchmark::State& state) { start_to_answer(state, start_service, setup().socket()); }
BENCHMARK(BM_ServiceExecToPullAnswer)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_BareExecToEchoAnswer(benchmark::State& state) { start_to_answer(state, start_bare, setup().bare_socket()); }
BENCHMARK(BM_BareExecToEchoAnswer)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

void idle_rss(benchmark::State& state, pid_t (*start)(), const std::string& path) {
  for (auto _ : state) {
    qx_tools::Client c;
    pid_t pid = start();
    bool ok = wait_answer(path, pull_text(), c);
    c.close();
    // Let start-up work settle.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    long rss = vm_rss_kib(pid);
    kill_wait(pid);
    if (!ok || rss < 0) {
      state.SkipWithError("no answer or no VmRSS");
      break;
    }
    state.counters["VmRSS_KiB"] = double(rss);
  }
}

void BM_ServiceIdleRss(benchmark::State& state) { idle_rss(state, start_service, setup().socket()); }
BENCHMARK(BM_ServiceIdleRss)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_BareIdleRss(benchmark::State& state) { idle_rss(state, start_bare, setup().bare_socket()); }
BENCHMARK(BM_BareIdleRss)->Iterations(1)->Unit(benchmark::kMillisecond);

// A server kept running for the round-trip benchmarks.
struct Running {
  pid_t pid = -1;
  qx_tools::Client client;
  Running(pid_t (*start)(), const std::string& path) : pid(start()) {
    if (!wait_answer(path, pull_text(), client)) kill_wait(std::exchange(pid, -1));
  }
  ~Running() {
    client.close();
    kill_wait(pid);
  }
};

void round_trips(benchmark::State& state, pid_t (*start)(), const std::string& path, bool push) {
  Running server(start, path);
  if (server.pid < 0) {
    state.SkipWithError("server did not start");
    return;
  }
  int n = 0;
  for (auto _ : state) {
    if (!round_trip(server.client, push ? push_text(n++) : pull_text())) {
      state.SkipWithError("round trip failed");
      break;
    }
  }
  state.counters["request_bytes"] = double(push ? push_text(0).size() : pull_text().size());
}

void BM_ServicePullRoundTrip(benchmark::State& state) {
  round_trips(state, start_service, setup().socket(), false);
}
BENCHMARK(BM_ServicePullRoundTrip)->Unit(benchmark::kMicrosecond);

void BM_BareEchoOfPullRequest(benchmark::State& state) {
  round_trips(state, start_bare, setup().bare_socket(), false);
}
BENCHMARK(BM_BareEchoOfPullRequest)->Unit(benchmark::kMicrosecond);

void BM_ServicePushRoundTrip(benchmark::State& state) {
  round_trips(state, start_service, setup().socket(), true);
}
BENCHMARK(BM_ServicePushRoundTrip)->Unit(benchmark::kMicrosecond);

void BM_BareEchoOfPushRequest(benchmark::State& state) {
  round_trips(state, start_bare, setup().bare_socket(), true);
}
BENCHMARK(BM_BareEchoOfPushRequest)->Unit(benchmark::kMicrosecond);

// Unprivileged processes that connect to the service and close again in a loop,
// as any local user can; the service rejects each. Killed when the guard goes.
struct Flood {
  std::vector<pid_t> pids;
  explicit Flood(int count) {
    for (int i = 0; i < count; ++i) {
      pid_t pid = ::fork();
      if (pid == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(1);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", setup().socket().c_str());
        for (;;) {
          int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
          (void)::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
          ::close(fd);
        }
      }
      if (pid > 0) pids.push_back(pid);
    }
  }
  ~Flood() {
    for (pid_t pid : pids) kill_wait(pid);
  }
};

// Pull latency of an admitted client, on one held connection or on a fresh
// connection each time, with `flooders` rejected peers connecting meanwhile.
// Reports p50, p99 and max in microseconds; compare the flooded runs with the
// idle ones of the same kind.
void pull_latency(benchmark::State& state, bool fresh, int flooders) {
  Running server(start_service, setup().socket());
  if (server.pid < 0) {
    state.SkipWithError("server did not start");
    return;
  }
  Flood flood(flooders);
  std::this_thread::sleep_for(std::chrono::milliseconds(flooders ? 300 : 0));
  std::vector<double> us;
  for (auto _ : state) {
    auto t0 = Clock::now();
    bool ok;
    if (fresh) {
      qx_tools::Client c;
      ok = c.open(setup().socket()).ok() && round_trip(c, pull_text());
    } else {
      ok = round_trip(server.client, pull_text());
    }
    auto t1 = Clock::now();
    if (!ok) {
      state.SkipWithError("pull failed");
      break;
    }
    us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  state.counters["max_us"] = us.back();
}

void BM_ServicePullHeldIdle(benchmark::State& state) { pull_latency(state, false, 0); }
BENCHMARK(BM_ServicePullHeldIdle)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(2000);
void BM_ServicePullHeldFlooded(benchmark::State& state) { pull_latency(state, false, 8); }
BENCHMARK(BM_ServicePullHeldFlooded)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(2000);
void BM_ServicePullFreshIdle(benchmark::State& state) { pull_latency(state, true, 0); }
BENCHMARK(BM_ServicePullFreshIdle)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(300);
void BM_ServicePullFreshFlooded(benchmark::State& state) { pull_latency(state, true, 8); }
BENCHMARK(BM_ServicePullFreshFlooded)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(300);

std::string base64(std::string_view bytes) {
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);
  return out;
}

void link_or_copy(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::create_hard_link(from, to, ec);
  if (ec) fs::copy_file(from, to);
}

// Builds the bundle, runs this program from inside it with the same arguments
// and removes everything afterwards; returns the run's exit status.
int run_inside_bundle(char** argv) {
  if (sodium_init() < 0) return 1;
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/qxbench-XXXXXX";
  if (!::mkdtemp(tmpl.data())) return 1;
  Setup s{tmpl, fmt::format("QxB{}", ::getpid())};
  const fs::path macos = s.bundle / "Quendrix.app/Contents/MacOS";
  const fs::path resources = s.bundle / "Quendrix.app/Contents/Resources";
  fs::create_directories(macos);
  fs::create_directories(resources);
  fs::create_directories(s.home());
  fs::create_directories("/tmp/" + s.app + "-bare");
  link_or_copy(QX_SERVICE_BIN, s.service());
  const fs::path self = macos / s.app;
  link_or_copy(fs::read_symlink("/proc/self/exe"), self);
  std::ofstream(resources / "custom_.txt") << base64(fmt::format(R"({{"app-name":"{}"}})", s.app));

  ::setenv(kBundleEnv, s.bundle.c_str(), 1);
  ::setenv(kAppEnv, s.app.c_str(), 1);
  int status = 1;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execv(self.c_str(), argv);
    ::_exit(127);
  }
  if (pid > 0 && ::waitpid(pid, &status, 0) == pid)
    status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  std::error_code ec;
  fs::remove_all(s.bundle, ec);
  fs::remove_all("/tmp/" + s.app + "-service", ec);
  fs::remove_all("/tmp/" + s.app + "-bare", ec);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  if (::geteuid() != 0) {
    // The service admits only root or the console owner on its channel.
    std::fprintf(stderr, "service_bench: skipped, needs root\n");
    return 0;
  }
  const char* bundle = std::getenv(kBundleEnv);
  const char* app = std::getenv(kAppEnv);
  if (!bundle || !app) return run_inside_bundle(argv);
  setup() = Setup{bundle, app};
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
