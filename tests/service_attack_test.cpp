// The service under attack and faults, seen from outside: peers that exec an
// admitted program after connecting, floods of rejected peers, descriptor
// exhaustion, a second service on the same socket, restarts in a loop.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/service_program.h"

namespace {

using namespace qx_service_test;

// The pull an outsider tries on a connection it holds: "answered", "refused"
// (closed without an answer) or "no reply". Shared by the outsider scripts.
// With CRED, a (pid, uid, gid) triple, the request carries those credentials
// instead of the writer's own (SCM_CREDENTIALS).
constexpr const char* kPullPy = R"PY(
import socket, struct
def pull(s, cred=None):
    body = b'{"t":"SyncConfig"}'
    frame = bytes([len(body) << 2]) + body
    s.settimeout(10)
    try:
        if cred:
            anc = [(socket.SOL_SOCKET, socket.SCM_CREDENTIALS, struct.pack('iII', *cred))]
            if s.sendmsg([frame], anc) != len(frame):
                return 'short write'
        else:
            s.sendall(frame)
        return 'answered' if s.recv(65536) else 'refused'
    except socket.timeout:
        return 'no reply'
    except OSError:
        return 'refused'
def report_all(marker, results):
    with open(marker + '.tmp', 'w') as f:
        f.write(' '.join(results))
    import os
    os.rename(marker + '.tmp', marker)
)PY";

// Waits for MARKER.go, then connects COUNT times and pulls on each connection;
// writes the results, separated by spaces, to MARKER. MARKER.ready appears
// first, once the interpreter runs.
// argv: socket, count, marker.
constexpr const char* kDirectPuller = R"PY(
import os, socket, sys, time
path, count, marker = sys.argv[1:4]
open(marker + '.ready', 'w').close()
while not os.path.exists(marker + '.go'):
    time.sleep(0.002)
results = []
for _ in range(int(count)):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        s.connect(path)
        results.append(pull(s))
    except OSError:
        results.append('refused')
    s.close()
report_all(marker, results)
)PY";

// Receives COUNT connections handed over on the local socket HAND (SCM_RIGHTS)
// and pulls on each; writes the results to MARKER (MARKER.ready once HAND
// listens). With a SIBLING program, it first starts it (idle) as its own child
// and writes its requests with that child's pid as their credentials.
// argv: socket, hand path, count, marker, sibling or "-".
constexpr const char* kReceiver = R"PY(
import array, os, socket, subprocess, sys
path, hand, count, marker, sibling = sys.argv[1:6]
cred = None
if sibling != '-':
    child = subprocess.Popen([sibling, path, 'idle', '60000'])
    cred = (child.pid, os.getuid(), os.getgid())
lst = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
lst.bind(hand)
lst.listen(8)
open(marker + '.ready', 'w').close()
results = []
for _ in range(int(count)):
    c, _ = lst.accept()
    _, anc, _, _ = c.recvmsg(1, socket.CMSG_LEN(4))
    s = socket.socket(fileno=array.array('i', anc[0][2][:4])[0])
    results.append(pull(s, cred))
    s.close()
    c.close()
report_all(marker, results)
)PY";

// An outsider: plain Python connects (after QUEUED connections of its own in
// front), forks, and execs the admitted client program with an idle command;
// its forked child, still Python, then waits for the file MARKER.go and pulls
// on the connection. The child writes "answered", "refused" or "no reply" to
// MARKER; MARKER.execd appears once the parent has exec'd. Before that the child
// hides its copy of the connection as HIDE says: "none" keeps it in the
// process's descriptor table; "thread" moves it into a thread with a
// descriptor table of its own (unshare(CLONE_FILES)), which then pulls;
// "flight" keeps it in flight in an SCM_RIGHTS message to itself, received
// back only after the go.
// argv: socket, sibling program, queued, keep (1: the exec'd program inherits the
// connection too), idle milliseconds, marker path, hide.
constexpr const char* kExecOutsider = R"PY(
import array, ctypes, os, socket, sys, threading, time
path, sibling, queued, keep, idle_ms, marker, hide = sys.argv[1:8]
def conn():
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect(path)
    return s
def wait_go():
    while not os.path.exists(marker + '.go'):
        time.sleep(0.002)
def report(result):
    with open(marker + '.tmp', 'w') as f:
        f.write(result)
    os.rename(marker + '.tmp', marker)  # seen whole or not at all
