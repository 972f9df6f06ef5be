// Whole-program tests of the service: each test assembles a bundle tree in a
// temporary directory (the service binary, a custom-client file with a name of
// its own, a HOME of its own), starts the real program and looks at it from
// outside: its socket, pid file and log, a client talking to it, the files it
// writes. The unique names let the tests run in parallel.
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/service_program.h"

namespace {

using namespace qx_service_test;

// Checks of stored and pulled records against the pushed TOML texts, in Debian's
// Python: tomllib reads every file, PyNaCl opens the stored secrets with the
// machine key (the machine id as an upper-case UUID, cut to 32 bytes).
constexpr const char* kRecordCheck = R"PY(
import base64, re, sys, tomllib, nacl.exceptions, nacl.secret
def load(p):
    with open(p, 'rb') as f:
        return tomllib.load(f)
# The machine key; without a machine id the service keys with the device's
# public key instead, which is one of the pushed ones.
keys = []
try:
    mid = open('/etc/machine-id').read().strip()
    if re.fullmatch('[0-9a-fA-F]{32}', mid):
        keys.append('-'.join([mid[0:8], mid[8:12], mid[12:16], mid[16:20], mid[20:32]]).upper().encode())
except OSError:
    pass
for i in range(5, len(sys.argv), 2):
    keys.append(bytes(load(sys.argv[i])['key_pair'][1]))
boxes = [nacl.secret.SecretBox(k[:32].ljust(32, b'\0')) for k in keys]
def opened(s):
    assert s.startswith('00'), 'not in stored form: %r' % s
    raw = base64.b64decode(s[2:], validate=True)
    assert raw[0] == 1 and len(raw) > 41, 'bad stored form'
    for box in boxes:
        try:
            return box.decrypt(raw[25:], raw[1:25]).decode()
        except nacl.exceptions.CryptoError:
            pass
    raise SystemExit('stored secret opens with no key')
def identity_equal(got, exp, stored):
    plain = dict(got)
    if stored:
        assert 'id' not in got, 'plain id in the identity file'
        plain['id'] = opened(got['enc_id'])
        plain['password'] = opened(got['password'])
    for k in ('id', 'password', 'salt', 'key_pair', 'key_confirmed', 'keys_confirmed'):
        if plain.get(k) != exp.get(k):
            return 'identity %s: %r != %r' % (k, plain.get(k), exp.get(k))
    return None
def settings_equal(got, exp, stored):
    plain = dict(got)
    if stored:
        plain['unlock_pin'] = opened(got['unlock_pin'])
        if 'socks' in got:
            plain['socks'] = dict(got['socks'], password=opened(got['socks']['password']))
    for k in ('rendezvous_server', 'nat_type', 'serial', 'unlock_pin', 'socks', 'options'):
        if plain.get(k) != exp.get(k):
            return 'settings %s: %r != %r' % (k, plain.get(k), exp.get(k))
    return None
# argv: stored identity, stored settings, pulled identity, pulled settings, then
# the pushed versions as pairs. Each file must equal one complete version.
stored_id, stored_set, pulled_id, pulled_set = (load(p) for p in sys.argv[1:5])
versions = [(load(sys.argv[i]), load(sys.argv[i + 1])) for i in range(5, len(sys.argv), 2)]
def which(got, pick, equal, stored):
    errors = []
    for n, v in enumerate(versions):
        e = equal(got, v[pick], stored)
        if e is None:
            return n
        errors.append(e)
    raise SystemExit('matches no pushed version: ' + '; '.join(errors))
i = which(stored_id, 0, identity_equal, True)
s = which(stored_set, 1, settings_equal, True)
e = identity_equal(pulled_id, versions[i][0], False) or settings_equal(pulled_set, versions[s][1], False)
if e:
    raise SystemExit('pulled records differ from the files: ' + e)
print(i, s)
)PY";

// The secrets of one pushed version, as the test also searches for them.
struct Secrets {
  std::string password, unlock_pin, proxy_password;
  std::vector<uint8_t> secret_key;
};

// The TOML texts of a pushed version; `n` makes every field differ between versions.
std::pair<std::string, std::string> record_texts(int n, const Secrets& s) {
  std::string sk, pk;
  for (size_t i = 0; i < s.secret_key.size(); ++i) sk += fmt::format("{}{}", i ? ", " : "", s.secret_key[i]);
  for (int i = 0; i < 32; ++i) pk += fmt::format("{}{}", i ? ", " : "", s.secret_key[32 + i]);
  std::string identity = fmt::format(
      "id = \"{}\"\npassword = \"{}\"\nsalt = \"salt{}x\"\nkey_pair = [[{}], [{}]]\nkey_confirmed = {}\n"
      "\n[keys_confirmed]\n\"127.0.0.1:{}\" = true\n",
      100000000 + n, s.password, n, sk, pk, n % 2 ? "true" : "false", 21116 + n);
  std::string options;
  // Enough options that a torn write would show.
  for (int k = 0; k < 40; ++k) options += fmt::format("opt-{:02} = \"value-{}-{}\"\n", k, n, k);
  std::string settings = fmt::format(
      "rendezvous_server = \"127.0.0.1:{}\"\nnat_type = {}\nserial = {}\nunlock_pin = \"{}\"\n\n"
      "[socks]\nproxy = \"127.0.0.1:{}\"\nusername = \"user{}\"\npassword = \"{}\"\n\n[options]\n{}",
      21116 + n, 1 + n % 2, 3 + n, s.unlock_pin, 1080 + n, n, s.proxy_password, options);
  return {identity, settings};
}

