/*
 * Checks the identity code against fake system sources and a temporary HOME: how ids are made,
 * checked and stored, how the key pair is generated, cached and written back, and how the machine
 * identifier is retried and replaced by the public key. The code under test keeps process-wide
 * state, so the fixture resets the key-pair cache, the in-memory record and the machine identifier
 * around each test. Many tests judge the outcome by captured log lines and by the file's content.
 * The last two cover threads marked non-blocking.
 */
#include "libs/pvk_common/config/identity.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "libs/pvk_common/base/blocking.h"
#include "libs/pvk_common/config/config.h"
#include "libs/pvk_common/config/options.h"
#include "libs/pvk_common/config/password_security.h"
#include "libs/pvk_common/config/store_internal.h"
#include "libs/pvk_common/log/log.h"
#include "libs/sys/current_user.h"
#include "libs/sys/hostname.h"
#include "libs/sys/machine_id.h"
#include "libs/sys/network.h"
#include "libs/sys/testing/fakes.h"
#include "tests/support/support.h"

namespace pvk_common::config {
namespace {

using pvk_common::log::Capture;
using pvk_common::log::Level;

// Two different identifiers play two machines: an id encrypted under one must not decrypt under
// the other.
constexpr const char* kMachineA = "11111111-2222-3333-4444-555555555555";
constexpr const char* kMachineB = "AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE";

// Passing a pair also serves the machine identifier tests, which then get a known public key as
// fallback without generating or storing one.
void set_cached_pair(std::optional<KeyPair> pair) {
  auto& cache = key_pair_cache();
  std::lock_guard lock(cache.mu);
  cache.pair = std::move(pair);
}

// A temporary HOME, a fixed machine identifier and network, an empty key-pair cache
// and a known in-memory Config.
class IdentityTest : public ::testing::Test {
 protected:
  // The members are initialised before this body, so HOME and the network are already replaced
  // when set_memory() first touches the configuration cache. The machine identifier is replaced
  // first here for the same reason: that first load may need it.
  IdentityTest() {
    use_machine(kMachineA);
    net_->links = {{"lo", {0, 0, 0, 0, 0, 0}}, {"eth0", {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}}};
    set_cached_pair(std::nullopt);
    set_memory(Config{});
    // The first use of the cache in a process runs the first load, which may store.
    std::filesystem::remove(Config::file_path(""));
  }
  ~IdentityTest() override {
    // The body runs before the members are destroyed, so the caches are emptied while the fakes
    // are still installed.
    set_cached_pair(std::nullopt);
    pvk_common::reset_machine_id();
  }
  void use_machine(const char* id) {
    // emplace() destroys an earlier substitution before making the new one, so calling this twice
    // in a test does not nest them.
    machine_.emplace(sys::machine_id_source(), std::make_shared<sys::FakeMachineId>(id));
    // Without the reset, the cell would keep answering with the previous machine's identifier.
    pvk_common::reset_machine_id();
  }
  static void set_memory(Config cfg) {
    auto& c = store_internal::config_cache();
    std::unique_lock lock(c.mu);
    // Assigned directly, not through Config::set(), so that preparing a test writes no file and
    // leaves the key-pair cache alone.
    c.value = std::move(cfg);
  }
  static Config memory() { return Config::get(); }
  std::string file_bytes() const { return qx_test::read_file(Config::file_path("")); }
  bool file_exists() const { return std::filesystem::exists(Config::file_path("")); }