front = [conn() for _ in range(int(queued))]
s = conn()
r, w = os.pipe()
if os.fork() == 0:
    os.close(w)
    if hide == 'thread':
        fd = s.fileno()
        ready = threading.Event()
        def body():
            if ctypes.CDLL(None, use_errno=True).unshare(0x400) != 0:  # CLONE_FILES
                report('unshare failed')
                ready.set()
                return
            ready.set()
            wait_go()
            report(pull(socket.socket(fileno=fd)))
        t = threading.Thread(target=body)
        t.start()
        ready.wait()
        s.close()  # gone from the process's table; the thread's table keeps it
        os.read(r, 1)
        open(marker + '.execd', 'w').close()
        t.join()
        os._exit(0)
    if hide == 'flight':
        a, b = socket.socketpair()
        a.sendmsg([b'x'], [(socket.SOL_SOCKET, socket.SCM_RIGHTS, array.array('i', [s.fileno()]))])
        s.close()
    os.read(r, 1)  # end of file at the parent's exec: the write end is close-on-exec
    open(marker + '.execd', 'w').close()
    wait_go()
    if hide == 'flight':
        _, anc, _, _ = b.recvmsg(1, socket.CMSG_LEN(4))
        s = socket.socket(fileno=array.array('i', anc[0][2][:4])[0])
    report(pull(s))
    os._exit(0)
os.close(r)
if keep == '1':
    s.set_inheritable(True)
os.execv(sibling, [sibling, path, 'idle', idle_ms])
)PY";

// Connects and closes in a loop as the unprivileged user UID until the file
// STOP exists (or a last-resort limit of SECONDS passes), at the lowest
// priority: on a quiet machine it floods at full speed, on a busy one it does
// not take the CPU from the service (the test is about what the service lets
// rejected peers do to admitted ones, not about CPU shares).
// argv: socket, seconds, uid, stop file.
constexpr const char* kFlooder = R"PY(
import os, socket, sys, time
path, seconds, uid, stop = sys.argv[1], float(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
os.nice(19)
os.setgroups([])
os.setgid(uid)
os.setuid(uid)
end = time.monotonic() + seconds
n = 0
while time.monotonic() < end:
    n += 1
    if n % 256 == 0 and os.path.exists(stop):
        break
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        s.connect(path)
    except OSError:
        pass
    s.close()
)PY";

const fs::path kPython = "/usr/bin/python3";

// Runs `script` (with the pull function in front) under the interpreter `python`.
Proc start_python_as(const fs::path& python, Bundle& b, const std::string& script, std::vector<std::string> args,
                     const std::string& tag) {
  args.insert(args.begin(), {python.string(), "-c", std::string(kPullPy) + script});
  return Proc(args, python, b.env(), b.root() / (tag + ".out"), b.root() / (tag + ".err"));
}

Proc start_python(Bundle& b, const std::string& script, std::vector<std::string> args, const std::string& tag) {
  return start_python_as(kPython, b, script, std::move(args), tag);
}

