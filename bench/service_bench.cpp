// The service as a program, beside a bare C server that binds, accepts and
// echoes on a Unix socket (bare_unix_server.c); each service row has its bare
// row in the same run, so the results read as ratios:
//  - pull latency of an admitted client (p50, p99, max) while eight unprivileged
//    processes connect in a loop, against the same on an idle service;
//  - time from exec to the socket answering a pull, against exec to the bare
//    server echoing the same frame, with the server's CPU time until then (all
//    threads, and its first thread alone) and the time until the connection
//    that was answered could be made (the socket listening); and the same as
//    ratios from one run, blocks of starts of the two alternating (the row to
//    read when the machine's load changes);
//  - memory while idle: resident (VmRSS), the process's own (Private_Clean and
//    Private_Dirty, and their sum) and its proportional share (Pss), with the
//    shared libraries mapped and threads, of both (and of the bare pull
//    server below);
//  - pull round trips on one connection, against an echo of the same request
//    frame by the bare server, with the server's CPU time per request;
//  - the same as ratios from one run, also against the bare answer to a pull
//    in the service's shape (bare_pull_server.cpp: a worker thread reads and
//    parses both configuration files for every pull, the polling thread writes
//    the answer), windows of pulls alternating;
//  - pull throughput and p99 latency with 1, 16 and 256 clients at once, each
//    on its own connection, against the bare server echoing for as many, with
//    the CPU time per pull of the server and of its first thread (the
//    service's IPC thread; all of the bare server);
//  - the same at once as ratios to the bare server: both run side by side and
//    their windows alternate, each service window set against the bare ones
//    around it (the row to read when the machine's load changes);
//  - pushes of settings with 10 and 1,000 options, against the bare server
//    storing each request frame durably in two files (as a push stores the two
//    records) before echoing it, with the server's CPU time per push; and
//    against the same store in the service's shape (both files read first, the
//    store made on a second thread), which shows what that shape costs by
//    itself; and the three at once as ratios from one run, their windows of
//    pushes alternating (the row to read when the machine's load changes).
// QX_SERVICE_BENCH_SERVICE names another build of the service to measure
// instead of this tree's (an earlier build, to compare against); the modules
// beside it, where there are, come with it.
// Run with --benchmark_repetitions and --benchmark_enable_random_interleaving
// on a machine as quiet as can be had; compare medians.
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
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "libs/pvk_common/config/config.h"
#include "src/ipc/message/data.h"
#include "tests/support/support.h"
#include "tests/tools/blocking_client.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using libquendrix::ipc::Data;
using Clock = std::chrono::steady_clock;

constexpr const char* kBundleEnv = "QX_SERVICE_BENCH_BUNDLE";
constexpr const char* kAppEnv = "QX_SERVICE_BENCH_APP";
constexpr const char* kServiceEnv = "QX_SERVICE_BENCH_SERVICE";

struct Setup {
  fs::path bundle;  // the temporary directory holding Name.app and home
  std::string app;
  fs::path service() const { return bundle / "Quendrix.app/Contents/MacOS/service"; }
  fs::path home() const { return bundle / "home"; }
  std::string socket() const { return "/tmp/" + app + "-service/ipc_service"; }
  std::string bare_socket() const { return "/tmp/" + app + "-bare/sock"; }
  std::string shaped_socket() const { return "/tmp/" + app + "-bare/shaped"; }
  std::string pull_socket() const { return "/tmp/" + app + "-bare/pull"; }
  // The service's configuration files: HOME/Library/Preferences/ORG.APP/APP.toml
  // (identity) and APP2.toml (settings).
  fs::path preferences() const { return home() / "Library/Preferences" / ("com.dravonk." + app); }
  fs::path identity_file() const { return preferences() / (app + ".toml"); }
  fs::path settings_file() const { return preferences() / (app + "2.toml"); }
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
// The bare server storing every request durably in `dir` (under the bundle)
// before echoing it, with the store's MODE when given.
pid_t start_bare_store(const std::string& socket, const char* dir, std::optional<std::string> mode) {
  const fs::path d = setup().bundle / dir;
  fs::create_directories(d);
  std::vector<std::string> argv = {QX_BARE_SERVER_BIN, socket, d.string()};
  if (mode) argv.push_back(*mode);
  return spawn(QX_BARE_SERVER_BIN, std::move(argv));
}
pid_t start_bare_storing() { return start_bare_store(setup().bare_socket(), "bare-store", std::nullopt); }
// The same in the service's shape (its own socket and files): both files read
// first, the store on a second thread while the socket thread waits for it.
pid_t start_bare_storing_shaped() { return start_bare_store(setup().shaped_socket(), "bare-store-shaped", "rw"); }
// The bare answer to a pull in the service's shape, reading the files the
// service reads (its identity and settings files under the bundle's HOME).
pid_t start_bare_pull() {
  return spawn(QX_BARE_PULL_SERVER_BIN, {QX_BARE_PULL_SERVER_BIN, setup().pull_socket(), setup().identity_file().string(),
                                         setup().settings_file().string()});
}

// CPU time (user and system, every thread) the process has used so far; with
// `main_thread_only`, that of its first thread alone (the service's IPC thread).
double cpu_seconds(pid_t pid, bool main_thread_only = false) {
  std::ifstream in(main_thread_only ? fmt::format("/proc/{}/task/{}/stat", pid, pid) : fmt::format("/proc/{}/stat", pid));
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 2));
  std::string f;
  unsigned long utime = 0, stime = 0;
  // After the name: state is field 3, utime 14 and stime 15.
  for (int k = 3; k <= 15 && fields >> f; ++k) {
    if (k == 14) utime = std::stoul(f);
    if (k == 15) stime = std::stoul(f);
  }
  return double(utime + stime) / double(::sysconf(_SC_CLK_TCK));
}