Secrets make_secrets(int n) {
  Secrets s{fmt::format("Pw{}-never-logged-{}", n, ::getpid()), fmt::format("Pin{}x{}", n, ::getpid()),
            fmt::format("Proxy{}-hidden-{}", n, ::getpid()), {}};
  for (int i = 0; i < 64; ++i) s.secret_key.push_back(uint8_t(161 + n * 7 + i * 3));
  return s;
}

// The forms in which a secret key could leak into a text: its bytes as a list,
// hexadecimal and Base64.
std::vector<std::string> key_forms(const std::vector<uint8_t>& key) {
  std::string bytes(key.begin(), key.end());
  std::string list;
  for (int i = 0; i < 6; ++i) list += fmt::format("{}{}", i ? ", " : "", key[size_t(i)]);
  return {list, qx_test::to_hex(bytes.substr(0, 12)), base64(bytes).substr(0, 16), base64(bytes.substr(32))};
}

// Writes the pushed versions' files into the bundle's directory; returns the
// paths as (identity, settings) pairs.
std::vector<std::pair<fs::path, fs::path>> write_versions(const Bundle& b, int count,
                                                          std::vector<Secrets>* secrets = nullptr) {
  std::vector<std::pair<fs::path, fs::path>> out;
  for (int n = 0; n < count; ++n) {
    Secrets s = make_secrets(n);
    auto [identity, settings] = record_texts(n, s);
    fs::path p1 = b.root() / fmt::format("push{}.toml", n), p2 = b.root() / fmt::format("push{}-2.toml", n);
    write_file(p1, identity);
    write_file(p2, settings);
    out.emplace_back(p1, p2);
    if (secrets) secrets->push_back(s);
  }
  return out;
}

// Parses the stored and the pulled records and matches them with the versions;
// returns Python's answer ("<identity version> <settings version>").
::testing::AssertionResult records_match(Bundle& b, const std::vector<std::pair<fs::path, fs::path>>& versions,
                                         std::string* which = nullptr) {
  fs::path p1 = b.root() / "pulled.toml", p2 = b.root() / "pulled2.toml";
  auto pulled = b.pull(p1, p2);
  if (pulled.status != 0) return ::testing::AssertionFailure() << "pull failed: " << pulled.err;
  std::vector<std::string> args = {b.identity_file().string(), b.settings_file().string(), p1.string(), p2.string()};
  for (auto& [a, c] : versions) {
    args.push_back(a.string());
    args.push_back(c.string());
  }
  auto r = qx_test::run_python(kRecordCheck, args);
  if (r.status != 0) return ::testing::AssertionFailure() << r.err << r.out;
  if (which) *which = r.out;
  return ::testing::AssertionSuccess();
}

class ServiceProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(kServiceBin)) << kServiceBin;
    ASSERT_EQ(sodium_init() >= 0, true);
  }
};

TEST_F(ServiceProgram, StartUpLeavesSocketPidFileAndLogWithTheirModes) {
  REQUIRE_ROOT();
  Bundle b;
  Proc p = b.start();
  ASSERT_TRUE(b.wait_ready(p));

  EXPECT_EQ(mode_of(b.socket_dir()), mode_t(S_IFDIR | 0711));
  EXPECT_EQ(mode_of(b.socket()), mode_t(S_IFSOCK | 0666));
  EXPECT_EQ(mode_of(b.pid_file()), mode_t(S_IFREG | 0600));
  EXPECT_EQ(read_file(b.pid_file()), std::to_string(p.pid()));
  for (const fs::path& path : {b.socket_dir(), b.socket(), b.pid_file()}) {
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, ::geteuid()) << path;
  }

  // The user name as the user database gives it for the effective user.
  const passwd* pw = ::getpwuid(::geteuid());
  ASSERT_NE(pw, nullptr);
  const std::string log = read_file(b.log_file());
  EXPECT_TRUE(contains(log, fmt::format("Username: {}\n", pw->pw_name))) << log;
  EXPECT_TRUE(contains(log, "Started protected ipc service server: postfix=_service")) << log;
  EXPECT_LT(log.find("Username: "), log.find("Started protected ipc service server")) << log;
  // Nothing was written under the built-in name.
  EXPECT_FALSE(fs::exists(b.home() / "Library/Logs/Quendrix"));

  // With a client connected, every descriptor the service opened (log file,
  // listening and accepted sockets, the runtime's own) is close-on-exec.
  Proc holder({b.client().string(), b.socket().string(), "hold"}, b.client(), b.env(), b.root() / "held.txt",
              b.root() / "held-err.txt");
  auto end = std::chrono::steady_clock::now() + qx_test::scaled(kReadyTimeout);
  while (read_file(b.root() / "held.txt") != "held\n" && !holder.poll() && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(5ms);
  ASSERT_EQ(read_file(b.root() / "held.txt"), "held\n") << read_file(b.root() / "held-err.txt");
  int sockets = 0;
  for (const auto& entry : fs::directory_iterator(fmt::format("/proc/{}/fdinfo", p.pid()))) {
    const int fd = std::stoi(entry.path().filename().string());
    if (fd <= 2) continue;
    const std::string info = read_file(entry.path());
    const size_t at = info.find("flags:");
    ASSERT_NE(at, std::string::npos);
    const unsigned long flags = std::stoul(info.substr(at + 6), nullptr, 8);
    std::error_code ec;
    const std::string target = fs::read_symlink(fmt::format("/proc/{}/fd/{}", p.pid(), fd), ec).string();
    EXPECT_NE(flags & O_CLOEXEC, 0u) << "descriptor " << fd << " (" << target << ") is inherited by children";
    if (target.rfind("socket:", 0) == 0) ++sockets;
  }
  EXPECT_GE(sockets, 2) << "the listening and the accepted socket";
  EXPECT_FALSE(p.poll()) << "the service must keep running";
}