// Waits up to `limit` times the test time factor.
bool wait_for_file(const fs::path& p, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + qx_test::scaled(limit);
  while (!fs::exists(p)) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// The result the outsider's child wrote, once it is complete.
std::string outsider_result(const fs::path& marker) {
  auto end = std::chrono::steady_clock::now() + qx_test::scaled(20s);
  while (std::chrono::steady_clock::now() < end) {
    std::string r = read_file(marker);
    if (r == "answered" || r == "refused" || r == "no reply") return r;
    std::this_thread::sleep_for(5ms);
  }
  return "child never reported";
}

// CPU time (user + system) a process has used, in clock ticks.
long cpu_ticks(pid_t pid) {
  std::string stat = read_file(fmt::format("/proc/{}/stat", pid));
  auto close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream in(stat.substr(close + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return utime + stime;
}

size_t count_of(const std::string& hay, std::string_view needle) {
  size_t n = 0;
  for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

// Listening sockets bound to `path`, from the kernel's table.
int listeners_on(const fs::path& path) {
  std::ifstream in("/proc/net/unix");
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string num, refs, proto, flags, type, state, inode, name;
    if (!(f >> num >> refs >> proto >> flags >> type >> state >> inode >> name)) continue;
    // __SO_ACCEPTCON marks a listening socket.
    if (name == path.string() && (std::stoul(flags, nullptr, 16) & 0x10000)) ++n;
  }
  return n;
}

// The results an outsider script wrote to `marker`, once it is complete.
std::vector<std::string> results_of(const fs::path& marker, std::chrono::milliseconds limit = 60s) {
  if (!wait_for_file(marker, limit)) return {"never reported"};
  std::istringstream in(read_file(marker));
  std::vector<std::string> out;
  for (std::string r; in >> r;) out.push_back(r);
  return out;
}

std::vector<std::string> all_refused(size_t n) { return std::vector<std::string>(n, "refused"); }

// A copy of the plain interpreter (the real file, not the name on PATH) at `to`.
void copy_python(const fs::path& to) {
  fs::create_directories(to.parent_path());
  fs::copy_file(fs::canonical(kPython), to, fs::copy_options::overwrite_existing);
}

class ServiceUnderAttack : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(fs::exists(kServiceBin)) << kServiceBin; }
};

// A peer that execs the admitted program after connecting, keeping the
// connection in a forked plain process, is never answered: with the service held
// still until the exec is done (the check then sees the admitted program at the
// connecting pid), and with the timing left to chance, with and without
// connections queued in front; with the forked copy in the process's table, in
// a thread's own descriptor table, or in flight to itself while the service
// looks. Every request is checked against the process that wrote it.
TEST_F(ServiceUnderAttack, PeerThatExecsAnAdmittedProgramAfterConnectingIsNeverAnswered) {
  REQUIRE_ROOT();
  Bundle b;
  Proc service = b.start();
  ASSERT_TRUE(b.wait_ready(service));
  const std::string sibling = b.client().string();

  struct Case {
    bool hold_service;  // stopped until the exec is done
    int queued;  // connections in front, within the listen queue (128)
    bool keep;  // the exec'd program holds the connection too
    int rounds;
    const char* hide;
  };
  const Case cases[] = {
      {true, 0, false, 2, "none"},    {true, 0, true, 2, "none"},     {true, 100, false, 1, "none"},
      {false, 0, false, 6, "none"},   {false, 100, false, 3, "none"}, {false, 100, true, 3, "none"},
      {true, 0, false, 15, "thread"}, {true, 100, false, 5, "thread"}, {false, 0, false, 5, "thread"},
      {true, 0, false, 15, "flight"}, {true, 100, false, 5, "flight"}, {false, 0, true, 5, "flight"},
  };
  int run = 0;
  for (const Case& c : cases) {
    for (int round = 0; round < c.rounds; ++round, ++run) {
      SCOPED_TRACE(fmt::format("hold {} queued {} keep {} hide {} round {}", c.hold_service, c.queued, c.keep, c.hide,
                               round));
      const fs::path marker = b.root() / fmt::format("attack{}", run);
      if (c.hold_service) {
        ASSERT_EQ(::kill(service.pid(), SIGSTOP), 0);
      }
      Proc outsider = start_python(b, kExecOutsider,
                                   {b.socket().string(), sibling, std::to_string(c.queued), c.keep ? "1" : "0",
                                    c.hold_service ? "3000" : "300", marker.string(), c.hide},
                                   fmt::format("attack{}", run));
      const bool execd = wait_for_file(fs::path(marker.string() + ".execd"), 20s);
      if (c.hold_service) ::kill(service.pid(), SIGCONT);
      ASSERT_TRUE(execd) << read_file(b.root() / fmt::format("attack{}.err", run)) << "service: "
                         << (service.poll() ? fmt::format("ended with {}", *service.poll()) : "running")
                         << "; its stderr: " << read_file(b.err_path()) << "; its log: " << read_file(b.log_file());
      write_file(fs::path(marker.string() + ".go"), "");
      EXPECT_EQ(outsider_result(marker), "refused") << read_file(b.root() / fmt::format("attack{}.err", run));
      outsider.kill_and_reap();
    }
  }
  const std::string log = read_file(b.log_file());
  EXPECT_TRUE(contains(log, "due to executable mismatch: postfix=_service")) << log;
  EXPECT_FALSE(service.poll());
  auto pulled = b.pull();
  EXPECT_EQ(pulled.status, 0) << pulled.err;
}

// The admitted program may fork after connecting: its child runs the same
// program and is served on the shared connection, also when the fork comes
// before the service looks at the connection.
TEST_F(ServiceUnderAttack, AdmittedProgramThatForksAfterConnectingIsServed) {
  REQUIRE_ROOT();
  Bundle b;
  Proc service = b.start();
  ASSERT_TRUE(b.wait_ready(service));
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const fs::path start = b.root() / fmt::format("fork{}.start", round);
    std::vector<std::string> argv = {b.client().string(), b.socket().string(), "fork-pull", start.string()};
    const fs::path out = b.root() / fmt::format("fork{}.out", round);
    Proc client(argv, argv[0], b.env(), out, b.root() / "fork.err");
    auto end = std::chrono::steady_clock::now() + 20s;
    while (read_file(out) != "ready\n" && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(2ms);
    ASSERT_EQ(read_file(out), "ready\n");
    // An admitted pull started later: the service has seen the client start.
    ASSERT_EQ(b.pull().status, 0);
    // Held still, so that the fork comes before the check.
    ASSERT_EQ(::kill(service.pid(), SIGSTOP), 0);
    write_file(start, "");
    std::this_thread::sleep_for(300ms);
    ::kill(service.pid(), SIGCONT);
    auto st = client.wait_for(30s);
    ASSERT_TRUE(st);
    EXPECT_EQ(*st, 0) << read_file(b.root() / "fork.err");
    EXPECT_EQ(read_file(out), "ready\nconnected\nSyncConfig\n");
  }
}

// Eight unprivileged processes connecting in a loop: the admitted client's pulls
// are still answered promptly, on its held connection and on fresh ones, while
// the flood lasts (the flooders stop only once the measurement is done). The
// ratios to an idle service, and how many of its connects met a full listen
// queue, are reported. Those connect failures are not asserted: eight
// flooders on as many cores still fill the queue now and then.
TEST_F(ServiceUnderAttack, FloodOfRejectedPeersDoesNotStallAdmittedClients) {
  REQUIRE_ROOT();
  Bundle b;
  Proc service = b.start();
  ASSERT_TRUE(b.wait_ready(service));
  auto measure = [&] {
    auto r = b.client_run({"latency", "200"});
    EXPECT_EQ(r.status, 0) << r.err << read_file(b.log_file());
    return r.out;
  };
  // "held P50 P99 MAX\nfresh P50 P99 MAX\n" in microseconds.
  auto parse = [](const std::string& text) {
    std::istringstream in(text);
    std::string kind;
    std::vector<double> v(6, 0);
    in >> kind >> v[0] >> v[1] >> v[2] >> kind >> v[3] >> v[4] >> v[5];
    return v;
  };
  // The flooders run as a user of this test program's own, so that what other
  // programs do as some shared unprivileged user never reaches them.
  const uint32_t flood_uid = qx_test::own_unprivileged_uid();
  ASSERT_NE(flood_uid, 0u) << "no free user id for the flooders";
  const auto idle = parse(measure());
  const long cpu_before = cpu_ticks(service.pid());
  std::vector<Proc> flooders;
  const fs::path stop = b.root() / "flood.stop";
  const std::string last_resort = std::to_string(qx_test::scaled_ms(300000) / 1000);
  for (int i = 0; i < 8; ++i)
    flooders.push_back(start_python(b, kFlooder, {b.socket().string(), last_resort, std::to_string(flood_uid),
                                                  stop.string()},
                                    fmt::format("flood{}", i)));
  // The flood has reached the service once it has refused a peer of that user.
  ASSERT_TRUE(qx_test::wait_until([&] { return contains(read_file(b.log_file()), "peer_uid=Some(" +
                                                                           std::to_string(flood_uid) + ")"); },
                                  20000))
      << read_file(b.log_file());
  const auto flooded = parse(measure());
  // Connecting as the service's own clients do, a full listen queue fails at
  // once.
  auto connects = b.client_run({"connects", "60"});
  const long cpu_after = cpu_ticks(service.pid());
  for (size_t i = 0; i < flooders.size(); ++i)
    EXPECT_FALSE(flooders[i].poll()) << "a flooder ended early: " << read_file(b.root() / fmt::format("flood{}.err", i));
  write_file(stop, "");
  for (auto& f : flooders) f.kill_and_reap();
  const char* kinds[] = {"held p50", "held p99", "held max", "fresh p50", "fresh p99", "fresh max"};
  std::string report;
  for (int i = 0; i < 6; ++i)
    report += fmt::format("{}: {:.0f} us idle, {:.0f} us flooded (x{:.1f})\n", kinds[i], idle[size_t(i)],
                          flooded[size_t(i)], flooded[size_t(i)] / std::max(1.0, idle[size_t(i)]));
  report += connects.out;
  std::printf("%s", report.c_str());
  EXPECT_GT(cpu_after, cpu_before) << "the flood reached the service";
  // Held pulls p99 within 10 ms and fresh pulls p50 within 20 ms, each scaled
  // for a loaded machine.
  EXPECT_LT(flooded[1], double(qx_test::scaled_ms(10)) * 1e3) << report;
  EXPECT_LT(flooded[3], double(qx_test::scaled_ms(20)) * 1e3) << report;
  // The rejections are throttled: a handful of lines, not one per connection.
  const std::string log = read_file(b.log_file());
  EXPECT_LT(count_of(log, "Rejected unauthorized connection"), 20u) << log.size();
}

// With no descriptor left, the accept loop waits instead of spinning, logs the
// failure throttled, and serves again as soon as descriptors are released.
TEST_F(ServiceUnderAttack, DescriptorExhaustionBacksOffAndRecovers) {
  REQUIRE_ROOT();
  Bundle b;
  // A hard limit of 64 descriptors; the service raises its soft limit to it.
  std::vector<std::string> argv = {"/usr/bin/prlimit", "--nofile=32:64", b.service().string()};
  Proc service(argv, argv[0], b.env(), b.out_path(), b.err_path());
  ASSERT_TRUE(b.wait_ready(service));
  const std::string limits = read_file(fmt::format("/proc/{}/limits", service.pid()));
  EXPECT_TRUE(contains(limits, "Max open files            64                   64")) << limits;

  std::vector<std::string> hold = {b.client().string(), b.socket().string(), "hold", "80"};
  Proc holder(hold, hold[0], b.env(), b.root() / "hold.out", b.root() / "hold.err");
  auto end = std::chrono::steady_clock::now() + qx_test::scaled(30s);
  while (!contains(read_file(b.root() / "hold.out"), "failed") && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(contains(read_file(b.root() / "hold.out"), "failed")) << read_file(b.root() / "hold.out");

  // Two seconds at the limit with a client trying to connect all the time: the
  // service neither spins nor fills its log.
  const auto log_before = fs::file_size(b.log_file());
  const long cpu_before = cpu_ticks(service.pid());
  int attempts = 0, served = 0;
  for (auto until = std::chrono::steady_clock::now() + 2s; std::chrono::steady_clock::now() < until; ++attempts)
    served += b.pull().status == 0;
  const long cpu_used = cpu_ticks(service.pid()) - cpu_before;
  const auto log_growth = fs::file_size(b.log_file()) - log_before;
  std::printf("at the limit for 2 s: %d connection attempts, %ld CPU ticks of %ld per second, log +%zu bytes\n",
              attempts, cpu_used, ::sysconf(_SC_CLK_TCK), size_t(log_growth));
  EXPECT_EQ(served, 0) << "no descriptor was free";
  EXPECT_GT(attempts, 1);
  EXPECT_LT(cpu_used, ::sysconf(_SC_CLK_TCK) / 5) << "ticks in 2 s";
  EXPECT_LT(log_growth, 1024u);
  const std::string log = read_file(b.log_file());
  EXPECT_TRUE(contains(log, "Couldn't get client: Os { code: 24, kind: Other, message: \"Too many open files\" }")) << log;
  EXPECT_FALSE(contains(log, "Rejected unauthorized")) << "admitted peers are not called unauthorised";

  // Released: a new client is served within a second.
  holder.kill_and_reap();
  const auto t0 = std::chrono::steady_clock::now();
  auto pulled = b.pull();
  const auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(pulled.status, 0) << pulled.err;
  std::printf("served %lld ms after the release\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(waited).count()));
  EXPECT_LT(waited, qx_test::scaled(1s));
  EXPECT_FALSE(service.poll());
}

// A service started from another place finds the socket taken by a live service
// that refuses to answer it: it fails with the address-in-use error and leaves
// the live one alone. Not holding the channel, it never made an ID of its own.
TEST_F(ServiceUnderAttack, ServiceFromAnotherPlaceDoesNotReplaceTheLiveOne) {
  REQUIRE_ROOT();
  Bundle b;
  Proc first = b.start();
  ASSERT_TRUE(b.wait_ready(first));
  Bundle elsewhere(std::nullopt, b.name());  // the same name, so the same socket
  Proc second = elsewhere.start();
  auto status = second.wait_for(kReadyTimeout);
  ASSERT_TRUE(status) << "the second service kept running";
  EXPECT_TRUE(contains(read_file(elsewhere.log_file()), "Failed to start ipc_service: Address already in use"))
      << read_file(elsewhere.log_file());
  EXPECT_FALSE(fs::exists(elsewhere.identity_file())) << "the refused service wrote an identity record";
  EXPECT_EQ(listeners_on(b.socket()), 1);
  EXPECT_FALSE(first.poll());
  EXPECT_EQ(read_file(b.pid_file()), std::to_string(first.pid()));
  auto pulled = b.pull();
  EXPECT_EQ(pulled.status, 0) << pulled.err;
}

// Starts in a loop append to one log file; nothing is rotated away.
TEST_F(ServiceUnderAttack, RestartsAppendToOneLogFile) {
  REQUIRE_ROOT();
  Bundle b;
  for (int i = 0; i < 10; ++i) {
    Proc p = b.start();
    ASSERT_TRUE(b.wait_ready(p));
    p.kill_and_reap();
  }
  const std::string log = read_file(b.log_file());
  EXPECT_EQ(count_of(log, "Started protected ipc service server: postfix=_service"), 10u) << log;
  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(b.log_file().parent_path())) files.push_back(e.path().filename());
  EXPECT_EQ(files, std::vector<std::string>{"service_rCURRENT.log"});
}

// Programs that only look like the admitted one by name are refused: the check
// compares the file a process runs (device and inode), never a path text. Each
// outsider is a copy of the plain interpreter that pulls on fresh connections.
TEST_F(ServiceUnderAttack, ExecutablesAreKnownByTheFileTheyRunNotByItsName) {
  REQUIRE_ROOT();
  Bundle b;
  Proc service = b.start();
  ASSERT_TRUE(b.wait_ready(service));
  const fs::path sibling = b.client();
  constexpr int kProcesses = 4, kPulls = 8;

  // Named "<App> (deleted)" in a folder where "<App>" links to the sibling.
  const fs::path fake = b.root() / "fake" / (b.name() + " (deleted)");
  copy_python(fake);
  fs::create_symlink(sibling, fake.parent_path() / b.name());
  for (int i = 0; i < kProcesses; ++i) {
    SCOPED_TRACE(fmt::format("deleted-looking name {}", i));
    const fs::path marker = b.root() / fmt::format("named{}", i);
    write_file(fs::path(marker.string() + ".go"), "");
    Proc p = start_python_as(fake, b, kDirectPuller, {b.socket().string(), std::to_string(kPulls), marker.string()},
                             fmt::format("named{}", i));
    EXPECT_EQ(results_of(marker), all_refused(kPulls)) << read_file(b.root() / fmt::format("named{}.err", i));
  }

  // A running copy whose file is deleted and whose folder is then replaced by a
  // link to the bundle's program folder: its old path now names the sibling.
  for (int i = 0; i < kProcesses; ++i) {
    SCOPED_TRACE(fmt::format("replaced folder {}", i));
    const fs::path dir = b.root() / fmt::format("gone{}", i);
    copy_python(dir / b.name());
    const fs::path marker = b.root() / fmt::format("gone{}.result", i);
    Proc p = start_python_as(dir / b.name(), b, kDirectPuller,
                             {b.socket().string(), std::to_string(kPulls), marker.string()}, fmt::format("gone{}", i));
    ASSERT_TRUE(wait_for_file(fs::path(marker.string() + ".ready"), 20s));
    fs::remove_all(dir);
    fs::create_directory_symlink(b.macos(), dir);
    // The name the kernel reports, without its mark, now leads to the sibling.
    ASSERT_EQ(fs::read_symlink(fmt::format("/proc/{}/exe", p.pid())).string(), (dir / b.name()).string() + " (deleted)");
    ASSERT_EQ(fs::canonical(dir / b.name()), fs::canonical(sibling));
    write_file(fs::path(marker.string() + ".go"), "");
    EXPECT_EQ(results_of(marker), all_refused(kPulls)) << read_file(b.root() / fmt::format("gone{}.err", i));
  }

  // In a private mount namespace, a copy mounted over the sibling's path and
  // run from there: in that namespace the sibling's path names the copy.
  const fs::path copy = b.root() / "mounted" / "python";
  copy_python(copy);
  for (int i = 0; i < kProcesses; ++i) {
    SCOPED_TRACE(fmt::format("bind mount {}", i));
    const fs::path marker = b.root() / fmt::format("mount{}", i);
    write_file(fs::path(marker.string() + ".go"), "");
    const std::string script = std::string(kPullPy) + kDirectPuller;
    std::vector<std::string> argv = {"/usr/bin/unshare", "--mount", "--propagation", "private", "--",
                                     "/bin/sh", "-c", "mount --bind \"$1\" \"$2\" && exec \"$2\" -c \"$3\" \"$4\" \"$5\" \"$6\"",
                                     "sh", copy.string(), sibling.string(), script, b.socket().string(),
                                     std::to_string(kPulls), marker.string()};
    const fs::path err = b.root() / fmt::format("mount{}.err", i);
    Proc p(argv, argv[0], b.env(), b.root() / fmt::format("mount{}.out", i), err);
    if (!wait_for_file(fs::path(marker.string() + ".ready"), 20s)) {
      GTEST_SKIP() << "the kernel refuses a private mount namespace with a bind mount here: " << read_file(err);
    }
    EXPECT_EQ(results_of(marker), all_refused(kPulls)) << read_file(err);
  }
  EXPECT_FALSE(service.poll());
  EXPECT_EQ(b.pull().status, 0);
}

// Runs the receiving outsider (kReceiver) under `launcher` (empty: directly),
// hands it `trials` connections of admitted siblings, each after a pull of its
// own, and returns what the outsider's pulls on them got. Every other sibling
// keeps its copy while the outsider pulls. nullopt when the outsider never
// listened (`why` then holds its error output).
std::optional<std::vector<std::string>> hand_over(Bundle& b, std::vector<std::string> launcher, int trials,
                                                  const std::string& claimed_sibling, std::string& why) {
  const fs::path hand = b.root() / "hand";
  const fs::path marker = b.root() / "handed";
  const fs::path err = b.root() / "handed.err";
  std::vector<std::string> argv = std::move(launcher);
  for (const std::string& a : {kPython.string(), std::string("-c"), std::string(kPullPy) + kReceiver,
                               b.socket().string(), hand.string(), std::to_string(trials), marker.string(),
                               claimed_sibling})
    argv.push_back(a);
  Proc outsider(argv, argv[0], b.env(), b.root() / "handed.out", err);
  if (!wait_for_file(fs::path(marker.string() + ".ready"), 20s)) {
    why = read_file(err);
    return std::nullopt;
  }
  for (int i = 0; i < trials; ++i) {
    auto r = b.client_run({"hand-over", hand.string(), i % 2 ? "500" : "0"});
    EXPECT_EQ(r.status, 0) << r.err;
  }
  auto results = results_of(marker);
  why = read_file(err);
  return results;
}

// An admitted sibling hands its connection to an outsider (SCM_RIGHTS): the
// outsider's requests are refused, whether the sibling still holds its copy or
// has gone. Also when the outsider owns a nested pid namespace, where a writer
// may claim the pid of any process in it as its credentials: it runs the
// sibling idle beside it and writes in the sibling's name. The service
// identifies no process outside its own pid namespace.
TEST_F(ServiceUnderAttack, ConnectionHandedToAnOutsiderIsNotAnsweredThere) {
  REQUIRE_ROOT();
  struct Case {
    std::vector<std::string> launcher;
    bool claims_sibling;
    const char* logged;  // the rejection's reason in the log
  };
  const Case cases[] = {
      {{}, false, "due to executable mismatch: postfix=_service"},
      {{"/usr/bin/unshare", "--pid", "--fork", "--kill-child", "--"}, true, "lives in another pid namespace"},
  };
  constexpr int kTrials = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.logged);
    Bundle b;
    Proc service = b.start();
    ASSERT_TRUE(b.wait_ready(service));
    std::string why;
    auto results = hand_over(b, c.launcher, kTrials, c.claims_sibling ? b.client().string() : "-", why);
    if (!results && c.claims_sibling) GTEST_SKIP() << "the kernel refuses a new pid namespace here: " << why;
    ASSERT_TRUE(results) << why;
    EXPECT_EQ(*results, all_refused(kTrials)) << why;
    const std::string log = read_file(b.log_file());
    EXPECT_TRUE(contains(log, c.logged)) << log;
    EXPECT_EQ(b.pull().status, 0);
  }
}


}  // namespace
