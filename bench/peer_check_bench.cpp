// The cost of the service's peer check, as an admitted client sees it, on an
// idle machine and with what other users run beside it, in one run:
//  - idle;
//  - with 2,000 extra sleeping processes;
//  - with 25 unprivileged processes holding 500,000 descriptors between them.
// And what the per-request check leaves open on Linux: a process that writes a
// request and at once execs an admitted program may have its request checked
// against the program it became. Measured as the share of answered requests
// over many trials, on an idle machine and with every core kept busy.
// In each case the admitted client (the test client copied into the bundle
// under the application's name) pulls 300 times on one held connection and 300
// times on fresh connections, while a second admitted client pulls on a fresh
// connection after another, so that admissions go on all the time. Reported: p50, p99 and max in microseconds of
// both kinds. The bare operation of the same run is a fresh connection to a
// bare C server that accepts and echoes the same request frame
// (bare_unix_server.c), measured from this program.
#include <fcntl.h>
#include <signal.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "src/ipc/message/data.h"
#include "tests/support/support.h"
#include "tests/tools/blocking_client.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using libquendrix::ipc::Data;

constexpr int kPulls = 300;

// A started program, killed and reaped when the guard goes.
struct Child {
  pid_t pid = -1;
  Child() = default;
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& env, const fs::path& out) {
    std::vector<char*> a, e;
    for (auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    for (auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
    e.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.empty() ? "/dev/null" : out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawn(&pid, argv[0].c_str(), &fa, nullptr, a.data(), e.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  Child(Child&& o) noexcept : pid(std::exchange(o.pid, -1)) {}
  Child& operator=(Child&& o) noexcept {
    stop();
    pid = std::exchange(o.pid, -1);
    return *this;
  }
  // The exit status, waiting for the end.
  int wait() {
    int st = 0;
    if (pid <= 0 || ::waitpid(std::exchange(pid, -1), &st, 0) < 0) return -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }
  void stop() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(std::exchange(pid, -1), nullptr, 0);
    }
  }
  ~Child() { stop(); }
};

// The bundle with the service and the client beside it, the service running,
// and the bare server; removed when the program ends.
struct Bed {
  fs::path dir;
  std::string app = fmt::format("QxPc{}", ::getpid());
  fs::path macos() const { return dir / "Quendrix.app/Contents/MacOS"; }
  fs::path client() const { return macos() / app; }
  std::string socket() const { return "/tmp/" + app + "-service/ipc_service"; }
  std::string bare_socket() const { return (dir / "bare").string(); }
  std::vector<std::string> env() const { return {"HOME=" + (dir / "home").string(), "PATH=/usr/bin:/bin"}; }
  Child service, bare;
  bool ready = false;

  Bed() {
    std::string tmpl = "/tmp/qxpeerbench-XXXXXX";
    if (!::mkdtemp(tmpl.data()) || sodium_init() < 0) return;
    dir = tmpl;
    fs::create_directories(macos());
    fs::create_directories(dir / "Quendrix.app/Contents/Resources");
    fs::create_directories(dir / "home");
    // QX_SERVICE_BENCH_SERVICE names another build of the service to measure
    // instead of this tree's (an earlier build, to compare against).
    const char* other = std::getenv("QX_SERVICE_BENCH_SERVICE");
    fs::copy_file(other && *other ? other : QX_SERVICE_BIN, macos() / "service");
    fs::create_directories(dir / "Quendrix.app/Contents/PlugIns");
    for (const fs::path plugin : {QX_HTTP_MODULE_BIN, QX_WEBRTC_MODULE_BIN})
      fs::copy_file(plugin, dir / "Quendrix.app/Contents/PlugIns" / plugin.filename());
    fs::copy_file(QX_IPC_CLIENT_BIN, client());
    const std::string custom = fmt::format(R"({{"app-name":"{}"}})", app);
    std::string b64(sodium_base64_encoded_len(custom.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(b64.data(), b64.size(), reinterpret_cast<const unsigned char*>(custom.data()), custom.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    b64.resize(b64.size() - 1);
    std::ofstream(dir / "Quendrix.app/Contents/Resources/custom_.txt") << b64;
    service = Child({(macos() / "service").string()}, env(), {});
    bare = Child({QX_BARE_SERVER_BIN, bare_socket()}, env(), {});
    // Ready once a pull through the client is answered.
    for (auto end = Clock::now() + std::chrono::seconds(60); Clock::now() < end && !ready;) {
      Child probe({client().string(), socket(), "pull", (dir / "p1").string(), (dir / "p2").string()}, env(), {});
      ready = probe.wait() == 0;
      if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~Bed() {
    service = Child();
    bare = Child();
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
    fs::remove_all("/tmp/" + app + "-service", ec);
  }
};

Bed& bed() {
  static Bed b;
  return b;
}

// What other users run beside the service: sleeping processes, or processes
// holding many descriptors. Unprivileged, as a user of this run's own (another
// run's processes never count against its limits); killed when the guard goes.
struct Crowd {
  std::vector<pid_t> pids;
  Crowd(int processes, int descriptors_each) {
    for (int i = 0; i < processes; ++i) {
      int ready[2];
      if (::pipe2(ready, O_CLOEXEC) != 0) break;
      pid_t pid = ::fork();
      if (pid == 0) {
        ::close(ready[0]);
        if (descriptors_each > 0) {
          rlimit lim{rlim_t(descriptors_each + 64), rlim_t(descriptors_each + 64)};
          if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) ::_exit(1);
        }
        if (!qx_test::become_own_unprivileged_user()) ::_exit(1);
        for (int n = 0; n < descriptors_each; ++n)
          if (::dup(ready[1]) < 0) ::_exit(1);
        ::close(ready[1]);  // tells the parent the descriptors are in place
        for (;;) ::pause();
      }
      ::close(ready[1]);
      char c;
      (void)!::read(ready[0], &c, 1);
      ::close(ready[0]);
      if (pid > 0) pids.push_back(pid);
    }
  }
  ~Crowd() {
    for (pid_t pid : pids) ::kill(pid, SIGKILL);
    for (pid_t pid : pids) ::waitpid(pid, nullptr, 0);
  }
};

// "held P50 P99 MAX\nfresh P50 P99 MAX\n" from the client's latency command.
bool client_latency(benchmark::State& state) {
  Bed& b = bed();
  const fs::path out = b.dir / "latency.out";
  // Another admitted client: a pull on a fresh connection after another.
  Child others({b.client().string(), b.socket(), "pull-loop"}, b.env(), {});
  Child measure({b.client().string(), b.socket(), "latency", std::to_string(kPulls)}, b.env(), out);
  if (measure.wait() != 0) return false;
  std::ifstream in(out);
  std::string kind;
  double v[6] = {};
  if (!(in >> kind >> v[0] >> v[1] >> v[2] >> kind >> v[3] >> v[4] >> v[5])) return false;
  const char* names[] = {"held_p50_us", "held_p99_us", "held_max_us", "fresh_p50_us", "fresh_p99_us", "fresh_max_us"};
  for (int i = 0; i < 6; ++i) state.counters[names[i]] = v[i];
  return true;
}

void run_case(benchmark::State& state, int processes, int descriptors_each) {
  if (!bed().ready) {
    state.SkipWithError("the service did not answer");
    return;
  }
  if (qx_test::own_unprivileged_uid() == 0) {
    state.SkipWithError("no free user id for the other users' processes");
    return;
  }
  Crowd crowd(processes, descriptors_each);
  if (int(crowd.pids.size()) != processes) {
    state.SkipWithError("could not start the other users' processes");
    return;
  }
  for (auto _ : state) {
    if (!client_latency(state)) {
      state.SkipWithError("the admitted client failed");
      break;
    }
  }
  state.counters["processes"] = processes;
  state.counters["descriptors"] = double(processes) * descriptors_each;
}

void BM_PullIdle(benchmark::State& state) { run_case(state, 0, 0); }
BENCHMARK(BM_PullIdle)->Iterations(1)->Unit(benchmark::kMillisecond);
void BM_PullWith2000SleepingProcesses(benchmark::State& state) { run_case(state, 2000, 0); }
BENCHMARK(BM_PullWith2000SleepingProcesses)->Iterations(1)->Unit(benchmark::kMillisecond);
void BM_PullWith500000HeldDescriptors(benchmark::State& state) { run_case(state, 25, 20000); }
BENCHMARK(BM_PullWith500000HeldDescriptors)->Iterations(1)->Unit(benchmark::kMillisecond);

// The bare operation: a fresh connection to a server that accepts and echoes,
// one request frame out and back.
void BM_BareFreshConnectionEcho(benchmark::State& state) {
  if (!bed().ready) {
    state.SkipWithError("the bare server did not start");
    return;
  }
  const std::string request = Data(Data::SyncConfig{}).to_json();
  std::vector<double> us;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    qx_tools::Client c;
    bool ok = c.open(bed().bare_socket()).ok() && c.send_text(request).ok();
    auto answer = ok ? c.next_text() : pvk_common::Result<std::optional<std::string>>(pvk_common::Error("no"));
    if (!answer || !*answer) {
      state.SkipWithError("no echo");
      break;
    }
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  state.counters["fresh_p50_us"] = us[us.size() / 2];
  state.counters["fresh_p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  state.counters["fresh_max_us"] = us.back();
}
BENCHMARK(BM_BareFreshConnectionEcho)->Iterations(kPulls)->Unit(benchmark::kMicrosecond);

// One trial of the exec race: an admitted sibling hands its connection over; a
// forked process writes a pull on it and execs the sibling (idle) at once; its
// own forked child, which kept a copy, reads. True when the pull was answered.
bool exec_race_trial(int listener) {
  Bed& b = bed();
  const fs::path hand = b.dir / "hand";
  Child sibling({b.client().string(), b.socket(), "hand-over", hand.string(), "0"}, b.env(), {});
  int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (c < 0) return false;
  auto received = qx_tools::receive_descriptor(c);
  ::close(c);
  if (!received) return false;
  const int conn = *received;
  sibling.wait();

  int result[2];
  if (::pipe2(result, O_CLOEXEC) != 0) return false;
  const std::string pull = Data(Data::SyncConfig{}).to_json();
  const std::string frame = std::string(1, char(pull.size() << 2)) + pull;  // one-byte header: short frames
  const std::string exe = b.client().string(), sock = b.socket();
  pid_t writer = ::fork();
  if (writer == 0) {
    if (::fork() == 0) {
      timeval tv{5, 0};
      ::setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      char buf[4096];
      const char answered = ::read(conn, buf, sizeof buf) > 0 ? 'a' : 'r';
      (void)!::write(result[1], &answered, 1);
      ::_exit(0);
    }
    if (::write(conn, frame.data(), frame.size()) != ssize_t(frame.size())) ::_exit(1);
    ::execl(exe.c_str(), exe.c_str(), sock.c_str(), "idle", "100", nullptr);
    ::_exit(1);
  }
  ::close(conn);
  ::close(result[1]);
  char r = 'r';
  (void)!::read(result[0], &r, 1);
  ::close(result[0]);
  ::waitpid(writer, nullptr, 0);
  return r == 'a';
}

void exec_race(benchmark::State& state, bool busy) {
  if (!bed().ready) {
    state.SkipWithError("the service did not answer");
    return;
  }
  const fs::path hand = bed().dir / "hand";
  fs::remove(hand);
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", hand.c_str());
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 8) != 0) {
    state.SkipWithError("no hand-over socket");
    ::close(listener);
    return;
  }
  // Busy processes, one per core, as other users' work.
  std::vector<Child> hogs;
  if (busy) {
    for (long i = 0; i < ::sysconf(_SC_NPROCESSORS_ONLN); ++i)
      hogs.emplace_back(std::vector<std::string>{"/bin/sh", "-c", "while :; do :; done"}, bed().env(), fs::path());
  }
  int trials = 0, answered = 0;
  for (auto _ : state) {
    ++trials;
    answered += exec_race_trial(listener);
  }
  ::close(listener);
  state.counters["trials"] = trials;
  state.counters["answered"] = answered;
  state.counters["answered_share"] = trials ? double(answered) / trials : 0;
}

void BM_ExecAfterWriteRaceIdle(benchmark::State& state) { exec_race(state, false); }
BENCHMARK(BM_ExecAfterWriteRaceIdle)->Iterations(200)->Unit(benchmark::kMillisecond);
void BM_ExecAfterWriteRaceBusy(benchmark::State& state) { exec_race(state, true); }
BENCHMARK(BM_ExecAfterWriteRaceBusy)->Iterations(200)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (::geteuid() != 0) {
    // The service admits only root or the console owner on its channel.
    std::fprintf(stderr, "peer_check_bench: skipped, needs root\n");
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