// The automatic-update thread runs beside the IPC server; its first round
// comes 30 s after the start and, with no session server answering on this
// machine, ends as an active session: no lock, no network, no download.
TEST_F(ServiceProgram, StartsTheUpdateThreadWhoseFirstRoundWaitsForSessions) {
  REQUIRE_ROOT();
  Bundle b;
  Proc p = b.start();
  ASSERT_TRUE(b.wait_ready(p));
  // The update thread starts beside the IPC server, so it may come up after
  // the socket answers: wait for it rather than look once.
  auto has_update_thread = [&] {
    std::error_code ec;
    for (const auto& t : fs::directory_iterator(fmt::format("/proc/{}/task", p.pid()), ec))
      if (qx_test::read_file(t.path() / "comm") == "quendrix-auto-u\n") return true;
    return false;
  };
  EXPECT_TRUE(qx_test::wait_until(has_update_thread, 10000));
  EXPECT_TRUE(qx_test::wait_until(
      [&] { return contains(read_file(b.log_file()), "[root-update] Auto-update scheduler thread started."); }, 10000));

  const auto end = std::chrono::steady_clock::now() + qx_test::scaled(45s);
  while (!contains(read_file(b.log_file()), "retrying in 10 min") && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(200ms);
  const std::string log = read_file(b.log_file());
  EXPECT_TRUE(contains(log, "[root-update] Running scheduled update check...")) << log;
  EXPECT_TRUE(contains(log, "[root-update] Active session in progress, retrying in 10 min.")) << log;
  EXPECT_FALSE(contains(log, "New version")) << log;
  EXPECT_FALSE(contains(log, "Failed to check for software update")) << log;
  EXPECT_FALSE(p.poll()) << "the service must keep running";
}

TEST_F(ServiceProgram, RunsWithClosedStandardStreamsAndSurvivesVanishedPeers) {
  REQUIRE_ROOT();
  Bundle b;
  Proc p = b.start_without_standard_streams();
  ASSERT_TRUE(b.wait_ready(p));
  for (int fd = 0; fd <= 2; ++fd)
    EXPECT_EQ(fs::read_symlink(fmt::format("/proc/{}/fd/{}", p.pid(), fd)), "/dev/null") << fd;

  // Every answer meets a connection the client has already closed: writing it
  // fails, and must not end the process.
  const std::string pull = R"({"t":"SyncConfig"})";
  auto answered = b.client_run({"send", pull});
  ASSERT_EQ(answered.out.rfind(R"({"t":"SyncConfig","c":)", 0), 0u) << answered.out << answered.err << read_file(b.log_file());
  auto dropped = b.client_run({"send-and-drop", pull, "50"});
  EXPECT_EQ(dropped.status, 0) << dropped.err;
  EXPECT_FALSE(p.poll());
  auto pulled = b.pull();
  EXPECT_EQ(pulled.status, 0) << pulled.err << read_file(b.log_file());
  EXPECT_FALSE(p.poll()) << "the service must keep running";
}

TEST_F(ServiceProgram, PushThenPullKeepsTheRecordsAndNeverShowsTheSecrets) {
  REQUIRE_ROOT();
  Bundle b;
  // Every record the service makes, at the finest level.
  Proc p = b.start({}, {"QUENDRIX_LOG=trace"});
  ASSERT_TRUE(b.wait_ready(p));
  std::vector<Secrets> secrets;
  auto versions = write_versions(b, 2, &secrets);

  for (size_t n = 0; n < versions.size(); ++n) {
    auto r = b.client_run({"push", versions[n].first.string(), versions[n].second.string()});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "SyncConfig\n");
    std::string which;
    ASSERT_TRUE(records_match(b, {versions[n]}, &which));
    EXPECT_EQ(which, "0 0\n");
  }
  // The stored files are private to the user.
  EXPECT_EQ(mode_of(b.identity_file()) & 0777, 0600u);
  EXPECT_EQ(mode_of(b.settings_file()) & 0777, 0600u);

  const std::string log = read_file(b.log_file());
  const std::string err = read_file(b.err_path());
  const std::string stored = read_file(b.identity_file()) + read_file(b.settings_file());
  ASSERT_FALSE(log.empty());
  for (const Secrets& s : secrets) {
    for (const std::string& secret : {s.password, s.unlock_pin, s.proxy_password}) {
      EXPECT_FALSE(contains(log, secret)) << secret;
      EXPECT_FALSE(contains(err, secret)) << secret;
      EXPECT_FALSE(contains(stored, secret)) << secret;
    }
    for (const std::string& form : key_forms(s.secret_key)) {
      EXPECT_FALSE(contains(log, form)) << form;
      EXPECT_FALSE(contains(err, form)) << form;
    }
  }
  EXPECT_FALSE(p.poll());
}