  qx_test::TempDir home_;
  // Must stay below home_, whose path it reads; in the same way net_guard_ needs net_ to exist
  // already.
  qx_test::EnvGuard env_{"HOME", home_.path().string()};
  std::shared_ptr<sys::FakeNetwork> net_ = std::make_shared<sys::FakeNetwork>();
  sys::ScopedSource<sys::NetworkSource> net_guard_{sys::network_source(), net_};
  std::optional<sys::ScopedSource<sys::MachineIdSource>> machine_;
};

TEST_F(IdentityTest, IdFromHardwareAddress) {
  struct Case {
    std::vector<sys::LinkAddress> links;
    std::optional<std::string> want;
  } cases[] = {
      {{{"lo", {0, 0, 0, 0, 0, 0}}, {"eth0", {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}}}, "36914261"},
      {{{"en0", {0xab, 0xcd, 0xff, 0xff, 0xff, 0xff}}}, "536870911"},
      {{{"en0", {0xab, 0xcd, 0x00, 0x00, 0x00, 0x00}}}, "0"},  // vendor bytes ignored, not all zero
      {{{"short", {0x01, 0x02}}, {"en1", {0x00, 0x00, 0x00, 0x00, 0x00, 0x01}}}, "1"},
      {{{"lo", {0, 0, 0, 0, 0, 0}}}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    net_->links = c.links;
    Capture cap;
    EXPECT_EQ(id_from_mac_address(), c.want);
    if (c.want) {
      EXPECT_EQ(cap.find("Generated id " + *c.want, Level::Info).size(), 1u);
    }
  }
}

TEST_F(IdentityTest, IdFromHostNameOnlyWhenBuiltInFlagSaysY) {
  sys::ScopedSource<sys::HostNameSource> host(sys::host_name_source(),
                                              std::make_shared<sys::FakeHostName>("Office Mac 2"));
  // The comparison is exact: lower case, other affirmative words and an empty value all leave the
  // hardware address in use.
  for (const char* value : {"Y", "y", "yes", "1", ""}) {
    builtin_settings().replace({{"allow-hostname-as-id", value}});
    EXPECT_EQ(Config::generate_id(), std::string(value) == "Y" ? "Office-Mac-2" : "36914261") << value;
  }
  // With the setting absent the result is the same as with any value other than "Y".
  builtin_settings().replace({});
  EXPECT_EQ(Config::generate_id(), "36914261");

  // Host name unreadable or not UTF-8: warning, then the hardware-address id.
  sys::ScopedSource<sys::HostNameSource> dead(sys::host_name_source(),
                                              std::make_shared<sys::FakeHostName>("x", sys::FailPlan::always()));
  Capture cap;
  EXPECT_EQ(generate_id_from(true), "36914261");
  EXPECT_EQ(cap.find("Failed to get hostname, \"host name unavailable\", fallback to auto id", Level::Warn).size(), 1u);
  // The byte 0xFF cannot occur in UTF-8, so this name is readable but still refused.
  sys::ScopedSource<sys::HostNameSource> bad(sys::host_name_source(), std::make_shared<sys::FakeHostName>("a\xFF"));
  EXPECT_EQ(generate_id_from(true), "36914261");
}

TEST_F(IdentityTest, FirstLoadChecksTheId) {
  // enc_id that decrypts here: the id comes back, nothing is written.
  Config rec;
  rec.id = "123456789";
  // Storing encrypts the id under machine A, so the first load below can decrypt it.
  ASSERT_TRUE(Config::store(rec).ok());
  const std::string written = file_bytes();
  EXPECT_EQ(written.find("123456789"), std::string::npos);  // never in clear
  EXPECT_EQ(init_config_cache().id, "123456789");
  // Identical bytes show that a load which decrypts cleanly does not write the record again.
  EXPECT_EQ(file_bytes(), written);

  // The same file on another machine: a new id from the hardware address, stored.
  use_machine(kMachineB);
  Capture cap;
  Config moved = init_config_cache();
  EXPECT_EQ(moved.id, "36914261");
  EXPECT_EQ(cap.find("ID is invalid, generating new one", Level::Warn).size(), 1u);
  EXPECT_NE(file_bytes(), written);
  // The file carries the new id in enc_id alone, so loading it without the first-load checks gives
  // an empty plain id.
  EXPECT_EQ(load_config_file<Config>("").id, "");
  EXPECT_EQ(password_security::decrypt_versioned_str(load_config_file<Config>("").enc_id, "00").text, "36914261");
}

TEST_F(IdentityTest, FirstLoadKeepsPlainIdAndGivesUpAfterThreeAttempts) {
  std::filesystem::create_directories(Config::file_path("").parent_path());
  // With an id and no enc_id, the record takes the plain-id branch: the id is kept and written
  // back encrypted.
  qx_test::write_file(Config::file_path(""), "id = \"plain-id\"\n");
  Config loaded = init_config_cache();
  EXPECT_EQ(loaded.id, "plain-id");
  Config on_disk = load_config_file<Config>("");
  EXPECT_EQ(on_disk.id, "");
  EXPECT_EQ(password_security::decrypt_versioned_str(on_disk.enc_id, "00").text, "plain-id");

  // No id at all and no usable hardware address: three attempts, nothing stored.
  qx_test::write_file(Config::file_path(""), "salt = \"s\"\n");
  // Without links generate_id() returns nothing, so each of the attempts fails.
  net_->links.clear();
  Capture cap;
  Config kept = init_config_cache();
  EXPECT_EQ(kept.id, "");
  EXPECT_EQ(cap.find("Failed to generate new id", Level::Error).size(), 3u);
  // Giving up must leave the file as it was, byte for byte.
  EXPECT_EQ(file_bytes(), "salt = \"s\"\n");
}

TEST_F(IdentityTest, GetIdGeneratesAndStoresOnce) {
  EXPECT_EQ(Config::get_id(), "36914261");
  EXPECT_EQ(memory().id, "36914261");
  EXPECT_EQ(password_security::decrypt_versioned_str(load_config_file<Config>("").enc_id, "00").text, "36914261");
  // Generating would now fail and give an empty string, so getting the same id again proves that
  // it was kept.
  net_->links.clear();
  EXPECT_EQ(Config::get_id(), "36914261");  // kept, not generated again

  set_memory(Config{});
  std::filesystem::remove(Config::file_path(""));
  EXPECT_EQ(Config::get_id(), "");  // generation fails: empty, nothing stored
  EXPECT_FALSE(file_exists());
}

TEST_F(IdentityTest, KeyConfirmedClearsMapOnlyWhenItChanges) {
  Config rec;
  rec.keys_confirmed = {{"a", true}};
  // Only the in-memory record is set, so a file that appears later must come from
  // set_key_confirmed().
  set_memory(rec);
  Config::set_key_confirmed(false);  // unchanged: nothing stored, the map survives
  EXPECT_FALSE(file_exists());
  EXPECT_EQ(memory().keys_confirmed.size(), 1u);
  Config::set_key_confirmed(true);
  EXPECT_TRUE(Config::get_key_confirmed());
  EXPECT_TRUE(file_exists());
  // Confirming changes the flag and keeps the map; it is the step back to false that clears it.
  EXPECT_EQ(memory().keys_confirmed.size(), 1u);
  Config::set_key_confirmed(false);
  EXPECT_TRUE(memory().keys_confirmed.empty());
  EXPECT_FALSE(load_config_file<Config>("").key_confirmed);
}

// The pair handed out, its secret key copied out of the wiping holder.
KeyPair plain_key_pair() {
  auto got = Config::get_key_pair();
  return {*got.first, got.second};
}

TEST_F(IdentityTest, GeneratedKeyPairIsTheEd25519PairOfItsSeed) {
  Capture cap;
  // Both the cache and the file are empty here, so the call has to generate a pair.
  const KeyPair pair = plain_key_pair();
  ASSERT_EQ(pair.first.size(), 64u);
  ASSERT_EQ(pair.second.size(), 32u);
  EXPECT_EQ(cap.find("Generated new keypair for id: ", Level::Info).size(), 1u);
  // PyNaCl derives the public key from the first 32 bytes of the secret key, an independent check
  // that those bytes are the seed.
  auto r = qx_test::run_python(R"(
import sys, nacl.signing
sk = bytes.fromhex(sys.argv[1])
key = nacl.signing.SigningKey(sk[:32])
print(bytes(key.verify_key).hex())
)",
                               {qx_test::to_hex(std::string(pair.first.begin(), pair.first.end()))});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string pk_hex = qx_test::to_hex(std::string(pair.second.begin(), pair.second.end()));
  EXPECT_EQ(r.out.substr(0, r.out.find('\n')), pk_hex);
  // The second half of libsodium's 64-byte secret key repeats the public key.
  EXPECT_EQ(std::vector<uint8_t>(pair.first.begin() + 32, pair.first.end()), pair.second);

  // The write-back thread stores it; wait for it without a fixed sleep.
  Config on_disk;
  // At most 500 waits of 10 ms, about 5 seconds, and the loop ends as soon as the file holds the
  // pair.
  for (int i = 0; i < 500 && on_disk.key_pair != pair; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    on_disk = load_config_file<Config>("");
  }
  EXPECT_EQ(on_disk.key_pair, pair);
  // The write-back sets the in-memory record before it stores it, so once the file shows the pair,
  // memory has it too.
  EXPECT_EQ(memory().key_pair, pair);
}

TEST_F(IdentityTest, KeyPairCacheFilledReusedInvalidated) {
  // These bytes are not real keys; the cache compares and copies them without using them as keys.
  KeyPair first{std::vector<uint8_t>(64, 1), std::vector<uint8_t>(32, 2)};
  KeyPair second{std::vector<uint8_t>(64, 3), std::vector<uint8_t>(32, 4)};
  Config rec;
  rec.key_pair = first;
  ASSERT_TRUE(Config::store(rec).ok());
  EXPECT_EQ(plain_key_pair(), first);  // read from the file

  Config other;
  other.key_pair = second;
  ASSERT_TRUE(Config::store(other).ok());
  // Config::store() writes the file without touching the cache, so the first pair is still handed
  // out.
  EXPECT_EQ(plain_key_pair(), first);  // from the cache, the file is not read

  // The in-memory record holds the first pair, so setting the other one is a real change.
  set_memory(rec);
  Capture cap;
  ASSERT_TRUE(Config::set(other).ok());  // a different pair empties the cache
  EXPECT_EQ(cap.find("key pair cache invalidated", Level::Info).size(), 1u);
  // The emptied cache makes this call read the file again, which now holds the second pair.
  EXPECT_EQ(plain_key_pair(), second);
}

TEST_F(IdentityTest, MachineIdRetriesAndLogCap) {
  KeyPair pair{std::vector<uint8_t>(64, 9), std::vector<uint8_t>(32, 8)};
  set_cached_pair(pair);
  struct Case {
    const char* user;
    int attempts;
  } cases[] = {{"root", 16}, {"someone", 8}};
  for (const auto& c : cases) {
    sys::ScopedSource<sys::CurrentUserSource> user(sys::current_user_source(),
                                                   std::make_shared<sys::FakeCurrentUser>(c.user));
    auto dead = std::make_shared<sys::FakeMachineId>("", sys::FailPlan::always());
    sys::ScopedSource<sys::MachineIdSource> gone(sys::machine_id_source(), dead);
    // The retry runs once until a reset, so without this the second case would log no retry lines.
    pvk_common::reset_machine_id();
    Capture cap;
    EXPECT_EQ(pvk_common::machine_id_bytes(), pair.second);
    auto retries = cap.find("Failed to get machine uid in macOS retry #", Level::Error);
    // Root's lines run from #0 to #15, the other user's from #0 to #7.
    ASSERT_EQ(retries.size(), size_t(c.attempts)) << c.user;
    EXPECT_NE(retries.front().find("#0: machine id unavailable"), std::string::npos);
    EXPECT_NE(retries.back().find("#" + std::to_string(c.attempts - 1) + ":"), std::string::npos);
    // After the failed retry, machine_id_bytes() makes one more read of its own, which logs this
    // line without "retry". The colon in the search text keeps the retry lines out of the count.
    EXPECT_EQ(cap.find("Failed to get machine uid: ", Level::Error).size(), 1u);
    for (const auto& l : cap.lines()) EXPECT_EQ(l.target, "pvk_common");
    if (std::string(c.user) == "someone") {
      // Together with the call above this makes 41 failed reads, of which the first 30 are logged.
      for (int i = 0; i < 40; ++i) (void)pvk_common::machine_id_bytes();
      EXPECT_EQ(cap.find("Failed to get machine uid: ", Level::Error).size(), 30u);  // capped
      EXPECT_EQ(cap.find("retry #", Level::Error).size(), 8u);  // the retry runs once
    }
  }
  // Readable after two failures: two retry lines, then the cell answers every call.
  auto flaky = std::make_shared<sys::FakeMachineId>(kMachineA, sys::FailPlan::first(2));
  sys::ScopedSource<sys::MachineIdSource> src(sys::machine_id_source(), flaky);
  pvk_common::reset_machine_id();
  Capture cap;
  auto bytes = pvk_common::machine_id_bytes();
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), kMachineA);
  EXPECT_EQ(cap.find("retry #", Level::Error).size(), 2u);
  (void)pvk_common::machine_id_bytes();
  // Three reads in all: the second machine_id_bytes() call was answered from the cell.
  EXPECT_EQ(flaky->calls(), 3);
}