// The request texts: a pull, and two settings versions to push in turn (each
// push then writes both files).
const std::string& pull_text() {
  static const std::string t = Data(Data::SyncConfig{}).to_json();
  return t;
}
std::array<std::string, 2> push_texts(int options) {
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
    for (int k = 0; k < options; ++k) c2.options[fmt::format("opt-{}", k)] = fmt::format("value-{}-{}", v, k);
    out[size_t(v)] = Data(Data::SyncConfig{std::make_pair(std::move(c), std::move(c2))}).to_json();
  }
  return out;
}
// The n-th push of a run with `options` options: the two versions in turn, so
// every push changes both records.
const std::string& push_text(int n, int options = 20) {
  static std::mutex mu;
  static std::map<int, std::array<std::string, 2>> texts;
  std::lock_guard lock(mu);
  auto it = texts.find(options);
  if (it == texts.end()) it = texts.emplace(options, push_texts(options)).first;
  return it->second[size_t(n & 1)];
}

// One request frame out, one frame back.
bool round_trip(qx_tools::Client& c, const std::string& request) {
  if (!c.send_text(request)) return false;
  auto answer = c.next_text();
  return answer && *answer && !(*answer)->empty();
}

// Connects as soon as the socket takes connections and makes one round trip;
// false when that did not happen within 30 s. `connected`, where given, is set
// to when the connection that was answered was made.
bool wait_answer(const std::string& path, const std::string& request, qx_tools::Client& c,
                 Clock::time_point* connected = nullptr) {
  auto end = Clock::now() + std::chrono::seconds(30);
  while (Clock::now() < end) {
    if (c.open(path)) {
      if (connected) *connected = Clock::now();
      if (round_trip(c, request)) return true;
    }
    c.close();
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  return false;
}

// Distinct shared libraries mapped into the process.
size_t mapped_libraries(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/maps", pid));
  std::set<std::string> libs;
  std::string line;
  while (std::getline(in, line)) {
    auto slash = line.find('/');
    if (slash == std::string::npos) continue;
    std::string path = line.substr(slash);
    if (path.find(".so") != std::string::npos) libs.insert(path);
  }
  return libs.size();
}

// The "Name:   value kB" fields of a /proc file, by name.
std::map<std::string, long> kib_fields(const std::string& file) {
  std::ifstream in(file);
  std::map<std::string, long> out;
  std::string line;
  while (std::getline(in, line)) {
    auto colon = line.find(':');
    if (colon != std::string::npos && line.ends_with(" kB"))
      out[line.substr(0, colon)] = std::strtol(line.c_str() + colon + 1, nullptr, 10);
  }
  return out;
}

// CPU time, in nanoseconds, that the threads of the process still running have
// used (the scheduler's own account, finer than the clock ticks of cpu_seconds),
// with the share of its first thread (the service's main and IPC thread).
struct ThreadsCpu {
  double all_ns = 0;
  double main_ns = 0;
};
ThreadsCpu cpu_ns(pid_t pid) {
  ThreadsCpu sum;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
    std::ifstream in(task.path() / "schedstat");
    double ns = 0;
    if (!(in >> ns)) continue;
    sum.all_ns += ns;
    if (task.path().filename() == std::to_string(pid)) sum.main_ns += ns;
  }
  return sum;
}