TEST_F(ServiceProgram, RefusesAnOutsideBinaryAndDropsNonSyncData) {
  REQUIRE_ROOT();
  Bundle b;
  Proc p = b.start();
  ASSERT_TRUE(b.wait_ready(p));

  // The same client program in other places and under other names.
  std::string lower = b.name();
  for (auto& ch : lower) ch = char(std::tolower(static_cast<unsigned char>(ch)));
  struct Case {
    fs::path exe;
    bool admitted;
  };
  const Case cases[] = {
      {kClientBin, false},                      // outside the bundle
      {b.macos() / "Other", false},             // beside the service, another name
      {b.resources() / b.name(), false},        // the application's name, another directory
      {b.macos() / lower, true},                // the application's name in another letter case
  };
  int refused = 0;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.exe.string());
    if (c.exe != kClientBin) fs::copy_file(kClientBin, c.exe);
    const fs::path out = b.root() / fmt::format("o{}.toml", i);
    auto r = qx_test::run_process({c.exe.string(), b.socket().string(), "pull", out.string(), out.string() + "2"});
    if (c.admitted) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_TRUE(fs::exists(out));
    } else {
      EXPECT_NE(r.status, 0) << r.out;
      EXPECT_FALSE(fs::exists(out));
      ++refused;
    }
  }

  // An admitted client sending Close: the filter ends the connection unanswered.
  auto close = b.client_run({"send", R"({"t":"Close"})"});
  EXPECT_EQ(close.status, 0) << close.err;
  EXPECT_EQ(close.out, "closed\n");

  const std::string log = read_file(b.log_file());
  const std::string mismatch =
      "Rejected unauthorized connection on protected service-scoped IPC channel due to executable mismatch: "
      "postfix=_service";
  int mismatches = 0;
  for (size_t at = log.find(mismatch); at != std::string::npos; at = log.find(mismatch, at + 1)) ++mismatches;
  // Throttled (5 s): the first refusal is logged, the others wait for the next line.
  EXPECT_GE(refused, 2);
  EXPECT_EQ(mismatches, 1) << log;
  EXPECT_TRUE(contains(log,
                       "Rejected non-sync data on protected _service IPC channel: postfix=_service, "
                       "data_kind=Discriminant(7), peer_uid=Some(0)"))
      << log;

  // Still serving.
  EXPECT_FALSE(p.poll());
  auto pulled = b.pull();
  EXPECT_EQ(pulled.status, 0) << pulled.err;
}

TEST_F(ServiceProgram, SecondInstanceExitsAndTheFirstKeepsServing) {
  REQUIRE_ROOT();
  Bundle b;
  Proc first = b.start();
  ASSERT_TRUE(b.wait_ready(first));

  Proc second = b.start();
  auto status = second.wait_for(kReadyTimeout);
  ASSERT_TRUE(status) << "the second instance kept running";
  EXPECT_EQ(*status, 0);
  const std::string log = read_file(b.log_file());
  // The bind failure, in the system's words.
  EXPECT_TRUE(contains(log, "Failed to start ipc_service: Address already in use")) << log;

  EXPECT_FALSE(first.poll());
  EXPECT_EQ(read_file(b.pid_file()), std::to_string(first.pid()));
  auto pulled = b.pull();
  EXPECT_EQ(pulled.status, 0) << pulled.err;
}

TEST_F(ServiceProgram, RestartAfterKillReplacesTheStaleSocket) {
  REQUIRE_ROOT();
  Bundle b;
  Proc first = b.start();
  ASSERT_TRUE(b.wait_ready(first));
  first.kill_and_reap();
  ASSERT_TRUE(fs::is_socket(b.socket())) << "the killed service leaves its socket";
  // A second name keeps the stale socket's inode from being reused.
  const fs::path stale = b.socket_dir() / "stale";
  fs::create_hard_link(b.socket(), stale);
  struct stat before {};
  ASSERT_EQ(::lstat(stale.c_str(), &before), 0);

  Proc second = b.start();
  ASSERT_TRUE(b.wait_ready(second));
  struct stat after {};
  ASSERT_EQ(::lstat(b.socket().c_str(), &after), 0);
  EXPECT_NE(before.st_ino, after.st_ino) << "a new socket in place of the stale one";
  EXPECT_EQ(mode_of(b.socket()), mode_t(S_IFSOCK | 0666));
  auto pulled = b.pull();
  EXPECT_EQ(pulled.status, 0) << pulled.err;
}