// The IPC thread (marked non-blocking) never sleeps in the start-up retry nor
// waits for another thread's: it reads once and answers from what it has.
TEST_F(IdentityTest, AThreadThatMustNotBlockNeverWaitsForTheMachineId) {
  KeyPair pair{std::vector<uint8_t>(64, 9), std::vector<uint8_t>(32, 8)};
  set_cached_pair(pair);
  // The first read (the retry's) hangs until released, then succeeds; later ones fail.
  struct Gated : sys::MachineIdSource {
    std::mutex mu;
    std::condition_variable cv;
    int calls = 0;
    bool open = false;
    pvk_common::Result<std::string> read() override {
      std::unique_lock lock(mu);
      // Any read after the first fails at once, so the marked thread gets an answer without
      // waiting at the gate.
      if (++calls > 1) return pvk_common::Error("machine id unavailable");
      cv.notify_all();
      // Waiting releases `mu`, so the marked thread's read can enter while this one hangs.
      cv.wait(lock, [&] { return open; });
      return std::string(kMachineA);
    }
  };
  auto gated = std::make_shared<Gated>();
  sys::ScopedSource<sys::MachineIdSource> src(sys::machine_id_source(), gated);
  pvk_common::reset_machine_id();
  Capture cap;
  std::thread retrying([] { pvk_common::prepare_machine_id(); });
  {
    std::unique_lock lock(gated->mu);
    // Once this returns, the retrying thread is inside its read and holds retry_mu, the lock the
    // marked thread must not wait for.
    gated->cv.wait(lock, [&] { return gated->calls == 1; });
  }
  std::atomic<bool> answered{false};
  std::vector<uint8_t> got;
  std::thread ipc([&] {
    // The mark is set inside the thread it applies to, so the retrying thread may still block.
    NonBlockingScope mark("IPC runtime");
    got = pvk_common::machine_id_bytes();
    answered = true;
  });
  // Measured before the gate opens, so an answer in time cannot be owed to the retry finishing.
  // The limit of 5 seconds turns a blocked thread into a failed check, not a hang.
  const bool prompt = qx_test::wait_until([&] { return answered.load(); }, 5000);
  {
    std::lock_guard lock(gated->mu);
    // The gate opens whatever the result was; otherwise the joins below could wait forever.
    gated->open = true;
  }
  gated->cv.notify_all();
  ipc.join();
  retrying.join();
  EXPECT_TRUE(prompt) << "the marked thread waited for the retry";
  // The marked thread's own read failed and the cell was still empty, which leaves the public key.
  EXPECT_EQ(got, pair.second);
  EXPECT_TRUE(cap.find("retry #", Level::Error).empty());
  // The retry's identifier answers every later call.
  const auto bytes = pvk_common::machine_id_bytes();
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), kMachineA);
  // One read by the retry and one by the marked thread; the call just above used the cell.
  EXPECT_EQ(gated->calls, 2);
}