double median_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

// Named series of figures whose medians become a row's counters.
struct Medians {
  std::map<std::string, std::vector<double>> series;
  void add(const std::string& name, double value) { series[name].push_back(value); }
  void set(benchmark::State& state) const {
    for (const auto& [name, values] : series) state.counters[name] = median_of(values);
  }
};

// A row measured side by side: the bare server and the service are measured
// in turn, the bare server first and last (bare, service, bare, ..., bare, with
// `rounds` service measurements), and each service result goes with the bare
// results before and after it to `add(medians, before, service, after)`, so
// that a change in the machine's load shows on both sides of the ratios it
// takes; the medians become the row's counters. The row fails with `failure`
// as soon as a result is not `ok`.
template <class Bare, class Service, class Ok, class Add>
void side_by_side(benchmark::State& state, int rounds, Bare bare, Service service, Ok ok, Add add,
                  const char* failure) {
  for (auto _ : state) {
    const auto t0 = Clock::now();
    Medians m;
    auto before = bare();
    bool good = ok(before);
    for (int i = 0; good && i < rounds; ++i) {
      auto s = service();
      auto after = bare();
      good = ok(s) && ok(after);
      if (good) add(m, before, s, after);
      before = std::move(after);
    }
    if (!good) {
      state.SkipWithError(failure);
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    m.set(state);
  }
}

// One start: wall time from exec to the first answer, and the server's CPU
// time until then (on a loaded machine the wall time is mostly waiting for a
// core). `ok` is false when no answer came.
struct StartFigures {
  bool ok = false;
  double wall_ms = 0;
  double connect_ms = 0;  // exec to the connection that was answered
  ThreadsCpu cpu;
};
StartFigures start_once(pid_t (*start)(), const std::string& path) {
  StartFigures f;
  qx_tools::Client c;
  auto t0 = Clock::now();
  pid_t pid = start();
  Clock::time_point connected;
  f.ok = wait_answer(path, pull_text(), c, &connected);
  auto t1 = Clock::now();
  f.wall_ms = std::chrono::duration<double, std::milli>(t1 - t0).count();
  f.connect_ms = std::chrono::duration<double, std::milli>(connected - t0).count();
  f.cpu = cpu_ns(pid);
  c.close();
  kill_wait(pid);
  return f;
}

void start_to_answer(benchmark::State& state, pid_t (*start)(), const std::string& path) {
  double cpu = 0;
  double main_cpu = 0;
  double to_connect = 0;
  for (auto _ : state) {
    const StartFigures f = start_once(start, path);
    if (!f.ok) {
      state.SkipWithError("no answer");
      break;
    }
    to_connect += f.connect_ms;
    cpu += f.cpu.all_ns;
    main_cpu += f.cpu.main_ns;
    state.SetIterationTime(f.wall_ms / 1e3);
  }
  if (state.iterations() > 0) {
    state.counters["server_cpu_ms"] = cpu / 1e6 / double(state.iterations());
    state.counters["main_thread_cpu_ms"] = main_cpu / 1e6 / double(state.iterations());
    state.counters["to_connect_ms"] = to_connect / double(state.iterations());
  }
}

void BM_ServiceExecToPullAnswer(benchmark::State& state) { start_to_answer(state, start_service, setup().socket()); }
BENCHMARK(BM_ServiceExecToPullAnswer)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_BareExecToEchoAnswer(benchmark::State& state) { start_to_answer(state, start_bare, setup().bare_socket()); }
BENCHMARK(BM_BareExecToEchoAnswer)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

// The same as a ratio measured side by side: blocks of starts of the bare
// server and of the service alternate (bare, service, bare, ..., bare), and
// each service block's median is set against the mean of the medians of the
// bare blocks before and after it, so that the machine's load at that moment
// shows on both sides of the ratio. Starts come in blocks because a program
// started right after the other one starts slower than after itself (its pages
// and caches are no longer warm: about 0.45 ms more for the bare server where
// this was written), which would flatter the service; within a block each side
// starts as in the rows above. Reports the medians of these ratios (wall time,
// CPU time) and of each side's own figures.
void BM_ExecToAnswerToBare(benchmark::State& state) {
  constexpr int kServiceBlocks = 20;
  constexpr int kBlock = 5;
  struct Block {
    bool ok = true;
    double wall_ms = 0, cpu_ms = 0;  // medians
  };
  auto block = [](pid_t (*start)(), const std::string& path) {
    Block b;
    std::vector<double> wall, cpu;
    for (int i = 0; i < kBlock && b.ok; ++i) {
      const StartFigures f = start_once(start, path);
      b.ok = f.ok;
      wall.push_back(f.wall_ms);
      cpu.push_back(f.cpu.all_ns / 1e6);
    }
    b.wall_ms = median_of(wall);
    b.cpu_ms = median_of(cpu);
    return b;
  };
  side_by_side(
      state, kServiceBlocks, [&] { return block(start_bare, setup().bare_socket()); },
      [&] { return block(start_service, setup().socket()); }, [](const Block& b) { return b.ok; },
      [](Medians& m, const Block& before, const Block& s, const Block& after) {
        m.add("wall_to_bare", s.wall_ms / ((before.wall_ms + after.wall_ms) / 2));
        m.add("cpu_to_bare", s.cpu_ms / ((before.cpu_ms + after.cpu_ms) / 2));
        m.add("wall_ms", s.wall_ms);
        m.add("server_cpu_ms", s.cpu_ms);
        m.add("bare_wall_ms", after.wall_ms);
        m.add("bare_cpu_ms", after.cpu_ms);
      },
      "no answer");
}
BENCHMARK(BM_ExecToAnswerToBare)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

void idle_rss(benchmark::State& state, pid_t (*start)(), const std::string& path) {
  for (auto _ : state) {
    qx_tools::Client c;
    pid_t pid = start();
    bool ok = wait_answer(path, pull_text(), c);
    c.close();
    // Let start-up work settle: the service starts its update thread a
    // second after it listens.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const auto status = kib_fields(fmt::format("/proc/{}/status", pid));
    auto smaps = kib_fields(fmt::format("/proc/{}/smaps_rollup", pid));
    size_t libs = mapped_libraries(pid);
    std::error_code ec;
    const auto threads = std::distance(fs::directory_iterator(fmt::format("/proc/{}/task", pid), ec),
                                       fs::directory_iterator());
    kill_wait(pid);
    if (!ok || !status.contains("VmRSS") || !smaps.contains("Pss")) {
      state.SkipWithError("no answer, or no VmRSS or Pss");
      break;
    }
    state.counters["VmRSS_KiB"] = double(status.at("VmRSS"));
    // Memory that is the process's own (no other process maps it), and its
    // proportional share of all it maps.
    state.counters["Private_KiB"] = double(smaps["Private_Clean"] + smaps["Private_Dirty"]);
    state.counters["Private_Clean_KiB"] = double(smaps["Private_Clean"]);
    state.counters["Private_Dirty_KiB"] = double(smaps["Private_Dirty"]);
    state.counters["Pss_KiB"] = double(smaps["Pss"]);
    state.counters["libraries"] = double(libs);
    state.counters["threads"] = double(threads);
  }
}

void BM_ServiceIdleRss(benchmark::State& state) { idle_rss(state, start_service, setup().socket()); }
BENCHMARK(BM_ServiceIdleRss)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_BareIdleRss(benchmark::State& state) { idle_rss(state, start_bare, setup().bare_socket()); }
BENCHMARK(BM_BareIdleRss)->Iterations(1)->Unit(benchmark::kMillisecond);

// The bare pull server (toml++ and the C++ runtime loaded, a second thread).
void BM_BarePullIdleRss(benchmark::State& state) { idle_rss(state, start_bare_pull, setup().pull_socket()); }
BENCHMARK(BM_BarePullIdleRss)->Iterations(1)->Unit(benchmark::kMillisecond);

// A server kept running for the round-trip benchmarks.
// Once it answers, it is given settings with 20 options (the service then has
// a settings file to read, as an installed one does), and the run waits until
// its start-up work has settled (no CPU time used for 200 ms, at most 3 s).
struct Running {
  pid_t pid = -1;
  qx_tools::Client client;
  Running(pid_t (*start)(), const std::string& path) : pid(start()) {
    if (!wait_answer(path, pull_text(), client) || !round_trip(client, push_text(0))) {
      kill_wait(std::exchange(pid, -1));
      return;
    }
    const auto end = Clock::now() + std::chrono::seconds(3);
    double before = cpu_seconds(pid);
    while (Clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      const double now = cpu_seconds(pid);
      if (now == before) break;
      before = now;
    }
  }
  ~Running() {
    client.close();
    kill_wait(pid);
  }
};

// Round trips on one held connection; `options` > 0 makes them pushes of that
// many options. Reports the server's CPU time per request.
void round_trips(benchmark::State& state, pid_t (*start)(), const std::string& path, int options) {
  Running server(start, path);
  if (server.pid < 0) {
    state.SkipWithError("server did not start");
    return;
  }
  const bool push = options > 0;
  int n = 0;
  if (push) (void)push_text(0, options);  // built before the clock runs
  const double cpu0 = cpu_seconds(server.pid);
  for (auto _ : state) {
    if (!round_trip(server.client, push ? push_text(n++, options) : pull_text())) {
      state.SkipWithError("round trip failed");
      break;
    }
  }
  const double cpu = cpu_seconds(server.pid) - cpu0;
  if (state.iterations() > 0) state.counters["server_cpu_us"] = cpu * 1e6 / double(state.iterations());
  state.counters["request_bytes"] = double(push ? push_text(0, options).size() : pull_text().size());
}

void BM_ServicePullRoundTrip(benchmark::State& state) { round_trips(state, start_service, setup().socket(), 0); }
BENCHMARK(BM_ServicePullRoundTrip)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

void BM_BareEchoOfPullRequest(benchmark::State& state) {
  round_trips(state, start_bare, setup().bare_socket(), 0);
}
BENCHMARK(BM_BareEchoOfPullRequest)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

// Pushes of settings with 10 and 1,000 options: both records stored each time.
void BM_ServicePushRoundTrip(benchmark::State& state) {
  round_trips(state, start_service, setup().socket(), int(state.range(0)));
}
BENCHMARK(BM_ServicePushRoundTrip)->Arg(10)->Arg(1000)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

// The bare server storing the same request bytes durably in two files.
void BM_BareDurablePush(benchmark::State& state) {
  round_trips(state, start_bare_storing, setup().bare_socket(), int(state.range(0)));
}
BENCHMARK(BM_BareDurablePush)->Arg(10)->Arg(1000)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

// The bare store in the service's shape: what the reads a push must make and
// the hand-over to a worker cost without any of the service's own work.
void BM_BareDurablePushShaped(benchmark::State& state) {
  round_trips(state, start_bare_storing_shaped, setup().shaped_socket(), int(state.range(0)));
}
BENCHMARK(BM_BareDurablePushShaped)->Arg(10)->Arg(1000)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

// A window of round trips on one held connection: the server's CPU time (the
// scheduler's account) and the wall time per round trip; `request()` gives
// each request in turn.
struct HeldWindow {
  bool ok = false;
  double cpu_us = 0, wall_us = 0;
};
template <class Request>
HeldWindow held_window(Running& server, int count, Request request) {
  HeldWindow w;
  const double cpu0 = cpu_ns(server.pid).all_ns;
  const auto t0 = Clock::now();
  for (int i = 0; i < count; ++i)
    if (!round_trip(server.client, request())) return w;
  w.wall_us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / count;
  w.cpu_us = (cpu_ns(server.pid).all_ns - cpu0) / 1e3 / count;
  w.ok = true;
  return w;
}
HeldWindow push_window(Running& server, int& n, int options, int pushes) {
  return held_window(server, pushes, [&]() -> const std::string& { return push_text(n++, options); });
}
HeldWindow held_pull_window(Running& server, int pulls) {
  return held_window(server, pulls, []() -> const std::string& { return pull_text(); });
}

// The held-connection rows measured side by side: windows of the bare server
// and of the bare server in the service's shape, then a window of the service,
// and so on; each service window is set against the mean of the bare windows
// before and after it. Reported as medians: the service to the shaped server
// and to the bare one (wall and CPU), the shaped server's CPU to the bare one's,
// the service's CPU per request, and what `extra` adds.
struct BareWindows {
  HeldWindow bare, shaped;
  bool ok = false;  // both
};
template <class Bare, class Shaped, class Service, class Extra>
void held_side_by_side(benchmark::State& state, int rounds, Bare bare, Shaped shaped, Service service, Extra extra,
                       const char* failure) {
  side_by_side(
      state, rounds,
      [&] {
        BareWindows p{bare(), shaped()};
        p.ok = p.bare.ok && p.shaped.ok;
        return p;
      },
      service, [](const auto& w) { return w.ok; },
      [&](Medians& m, const BareWindows& before, const HeldWindow& s, const BareWindows& after) {
        auto mean = [&](const HeldWindow BareWindows::*p, double HeldWindow::*f) {
          return ((before.*p).*f + (after.*p).*f) / 2;
        };
        m.add("wall_to_shaped", s.wall_us / mean(&BareWindows::shaped, &HeldWindow::wall_us));
        m.add("cpu_to_shaped", s.cpu_us / mean(&BareWindows::shaped, &HeldWindow::cpu_us));
        m.add("wall_to_bare", s.wall_us / mean(&BareWindows::bare, &HeldWindow::wall_us));
        m.add("cpu_to_bare", s.cpu_us / mean(&BareWindows::bare, &HeldWindow::cpu_us));
        m.add("shaped_cpu_to_bare",
              mean(&BareWindows::shaped, &HeldWindow::cpu_us) / mean(&BareWindows::bare, &HeldWindow::cpu_us));
        m.add("server_cpu_us", s.cpu_us);
        extra(m, before, s, after);
      },
      failure);
}

// Pushes as ratios measured side by side: the service, the bare store and the
// bare store in the service's shape run at once, and windows of pushes
// alternate (both bare servers, service, both bare servers, ...); each service
// window is set against the mean of the bare windows before and after it. The
// medians of the ratios are reported: to the bare store (`cpu_to_bare`,
// `wall_to_bare`), to the shaped store (`cpu_to_shaped`), and the shaped
// store's own to the bare store (`shaped_cpu_to_bare`: what reading the files
// and handing the store to a worker cost by themselves), with the service's
// own CPU time per push.
void BM_PushToBare(benchmark::State& state) {
  Running service(start_service, setup().socket());
  Running bare(start_bare_storing, setup().bare_socket());
  Running shaped(start_bare_storing_shaped, setup().shaped_socket());
  if (service.pid < 0 || bare.pid < 0 || shaped.pid < 0) {
    state.SkipWithError("server did not start");
    return;
  }
  const int options = int(state.range(0));
  (void)push_text(0, options);  // built before the clock runs
  constexpr int kServiceWindows = 15, kPushes = 150;
  int n_service = 0, n_bare = 0, n_shaped = 0;
  held_side_by_side(
      state, kServiceWindows, [&] { return push_window(bare, n_bare, options, kPushes); },
      [&] { return push_window(shaped, n_shaped, options, kPushes); },
      [&] { return push_window(service, n_service, options, kPushes); },
      [](Medians&, const BareWindows&, const HeldWindow&, const BareWindows&) {}, "push failed");
}
BENCHMARK(BM_PushToBare)->Arg(10)->Arg(1000)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// Bytes of the answer to one pull on the server's held connection; 0 when none.
size_t pull_answer_bytes(Running& server) {
  if (!server.client.send_text(pull_text())) return 0;
  auto answer = server.client.next_text();
  return answer && *answer ? (*answer)->size() : 0;
}

// Pulls on one held connection as ratios measured side by side: the service,
// the bare echo server and the bare pull server in the service's shape run at
// once, and windows of pulls alternate (both bare servers, service, both bare
// servers, ...); each service window is set against the mean of the bare
// windows before and after it. The medians of the ratios are reported: to the
// shaped pull server (`wall_to_shaped`, `cpu_to_shaped`), to the echo
// (`wall_to_bare`, `cpu_to_bare`), and the shaped server's own to the echo
// (`shaped_cpu_to_bare`: what reading and parsing both files on a worker costs
// by itself), with each side's own time per pull and the answers' sizes. The
// shaped server starts once the service has written both files.
void BM_PullHeldToShaped(benchmark::State& state) {
  Running service(start_service, setup().socket());
  if (service.pid < 0 || !fs::exists(setup().identity_file()) || !fs::exists(setup().settings_file())) {
    state.SkipWithError("service did not start or wrote no configuration files");
    return;
  }
  Running bare(start_bare, setup().bare_socket());
  Running shaped(start_bare_pull, setup().pull_socket());
  if (bare.pid < 0 || shaped.pid < 0) {
    state.SkipWithError("server did not start");
    return;
  }
  state.counters["answer_bytes"] = double(pull_answer_bytes(service));
  state.counters["shaped_answer_bytes"] = double(pull_answer_bytes(shaped));
  constexpr int kServiceWindows = 15, kPulls = 500;
  held_side_by_side(
      state, kServiceWindows, [&] { return held_pull_window(bare, kPulls); },
      [&] { return held_pull_window(shaped, kPulls); }, [&] { return held_pull_window(service, kPulls); },
      [](Medians& m, const BareWindows&, const HeldWindow& s, const BareWindows& after) {
        m.add("wall_us", s.wall_us);
        m.add("shaped_wall_us", after.shaped.wall_us);
        m.add("shaped_cpu_us", after.shaped.cpu_us);
      },
      "pull failed");
}
BENCHMARK(BM_PullHeldToShaped)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// What a window of pulls gave: pulls per second, latencies, and the server's
// CPU time per pull (all threads, and its first thread alone).
struct Window {
  bool failed = false;  // a round trip failed
  double seconds = 0;
  size_t pulls = 0;
  double pulls_per_s = 0, p50_us = 0, p99_us = 0, cpu_us = 0, main_cpu_us = 0;
};

// Every client makes round trips back to back on its own connection for
// `length`; the window's figures.
Window pull_window(pid_t server, std::vector<std::unique_ptr<qx_tools::Client>>& clients,
                   std::chrono::milliseconds length) {
  const size_t count = clients.size();
  std::vector<std::vector<double>> us(count);
  std::atomic<bool> failed{false};
  const double cpu0 = cpu_seconds(server);
  const double main0 = cpu_seconds(server, true);
  const auto t0 = Clock::now();
  const auto end = t0 + length;
  std::vector<std::thread> threads;
  for (size_t i = 0; i < count; ++i) {
    threads.emplace_back([&, i] {
      while (Clock::now() < end) {
        const auto a = Clock::now();
        if (!round_trip(*clients[i], pull_text())) {
          failed = true;
          return;
        }
        us[i].push_back(std::chrono::duration<double, std::micro>(Clock::now() - a).count());
      }
    });
  }
  for (auto& t : threads) t.join();
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  Window w;
  w.failed = failed;
  w.seconds = secs;
  std::vector<double> all;
  for (auto& v : us) all.insert(all.end(), v.begin(), v.end());
  w.pulls = all.size();
  if (all.empty()) return w;
  std::sort(all.begin(), all.end());
  w.pulls_per_s = double(all.size()) / secs;
  w.p50_us = all[all.size() / 2];
  w.p99_us = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  w.cpu_us = (cpu_seconds(server) - cpu0) * 1e6 / double(all.size());
  w.main_cpu_us = (cpu_seconds(server, true) - main0) * 1e6 / double(all.size());
  return w;
}

// `count` clients of the server at `path`, each admitted and answered once.
bool pull_clients(const std::string& path, size_t count, std::vector<std::unique_ptr<qx_tools::Client>>& clients) {
  for (size_t i = 0; i < count; ++i) {
    clients.push_back(std::make_unique<qx_tools::Client>());
    if (!wait_answer(path, pull_text(), *clients.back())) return false;
  }
  return true;
}

// Pull throughput with `state.range(0)` clients, each on a connection of its
// own making round trips back to back for a second; every client is admitted
// and has made one pull before the clock runs. Reports pulls per second, the
// p99 latency and the server's CPU time per pull.
void pull_throughput(benchmark::State& state, pid_t (*start)(), const std::string& path) {
  Running server(start, path);
  if (server.pid < 0) {
    state.SkipWithError("server did not start");
    return;
  }
  std::vector<std::unique_ptr<qx_tools::Client>> clients;
  if (!pull_clients(path, size_t(state.range(0)), clients)) {
    state.SkipWithError("client not answered");
    return;
  }
  for (auto _ : state) {
    const Window w = pull_window(server.pid, clients, std::chrono::seconds(1));
    if (w.failed) {
      state.SkipWithError("pull failed");
      break;
    }
    state.SetIterationTime(w.seconds);
    if (w.pulls == 0) continue;
    state.counters["pulls_per_s"] = w.pulls_per_s;
    state.counters["p50_us"] = w.p50_us;
    state.counters["p99_us"] = w.p99_us;
    state.counters["server_cpu_us"] = w.cpu_us;
    state.counters["main_thread_cpu_us"] = w.main_cpu_us;
  }
}

void BM_ServicePullThroughput(benchmark::State& state) { pull_throughput(state, start_service, setup().socket()); }
BENCHMARK(BM_ServicePullThroughput)->Arg(1)->Arg(16)->Arg(256)->UseManualTime()->Iterations(1)->Unit(
    benchmark::kMillisecond);

void BM_BareEchoThroughput(benchmark::State& state) {
  pull_throughput(state, start_bare, setup().bare_socket());
}
BENCHMARK(BM_BareEchoThroughput)->Arg(1)->Arg(16)->Arg(256)->UseManualTime()->Iterations(1)->Unit(
    benchmark::kMillisecond);

// The same as a ratio measured side by side: the service and the bare server
// run at once, each with `state.range(0)` clients of its own, and their
// one-second windows alternate (bare, service, bare, ..., bare). Each service
// window is set against the mean of the bare windows before and after it, so
// that a change in the machine's load shows on both sides of a ratio; the
// medians of these ratios are reported (throughput, p99 latency, CPU per pull),
// with the medians of the service's own figures.
void BM_PullThroughputToBare(benchmark::State& state) {
  Running service(start_service, setup().socket());
  Running bare(start_bare, setup().bare_socket());
  if (service.pid < 0 || bare.pid < 0) {
    state.SkipWithError("server did not start");
    return;
  }
  const size_t count = size_t(state.range(0));
  std::vector<std::unique_ptr<qx_tools::Client>> to_service, to_bare;
  if (!pull_clients(setup().socket(), count, to_service) || !pull_clients(setup().bare_socket(), count, to_bare)) {
    state.SkipWithError("client not answered");
    return;
  }
  constexpr int kServiceWindows = 5;
  const auto length = std::chrono::seconds(1);
  side_by_side(
      state, kServiceWindows, [&] { return pull_window(bare.pid, to_bare, length); },
      [&] { return pull_window(service.pid, to_service, length); },
      [](const Window& w) { return !w.failed && w.pulls > 0; },
      [](Medians& m, const Window& before, const Window& s, const Window& after) {
        auto mean = [&](double Window::*f) { return (before.*f + after.*f) / 2; };
        m.add("throughput_to_bare", s.pulls_per_s / mean(&Window::pulls_per_s));
        m.add("p99_to_bare", s.p99_us / mean(&Window::p99_us));
        m.add("cpu_per_pull_to_bare", s.cpu_us / mean(&Window::cpu_us));
        m.add("pulls_per_s", s.pulls_per_s);
        m.add("p99_us", s.p99_us);
      },
      "pull failed");
}
BENCHMARK(BM_PullThroughputToBare)->Arg(1)->Arg(16)->Arg(256)->UseManualTime()->Iterations(1)->Unit(
    benchmark::kMillisecond);

// Unprivileged processes that connect to the service and close again in a loop,
// as any local user can; the service rejects each. They run as a user of this
// run's own, so that another run's processes never share their per-user limits.
// Killed when the guard goes.
struct Flood {
  std::vector<pid_t> pids;
  explicit Flood(int count) {
    for (int i = 0; i < count; ++i) {
      pid_t pid = ::fork();
      if (pid == 0) {
        if (!qx_test::become_own_unprivileged_user()) ::_exit(1);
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
  if (flooders > 0 && qx_test::own_unprivileged_uid() == 0) {
    state.SkipWithError("no free user id for the flooders");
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
  const char* other = std::getenv(kServiceEnv);
  const fs::path service = other && *other ? other : QX_SERVICE_BIN;
  link_or_copy(service, s.service());
  const fs::path plugins = s.bundle / "Quendrix.app/Contents/PlugIns";
  fs::create_directories(plugins);
  // The modules of the service's own build (its export list is made from
  // them): those beside it where there are, else this build's.
  for (const fs::path plugin : {QX_HTTP_MODULE_BIN, QX_WEBRTC_MODULE_BIN}) {
    const fs::path beside = service.parent_path() / plugin.filename();
    link_or_copy(fs::exists(beside) ? beside : plugin, plugins / plugin.filename());
  }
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