// A push refused because the disk is full changes nothing: a pull shows the
// stored records, no temporary file stays behind, and the same push made once
// there is room again is written.
TEST_F(ServiceProgram, PushRefusedOnAFullDiskIsWrittenWhenRetried) {
  REQUIRE_ROOT();
  Bundle b;
  fs::create_directories(b.prefs());
  // A small file system of its own for the preferences directory.
  auto mounted = qx_test::run_process({"/usr/bin/mount", "-t", "tmpfs", "-o", "size=256k", "tmpfs", b.prefs().string()});
  if (mounted.status != 0) GTEST_SKIP() << "cannot mount a tmpfs here: " << mounted.err;
  struct Unmount {
    fs::path at;
    ~Unmount() { (void)qx_test::run_process({"/usr/bin/umount", "-l", at.string()}); }
  } unmount{b.prefs()};

  Proc p = b.start();
  ASSERT_TRUE(b.wait_ready(p));
  auto versions = write_versions(b, 2);
  auto push = [&](int n) { return b.client_run({"push", versions[size_t(n)].first.string(), versions[size_t(n)].second.string()}); };
  auto first = push(0);
  ASSERT_EQ(first.status, 0) << first.out << first.err;

  // Fill the file system.
  {
    std::ofstream filler(b.prefs() / "filler", std::ios::binary);
    const std::string block(4096, 'f');
    while (filler.write(block.data(), block.size())) {}
  }
  auto entries = [&] {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(b.prefs())) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  };
  const auto before = entries();
  auto refused = push(1);
  EXPECT_NE(refused.status, 0);
  EXPECT_TRUE(contains(refused.out, "SecurityConfigError")) << refused.out << refused.err;
  std::string which;
  ASSERT_TRUE(records_match(b, {versions[0]}, &which)) << "a pull shows only what is stored";
  EXPECT_EQ(entries(), before) << "no temporary file left behind";

  fs::remove(b.prefs() / "filler");
  auto retried = push(1);
  EXPECT_EQ(retried.status, 0) << retried.out << retried.err;
  ASSERT_TRUE(records_match(b, {versions[1]}, &which)) << "the retried push is written";
}

TEST_F(ServiceProgram, KilledDuringPushesLeavesCompleteFiles) {
  REQUIRE_ROOT();
  Bundle b;
  auto versions = write_versions(b, 3);
  std::vector<std::string> loop = {b.client().string(), b.socket().string(), "push-loop"};
  for (auto& [a, c] : versions) {
    loop.push_back(a.string());
    loop.push_back(c.string());
  }
  std::mt19937 rng(std::random_device{}());
  constexpr int kRounds = 15;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    Proc service = b.start();
    ASSERT_TRUE(b.wait_ready(service));
    if (round > 0) {
      // What the killed service left behind: complete files, and a pull answers.
      ASSERT_TRUE(records_match(b, versions));
    }
    const fs::path acks = b.root() / "acks.txt";
    Proc client(loop, loop[0], b.env(), acks, b.root() / "client-err.txt");
    ASSERT_TRUE(client.started());
    // Let a few pushes through, then kill at a random moment of the next ones.
    auto end = std::chrono::steady_clock::now() + qx_test::scaled(kReadyTimeout);
    auto acked = [&] {
      std::string t = read_file(acks);
      return std::count(t.begin(), t.end(), '\n');
    };
    while (acked() < 2 && std::chrono::steady_clock::now() < end && !client.poll())
      std::this_thread::sleep_for(1ms);
    ASSERT_FALSE(client.poll()) << read_file(b.root() / "client-err.txt");
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 20000));
    service.kill_and_reap();
    auto st = client.wait_for(30s);
    ASSERT_TRUE(st) << "the client must notice the service's end";
  }
  Proc last = b.start();
  ASSERT_TRUE(b.wait_ready(last));
  EXPECT_TRUE(records_match(b, versions));
}

// The property lists expected for an application name and bundle identifier,
// as a Python literal.
std::string expected_plists(const std::string& name, const std::string& bundle_id) {
  std::string lower = name;
  for (auto& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
  const std::string app = "/Applications/" + name + ".app/Contents/MacOS/";
  return fmt::format(
      R"({{'daemon': {{'Label': 'com.dravonk.{0}_service', 'AssociatedBundleIdentifiers': '{1}', 'KeepAlive': True,
 'ThrottleInterval': 1, 'ProgramArguments': ['/bin/sh', '-c', '{2}service'], 'RunAtLoad': True,
 'WorkingDirectory': '{2}', 'StandardErrorPath': '/var/log/{3}_service.err',
 'StandardOutPath': '/var/log/{3}_service.out'}},
 'agent': {{'Label': 'com.dravonk.{0}_server', 'AssociatedBundleIdentifiers': '{1}',
 'LimitLoadToSessionType': ['LoginWindow', 'Aqua'],
 'KeepAlive': {{'SuccessfulExit': False, 'AfterInitialDemand': False}}, 'ThrottleInterval': 1, 'RunAtLoad': True,
 'ProgramArguments': ['{2}{0}', '--server'], 'WorkingDirectory': '{2}', 'ProcessType': 'Interactive'}}}})",
      name, bundle_id, app, lower);
}