// Alone, with nothing readable, a marked thread neither sleeps nor trips the
// blocking check (which aborts in the trees ./dev makes): one read, the key.
TEST_F(IdentityTest, AMarkedThreadReadsTheMachineIdOnce) {
  KeyPair pair{std::vector<uint8_t>(64, 9), std::vector<uint8_t>(32, 8)};
  set_cached_pair(pair);
  // Any name but "root" fixes the retry at 8 attempts, the number expected at the end.
  sys::ScopedSource<sys::CurrentUserSource> user(sys::current_user_source(),
                                                 std::make_shared<sys::FakeCurrentUser>("someone"));
  auto dead = std::make_shared<sys::FakeMachineId>("", sys::FailPlan::always());
  sys::ScopedSource<sys::MachineIdSource> gone(sys::machine_id_source(), dead);
  pvk_common::reset_machine_id();
  Capture cap;
  {
    NonBlockingScope mark("IPC runtime");
    EXPECT_EQ(pvk_common::machine_id_bytes(), pair.second);
  }
  // The single read is the one machine_id_bytes() makes itself, after the retry has returned at
  // once.
  EXPECT_EQ(dead->calls(), 1);
  EXPECT_TRUE(cap.find("retry #", Level::Error).empty());
  // A thread that may block still runs the retry afterwards.
  (void)pvk_common::machine_id_bytes();
  // The marked call left the retry pending instead of ending it, so the first unmarked call runs
  // all 8 attempts.
  EXPECT_EQ(cap.find("retry #", Level::Error).size(), 8u);
}

}  // namespace
}  // namespace pvk_common::config