// Reads both files with plistlib, converts each with plistutil to the binary
// form and reads that too; all must equal the expected dictionaries, keys in order.
constexpr const char* kPlistCheck = R"PY(
import ast, plistlib, subprocess, sys
exp = ast.literal_eval(sys.argv[1])
for kind, path in (('daemon', sys.argv[2]), ('agent', sys.argv[3])):
    with open(path, 'rb') as f:
        xml = plistlib.load(f, dict_type=dict)
    binary = subprocess.run(['plistutil', '-i', path, '-o', '-', '-f', 'bin'], check=True,
                            capture_output=True).stdout
    converted = plistlib.loads(binary, fmt=plistlib.FMT_BINARY)
    if xml != exp[kind] or list(xml) != list(exp[kind]):
        raise SystemExit('%s: %r' % (kind, xml))
    if converted != exp[kind]:
        raise SystemExit('%s via plistutil: %r' % (kind, converted))
)PY";

// Removes the files it names when it goes.
struct RemoveFiles {
  std::vector<fs::path> paths;
  ~RemoveFiles() {
    std::error_code ec;
    for (auto& p : paths) fs::remove(p, ec);
  }
};

TEST_F(ServiceProgram, WritePlistsWritesBothDefinitions) {
  REQUIRE_ROOT();
  fs::create_directories("/Library/LaunchDaemons");
  fs::create_directories("/Library/LaunchAgents");
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::optional<std::string> bundle_id;  // CFBundleIdentifier of Contents/Info.plist
    bool existing;                         // older definitions are in place
  };
  const Case cases[] = {
      {"bundle identifier from Info.plist", {"--write-plists"}, "org.example.qxtest-bundle", false},
      {"no Info.plist: lower-case name", {"--write-plists"}, std::nullopt, false},
      {"further arguments are ignored", {"--write-plists", "extra", "--x"}, "org.example.other", false},
      {"older definitions are replaced", {"--write-plists"}, std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Letter case and a hyphen, so the lower-cased places show.
    Bundle b(std::nullopt, "QxT-Pl" + unique_name().substr(3));
    if (c.bundle_id)
      write_file(b.contents() / "Info.plist",
                 fmt::format("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
                             "<key>CFBundleIdentifier</key>\n<string>{}</string>\n</dict>\n</plist>\n",
                             *c.bundle_id));
    std::string lower = b.name();
    for (auto& ch : lower) ch = char(std::tolower(static_cast<unsigned char>(ch)));
    const fs::path daemon = "/Library/LaunchDaemons/com.dravonk." + b.name() + "_service.plist";
    const fs::path agent = "/Library/LaunchAgents/com.dravonk." + b.name() + "_server.plist";
    RemoveFiles cleanup{{daemon, agent}};
    if (c.existing) {
      for (const fs::path& p : {daemon, agent}) {
        write_file(p, std::string(8000, 'x'));
        fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write);
      }
    }

    // The files get 0644 whatever the umask.
    mode_t old_mask = ::umask(077);
    Proc p = b.start(c.args);
    auto status = p.wait_for(kReadyTimeout);
    ::umask(old_mask);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0) << read_file(b.err_path());
    EXPECT_EQ(read_file(b.err_path()), "");
    EXPECT_EQ(mode_of(daemon), mode_t(S_IFREG | 0644));
    EXPECT_EQ(mode_of(agent), mode_t(S_IFREG | 0644));
    auto r = qx_test::run_python(
        kPlistCheck,
        {expected_plists(b.name(), c.bundle_id ? *c.bundle_id : "com.dravonk." + lower), daemon, agent});
    EXPECT_EQ(r.status, 0) << r.err << r.out;
    // The plist mode neither logs nor serves.
    EXPECT_FALSE(fs::exists(b.home() / "Library/Logs"));
    EXPECT_FALSE(fs::exists(b.socket_dir()));
  }
}

TEST_F(ServiceProgram, WritePlistsFailures) {
  REQUIRE_ROOT();
  fs::create_directories("/Library/LaunchDaemons");
  fs::create_directories("/Library/LaunchAgents");
  const std::string rule =
      "Application name must start with a letter, number, or underscore and contain only letters, numbers, "
      "hyphens, and underscores.";
  struct Case {
    std::string app_name;
    std::string message;
  };
  const Case cases[] = {
      {"bad name", rule},
      {"-leading-hyphen", rule},
      {"../escape", rule},
      {"semi;colon", rule},
      {"", "Application name must not be empty."},
  };
  const bool builtin_existed = fs::exists("/Library/LaunchDaemons/com.dravonk.Quendrix_service.plist");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.app_name);
    Bundle b(custom_client_text(c.app_name));
    Proc p = b.start({"--write-plists"});
    auto status = p.wait_for(kReadyTimeout);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 1);
    EXPECT_EQ(read_file(b.err_path()), "Failed to write plists: " + c.message + "\n");
    EXPECT_FALSE(fs::exists("/Library/LaunchDaemons/com.dravonk." + c.app_name + "_service.plist"));
  }
  {
    // A directory in the daemon definition's place: the rename fails, the error
    // is reported, the temporary file goes and the agent is not written.
    SCOPED_TRACE("target is a directory");
    Bundle b;
    const fs::path daemon = "/Library/LaunchDaemons/com.dravonk." + b.name() + "_service.plist";
    const fs::path agent = "/Library/LaunchAgents/com.dravonk." + b.name() + "_server.plist";
    fs::create_directories(daemon);
    struct Cleanup {
      fs::path dir, agent;
      ~Cleanup() {
        std::error_code ec;
        fs::remove_all(dir, ec);
        fs::remove(agent, ec);
      }
    } cleanup{daemon, agent};
    Proc p = b.start({"--write-plists"});
    auto status = p.wait_for(kReadyTimeout);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 1);
    EXPECT_EQ(read_file(b.err_path()), "Failed to write plists: Is a directory (os error 21)\n");
    EXPECT_FALSE(fs::exists(agent));
    for (const auto& e : fs::directory_iterator("/Library/LaunchDaemons"))
      EXPECT_NE(e.path().filename().string().rfind(daemon.filename().string() + ".tmp.", 0), 0u) << e.path();
  }
  // The refused name did not fall back to definitions of the built-in one.
  if (!builtin_existed) {
    EXPECT_FALSE(fs::exists("/Library/LaunchDaemons/com.dravonk.Quendrix_service.plist"));
  }
}

TEST_F(ServiceProgram, ArgumentRules) {
  REQUIRE_ROOT();
  enum Outcome { Serves, Aborts };
  struct Case {
    const char* what;
    std::vector<std::string> argv;  // argv[0] included; "@" stands for the service's path
    Outcome outcome;
  };
  const Case cases[] = {
      {"no arguments", {"@"}, Serves},
      {"--write-plists in second position", {"@", "x", "--write-plists"}, Serves},
      {"--write-plists in another case", {"@", "--Write-Plists"}, Serves},
      {"--write-plists with text appended", {"@", "--write-plists2"}, Serves},
      {"--write-plists with a blank appended", {"@", "--write-plists "}, Serves},
      {"an empty argument list", {}, Serves},
      {"non-UTF-8 first argument", {"@", "\xff"}, Aborts},
      {"non-UTF-8 after --write-plists", {"@", "--write-plists", "ok", "\xc3("}, Aborts},
      {"non-UTF-8 program name", {"@\xe2\x82"}, Aborts},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bundle b;
    std::vector<std::string> argv = c.argv;
    for (auto& a : argv)
      if (!a.empty() && a[0] == '@') a = b.service().string() + a.substr(1);
    Proc p = b.start_argv(argv);
    if (c.outcome == Serves) {
      EXPECT_TRUE(b.wait_ready(p));
      // The log files are named after the program; without a program name the
      // fallback name holds.
      const std::string base = argv.empty() ? "quendrix" : "service";
      EXPECT_TRUE(fs::exists(b.log_dir(b.name()) / (base + "_rCURRENT.log")));
      EXPECT_FALSE(fs::exists("/Library/LaunchDaemons/com.dravonk." + b.name() + "_service.plist"));
    } else {
      auto status = p.wait_for(kReadyTimeout);
      ASSERT_TRUE(status);
      EXPECT_EQ(*status, 128 + SIGABRT);
      // Stopped before anything was set up.
      EXPECT_FALSE(fs::exists(b.home() / "Library"));
      EXPECT_FALSE(fs::exists(b.socket_dir()));
    }
  }
}

// How a custom-client file's text decides the application name, seen from
// outside: under the file's name the socket and log directories carry it; a
// refused file leaves the built-in name, which the log directory then shows.
TEST_F(ServiceProgram, CustomClientFileDecidesTheName) {
  REQUIRE_ROOT();
  enum Result { Renamed, Builtin };
  struct Case {
    const char* what;
    std::function<std::optional<std::string>(const std::string& name)> text;  // nullopt: a directory
    Result result;
  };
  auto json = [](const std::string& s) { return base64(s); };
  auto obj = [](const std::string& name) { return fmt::format(R"({{"app-name":"{}"}})", name); };
  // The object followed by blanks until its length leaves `rest` over a multiple of 3.
  auto padded = [](std::string body, size_t rest) {
    while (body.size() % 3 != rest) body += ' ';
    return body;
  };
  static const std::string kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  auto nested = [&](const std::string& name, int arrays) {
    return fmt::format(R"({{"app-name":"{}","deep":{}{}}})", name, std::string(size_t(arrays), '['),
                       std::string(size_t(arrays), ']'));
  };
  const Case cases[] = {
      {"plain", [&](auto& n) { return json(obj(n)); }, Renamed},
      {"followed by a line feed", [&](auto& n) { return json(obj(n)) + "\n"; }, Renamed},
      {"Unicode white space around",
       [&](auto& n) { return "\xC2\xA0\t \xE3\x80\x80" + json(obj(n)) + "\r\n\xE2\x80\xA8"; }, Renamed},
      {"white space around the JSON object", [&](auto& n) { return json(" \n\t" + obj(n) + "\r\n "); }, Renamed},
      {"a later app-name wins", [&](auto& n) { return json(R"({"app-name":"First",)" + obj(n).substr(1)); },
       Renamed},
      {"other members of every type", [&](auto& n) {
         return json(R"({"default-settings":{"view-only":"Y","x":true},"override-settings":[1],"password":"p",)"
                     R"("n":1,"o":{},)" +
                     obj(n).substr(1));
       },
       Renamed},
      {"nesting of 128 levels", [&](auto& n) { return json(nested(n, 127)); }, Renamed},
      {"nesting of 129 levels", [&](auto& n) { return json(nested(n, 128)); }, Builtin},
      {"line break inside the Base64 text",
       [&](auto& n) {
         std::string t = json(obj(n));
         return t.substr(0, 8) + "\n" + t.substr(8);
       },
       Builtin},
      {"missing padding",
       [&](auto& n) {
         std::string t = json(padded(obj(n), 1));  // ends in "=="
         return t.substr(0, t.size() - 2);
       },
       Builtin},
      {"non-zero trailing bits",
       [&](auto& n) {
         std::string t = json(padded(obj(n), 1));
         // The symbol before "==" carries four unused bits, which must be zero.
         size_t last = t.size() - 3;
         t[last] = kAlphabet[kAlphabet.find(t[last]) | 1];
         return t;
       },
       Builtin},
      {"URL-safe alphabet",
       [&](auto& n) {
         // Every aligned triple of '?' and '>' ends in the symbol '+' or '/'.
         std::string t = json(R"({"z":"???>>>???>>>",)" + obj(n).substr(1));
         std::replace(t.begin(), t.end(), '+', '-');
         std::replace(t.begin(), t.end(), '/', '_');
         return t;
       },
       Builtin},
      {"a JSON array", [&](auto& n) { return json(fmt::format("[{}]", obj(n))); }, Builtin},
      {"text after the object", [&](auto& n) { return json(obj(n) + " x"); }, Builtin},
      {"app-name as a number", [&](auto&) { return json(R"({"app-name":42})"); }, Builtin},
      {"app-name breaking the name rule", [&](auto& n) { return json(obj(n + " x")); }, Builtin},
      {"app-name with a slash", [&](auto& n) { return json(obj("../" + n)); }, Builtin},
      {"empty file", [&](auto&) { return std::string(); }, Builtin},
      {"not UTF-8", [&](auto& n) { return json(obj(n)) + "\xff"; }, Builtin},
      {"a directory in its place", [&](auto&) { return std::optional<std::string>(); }, Builtin},
  };
  const bool builtin_dir_existed = fs::exists("/tmp/Quendrix-service");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = unique_name();
    auto text = c.text(name);
    Bundle b(text ? *text : std::string(), name);
    if (!text) {
      fs::remove(b.resources() / "custom_.txt");
      fs::create_directory(b.resources() / "custom_.txt");
    }
    Proc p = b.start();
    if (c.result == Renamed) {
      EXPECT_TRUE(b.wait_ready(p));
      EXPECT_TRUE(fs::exists(b.log_file()));
    } else {
      // The built-in name's log directory appears; whether that name's socket was
      // free depends on what else runs on the machine, so the start record or the
      // bind failure both do.
      const fs::path log = b.log_dir("Quendrix") / "service_rCURRENT.log";
      auto end = std::chrono::steady_clock::now() + qx_test::scaled(kReadyTimeout);
      std::string text_now;
      while (std::chrono::steady_clock::now() < end) {
        text_now = read_file(log);
        if (contains(text_now, "Started protected ipc service server") ||
            contains(text_now, "Failed to start ipc_service"))
          break;
        std::this_thread::sleep_for(10ms);
      }
      EXPECT_TRUE(contains(text_now, "Started protected ipc service server") ||
                  contains(text_now, "Failed to start ipc_service"))
          << text_now;
      EXPECT_FALSE(fs::exists(b.socket_dir()));
      EXPECT_FALSE(fs::exists(b.log_dir(name)));
      p.kill_and_reap();
    }
  }
  if (!builtin_dir_existed) {
    std::error_code ec;
    fs::remove_all("/tmp/Quendrix-service", ec);
  }
}

}  // namespace

namespace {

// The hardware-codec self-check's child: it must never become a second service.
TEST(ServiceCheckChild, ExitsAtOnceWithoutServing) {
  Bundle b;
  Proc p = b.start({"--check-hwcodec-config"});
  auto status = p.wait_for(kReadyTimeout);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
  EXPECT_FALSE(fs::exists(b.socket()));
}

}  // namespace
