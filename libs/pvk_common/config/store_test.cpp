#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <random>
#include <set>
#include <thread>

#include "libs/pvk_common/base/fs.h"
#include "libs/pvk_common/config/config.h"
#include "libs/pvk_common/config/password_security.h"
#include "libs/pvk_common/config/store_internal.h"
#include "libs/pvk_common/config/trusted_fields.h"
#include "libs/pvk_common/log/log.h"
#include "tests/support/support.h"

namespace pvk_common::config {
namespace {

namespace stdfs = std::filesystem;
using pvk_common::log::Capture;
using pvk_common::log::Level;

// A temporary HOME for the test; the settings file lives below it.
class StoreTest : public ::testing::Test {
 protected:
  qx_test::TempDir home_;
  qx_test::EnvGuard env_{"HOME", home_.path().string()};

  stdfs::path file2() const { return Config::file_path("2"); }
  stdfs::path file1() const { return Config::file_path(""); }
  std::string bytes2() const { return qx_test::read_file(file2()); }
  void put2(const std::string& text) {
    stdfs::create_directories(file2().parent_path());
    qx_test::write_file(file2(), text);
  }
  // Every entry of the preferences directory.
  std::set<std::string> dir_entries() const {
    std::set<std::string> out;
    for (const auto& e : stdfs::directory_iterator(file2().parent_path())) out.insert(e.path().filename());
    return out;
  }
  static unsigned mode_of(const stdfs::path& p) {
    struct stat st;
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
  }
};

std::string decrypt(const std::string& stored) {
  auto d = password_security::decrypt_versioned_str(stored, "00");
  EXPECT_TRUE(d.decrypted) << stored;
  return d.text;
}

TEST(ConfigFileError, FixedTexts) {
  using K = ConfigFileErrorKind;
  const std::pair<K, const char*> cases[] = {
      {K::BadToml, "Bad TOML data"},
      {K::CreateDir, "Failed to create directory"},
      {K::Load, "Failed to load configuration file"},
      {K::Serialize, "Failed to serialize configuration data into TOML"},
      {K::Write, "Failed to write configuration file"},
      {K::Read, "Failed to read configuration file"},
      {K::Open, "Failed to open configuration file"},
      {K::Permissions, "Failed to set configuration file permissions"},
  };
  for (const auto& [k, text] : cases) EXPECT_EQ(config_file_error_text(k), text);
  EXPECT_EQ(config_file_error_text(K::BadDirectory, "x"), "Bad configuration directory: x");
  Error cause = Error::from_errno(EACCES);
  Error e = config_file_error(K::Open, &cause);
  EXPECT_EQ(fmt::format("{}", e), "Failed to open configuration file");
  EXPECT_EQ(e.os_error(), cause.os_error());
  EXPECT_EQ(e.kind(), IoKind::PermissionDenied);
}

TEST_F(StoreTest, AtomicWrite) {
  const mode_t old_umask = ::umask(0);
  const stdfs::path target = home_ / "a/b/Quendrix2.toml";
  ASSERT_TRUE(write_config_file(target, "one\n").ok());
  EXPECT_EQ(qx_test::read_file(target), "one\n");
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(mode_of(target.parent_path()), 0777u);  // 0777 before the umask
  ::chmod(target.c_str(), 0644);
  ASSERT_TRUE(write_config_file(target, "two\n").ok());
  EXPECT_EQ(qx_test::read_file(target), "two\n");
  EXPECT_EQ(mode_of(target), 0600u);
  ::umask(old_umask);
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : stdfs::directory_iterator(target.parent_path())) ++n;
  EXPECT_EQ(n, 1u) << "a temporary file was left behind";

  // The temporary name: the target's stem, a dot, the process id, the thread, the time.
  const std::string tmp = fs::temp_path_for(target, 1).filename();
  const std::string prefix = "Quendrix2." + std::to_string(::getpid()) + "_ThreadId(";
  EXPECT_EQ(tmp.rfind(prefix, 0), 0u) << tmp;
  EXPECT_NE(tmp.find(")_", prefix.size()), std::string::npos) << tmp;
  EXPECT_EQ(fs::temp_path_for(home_ / "My.App2.toml", 1).filename().string().rfind("My.App2.", 0), 0u);

  // Failures, each with its fixed text; nothing of the previous file is lost.
  EXPECT_EQ(fmt::format("{}", write_config_file("", "x").error()),
            "Bad configuration directory: \"\" is a root or prefix");
  EXPECT_EQ(fmt::format("{}", write_config_file("/", "x").error()),
            "Bad configuration directory: \"/\" is a root or prefix");
  qx_test::write_file(home_ / "plainfile", "p");
  EXPECT_EQ(fmt::format("{}", write_config_file(home_ / "plainfile/sub/x.toml", "x").error()),
            "Failed to create directory");
  stdfs::create_directories(home_ / "d/target.toml/inner");
  EXPECT_EQ(fmt::format("{}", write_config_file(home_ / "d/target.toml", "x").error()),
            "Failed to write configuration file");
  EXPECT_TRUE(stdfs::is_directory(home_ / "d/target.toml/inner"));
}

TEST_F(StoreTest, LoadConfigFile) {
  Capture cap;
  EXPECT_EQ(load_config_file<Config2>("2"), Config2{});
  EXPECT_EQ(load_config_file<Config>(""), Config{});
  EXPECT_TRUE(cap.lines().empty()) << "a missing file is not logged";

  put2("nat_type = 3\n[options]\na = 'b'\n");
  Config2 want;
  want.nat_type = 3;
  want.options["a"] = "b";
  EXPECT_EQ(load_config_file<Config2>("2"), want);

  const std::string path = file2().string();
  struct Case {
    std::function<void()> make;
    std::string text;
  };
  const Case cases[] = {
      {[&] { put2("nat_type = = 1\n"); }, "Bad TOML data"},
      {[&] { put2("socks = 'h:1'\n"); }, "Bad TOML data"},
      {[&] { put2("nat_type = 1\nrendezvous_server = '\xff'\n"); }, "Failed to read configuration file"},
      {[&] {
         stdfs::remove(file2());
         stdfs::create_symlink(file2(), file2());  // open fails (ELOOP)
       },
       "Failed to load configuration file"},
  };
  for (const auto& c : cases) {
    c.make();
    Capture one;
    EXPECT_EQ(load_config_file<Config2>("2"), Config2{}) << c.text;
    auto lines = one.find("Failed to load config", Level::Error);
    ASSERT_EQ(lines.size(), 1u) << c.text;
    EXPECT_EQ(lines[0], "Failed to load config '" + path + "': " + c.text);
  }
  stdfs::remove(file2());
}

// The Config2 store's outcomes by what the file holds before it.
TEST_F(StoreTest, Config2StoreOutcomes) {
  Config2 rec;
  rec.rendezvous_server = "rs.example.net:21116";
  rec.nat_type = 1;
  rec.options = {{"allow-auto-update", "Y"}};
  rec.trusted_devices = "in-memory-legacy";
  rec.trusted_devices_v2 = TomlValue::text("in-memory-grants");

  // File missing: the default record is the reference, so no trust fields.
  {
    Capture cap;
    ASSERT_TRUE(Config2::store(rec).ok());
    EXPECT_EQ(bytes2(),
              "rendezvous_server = 'rs.example.net:21116'\nnat_type = 1\nserial = 0\nunlock_pin = ''\n\n"
              "[options]\nallow-auto-update = 'Y'\n");
    EXPECT_TRUE(cap.lines().empty());
  }
  EXPECT_EQ(mode_of(file2()), 0600u);
  EXPECT_EQ(dir_entries(), std::set<std::string>{"Quendrix2.toml"});

  // Grant fields carried over from the file; the in-memory ones never written.
  put2("trusted_devices = 'legacy'\ntrusted_devices_v2 = '00grants'\n");
  ASSERT_TRUE(Config2::store(rec).ok());
  EXPECT_EQ(bytes2(),
            "rendezvous_server = 'rs.example.net:21116'\nnat_type = 1\nserial = 0\nunlock_pin = ''\n"
            "trusted_devices = 'legacy'\ntrusted_devices_v2 = '00grants'\n\n[options]\nallow-auto-update = 'Y'\n");

  // Changed: secrets are written encrypted; an unchanged secret keeps its ciphertext.
  rec.unlock_pin = "1234";
  rec.socks = Socks5Server{"proxy:1080", "alice", "pw"};
  ASSERT_TRUE(Config2::store(rec).ok());
  const std::string first = bytes2();
  auto on_disk = Config2::from_toml(first);
  ASSERT_TRUE(on_disk.ok());
  EXPECT_EQ(decrypt(on_disk->unlock_pin), "1234");
  EXPECT_EQ(decrypt(on_disk->socks->password), "pw");
  EXPECT_EQ(on_disk->socks->proxy, "proxy:1080");
  EXPECT_EQ(on_disk->trusted_devices, "legacy");
  ASSERT_TRUE(Config2::store(rec).ok());
  EXPECT_EQ(bytes2(), first) << "unchanged: same bytes";
  rec.unlock_pin = "5678";
  ASSERT_TRUE(Config2::store(rec).ok());
  auto changed = Config2::from_toml(bytes2());
  ASSERT_TRUE(changed.ok());
  EXPECT_EQ(decrypt(changed->unlock_pin), "5678");
  EXPECT_EQ(changed->socks->password, on_disk->socks->password);
  EXPECT_EQ(mode_of(file2()), 0600u);
  EXPECT_EQ(dir_entries(), std::set<std::string>{"Quendrix2.toml"});

  // A grants field that is not a text is dropped; the legacy list stays.
  rec.unlock_pin.clear();
  rec.socks.reset();
  put2("trusted_devices = 'legacy'\ntrusted_devices_v2 = 5\n");
  {
    Capture cap;
    ASSERT_TRUE(Config2::store(rec).ok());
    EXPECT_EQ(cap.find("Invalid trusted-device grants field; saving settings without V2 trust credentials",
                       Level::Warn)
                  .size(),
              1u);
  }
  EXPECT_EQ(bytes2(),
            "rendezvous_server = 'rs.example.net:21116'\nnat_type = 1\nserial = 0\nunlock_pin = ''\n"
            "trusted_devices = 'legacy'\n\n[options]\nallow-auto-update = 'Y'\n");

  // Bad content (bad TOML or bad UTF-8): saved without trust credentials, with a warning.
  for (const char* bad : {"trusted_devices = 'legacy'\n = broken", "trusted_devices = 'legacy\xff'\n"}) {
    put2(bad);
    ASSERT_TRUE(Config2::store(rec).ok());
    EXPECT_EQ(bytes2(),
              "rendezvous_server = 'rs.example.net:21116'\nnat_type = 1\nserial = 0\nunlock_pin = ''\n\n"
              "[options]\nallow-auto-update = 'Y'\n");
  }

  // Unreadable file: nothing is written, the failure is logged and returned.
  stdfs::remove(file2());
  stdfs::create_symlink(file2(), file2());
  {
    Capture cap;
    auto st = Config2::store(rec);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(fmt::format("{}", st.error()), "Failed to load configuration file");
    auto lines = cap.find("Failed to read config2; skipping save: ", Level::Error);
    // Throttled per call site (30 s): the first occurrence in this process is logged.
    EXPECT_LE(lines.size(), 1u);
    if (!lines.empty()) {
      EXPECT_EQ(lines[0], "Failed to read config2; skipping save: Failed to load configuration file");
    }
  }
  EXPECT_TRUE(stdfs::is_symlink(file2()));
  EXPECT_EQ(dir_entries(), std::set<std::string>{"Quendrix2.toml"});
}

// A store that could not write its file leaves the cached record equal to the
// file: a get shows only stored data, and the same change made again once the
// fault is gone is written. Nothing of the failed write stays behind.
TEST_F(StoreTest, FailedStoreLeavesTheCacheEqualToTheFile) {
  // Seed both files so the directory exists.
  Config2 seed = Config2::get();
  seed.options["seed"] = "1";
  ASSERT_TRUE(Config2::set(seed).ok());
  Config seed1 = Config::get();
  seed1.salt = "seed-salt";
  ASSERT_TRUE(Config::set(seed1).ok());

  struct Case {
    const char* what;
    stdfs::path file;
    std::function<Status()> change;  // the change, made twice
    std::function<bool()> in_cache;  // whether the cache shows the change
    std::function<bool()> on_disk;   // whether the file holds it
  };
  auto settings = [&] { return Config2::from_toml(bytes2()).value(); };
  auto identity = [&] { return Config::from_toml(qx_test::read_file(file1())).value(); };
  const std::vector<Case> cases = {
      {"Config2::set", file2(),
       [] {
         Config2 next = Config2::get();
         next.options["pushed"] = "yes";
         auto r = Config2::set(next);
         return r ? Status() : Status(std::move(r).error());
       },
       [] { return Config2::get().options.contains("pushed"); },
       [&] { return settings().options.contains("pushed"); }},
      {"Config::set_option", file2(), [] { return Config::set_option("opt-x", "1"); },
       [] { return Config2::get().options.contains("opt-x"); },
       [&] { return settings().options.contains("opt-x"); }},
      {"Config::set", file1(),
       [] {
         Config next = Config::get();
         next.salt = "pushed-salt";
         auto r = Config::set(next);
         return r ? Status() : Status(std::move(r).error());
       },
       [] { return Config::get().salt == "pushed-salt"; },
       [&] { return identity().salt == "pushed-salt"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string saved = qx_test::read_file(c.file);
    // A non-empty directory in the file's place: the settings store cannot read
    // its trust fields, the identity store's write fails at the rename.
    stdfs::remove(c.file);
    stdfs::create_directories(c.file / "inner");
    Status failed = c.change();
    ASSERT_FALSE(failed.ok());
    EXPECT_FALSE(c.in_cache()) << "the refused change stays out of the cache";
    EXPECT_EQ(dir_entries(), (std::set<std::string>{"Quendrix.toml", "Quendrix2.toml"}))
        << "no temporary file left behind";

    stdfs::remove_all(c.file);
    qx_test::write_file(c.file, saved);
    ASSERT_TRUE(c.change().ok());
    EXPECT_TRUE(c.in_cache());
    EXPECT_TRUE(c.on_disk()) << "the retried change is written";
  }
}

TEST_F(StoreTest, Config2LoadRewritesPlainSecrets) {
  put2("unlock_pin = '4321'\n[socks]\nproxy = 'p:1'\nusername = 'u'\npassword = 'plainpw'\n");
  Config2 loaded = Config2::load();
  EXPECT_EQ(loaded.unlock_pin, "4321");
  ASSERT_TRUE(loaded.socks);
  EXPECT_EQ(loaded.socks->password, "plainpw");
  auto on_disk = Config2::from_toml(bytes2());
  ASSERT_TRUE(on_disk.ok());
  EXPECT_EQ(on_disk->unlock_pin.rfind("00", 0), 0u);
  EXPECT_EQ(decrypt(on_disk->unlock_pin), "4321");
  EXPECT_EQ(decrypt(on_disk->socks->password), "plainpw");
  // Loading again decrypts the stored form and writes nothing.
  const std::string before = bytes2();
  EXPECT_EQ(Config2::load(), loaded);
  EXPECT_EQ(bytes2(), before);
}

TEST_F(StoreTest, Config2SetComparesFirst) {
  Config2 base = Config2::get();
  base.options["store-test"] = "1";
  ASSERT_TRUE(Config2::set(base).ok());
  stdfs::remove(file2());
  auto same = Config2::set(base);
  ASSERT_TRUE(same.ok());
  EXPECT_FALSE(*same);
  EXPECT_FALSE(stdfs::exists(file2())) << "an unchanged record is not written";

  // Differs only in the grants: stored, but the file keeps its own trust fields.
  put2("trusted_devices_v2 = '00file'\n");
  Config2 other = base;
  other.trusted_devices_v2 = TomlValue::text("00memory");
  auto changed = Config2::set(other);
  ASSERT_TRUE(changed.ok());
  EXPECT_TRUE(*changed);
  auto on_disk = Config2::from_toml(bytes2());
  ASSERT_TRUE(on_disk.ok());
  EXPECT_EQ(*on_disk->trusted_devices_v2->as_text(), "00file");
  EXPECT_EQ(on_disk->options.at("store-test"), "1");
  EXPECT_EQ(Config2::get().trusted_devices_v2, other.trusted_devices_v2);
}

// A store keeps the record it wrote as the parse of its text; that record is
// what a fresh parse of the file's bytes gives, whatever form the writer chose
// for each key and text, and no other text is answered with it.
TEST_F(StoreTest, KeptRecordOfAStoreIsTheParseOfItsText) {
  const std::string texts[] = {"plain",     "",          "it's",         "ends with '",   "'''three", "a''b''",
                               "two\nlines", "crlf\r\nx", "tab\there",    "ctl\x01\x7f",   "\\ \"q\"",  "\n",
                               "d.o.t",     "sp ace",    "\xc3\xbc" "n\xc3\xaf" "c", "#x = 1", "[t]",      "'"};
  const size_t n = std::size(texts);
  Config2 c = Config2::get();
  c.rendezvous_server = "host'\n";
  c.nat_type = -7;
  c.serial = INT32_MAX;
  c.unlock_pin = "pin'''";
  c.socks = Socks5Server{"p\"x", "u\n'", "pw\t"};
  c.options.clear();
  for (size_t i = 0; i < n; ++i) {
    c.options[texts[i]] = texts[(i + 1) % n];
    c.options[fmt::format("k{}", i)] = texts[i];
  }
  auto check = [&](const char* step) {
    const std::string bytes = bytes2();
    auto kept = Config2::written_as(bytes);
    ASSERT_TRUE(kept) << step;
    auto parsed = Config2::from_toml(bytes);
    ASSERT_TRUE(parsed.ok()) << step << ": " << parsed.error().message();
    EXPECT_EQ(*kept, *parsed) << step;
    EXPECT_EQ(kept->options.size(), 2 * n) << step;
    EXPECT_FALSE(Config2::written_as(bytes + "\n")) << step;
  };
  ASSERT_TRUE(Config2::set(c).ok());
  check("settings stored");
  ASSERT_TRUE(store_trusted_device_fields(TomlValue::text("00grants'\n"), "legacy\r\n'list'").ok());
  check("grant fields stored");

  // Another writer's text of the same record is parsed, not answered with it.
  put2(bytes2() + "# edited\n");
  EXPECT_FALSE(Config2::written_as(bytes2()));
  auto fields = read_trusted_device_fields();
  ASSERT_TRUE(fields.ok());
  EXPECT_EQ(fields->legacy, "legacy\r\n'list'");
}

// The stored password and salt kept for the identity text this process wrote
// are what a parse of that text gives; any other text is parsed.
TEST_F(StoreTest, KeptPasswordOfAnIdentityStoreIsTheParseOfItsText) {
  Config c = Config::get();
  c.password = "pw'\n\"x\"";
  c.salt = "s'''\t\\";
  ASSERT_TRUE(Config::set(c).ok());
  const std::string ours = qx_test::read_file(file1());
  auto kept = Config::written_password_of(ours);
  ASSERT_TRUE(kept);
  auto parsed = Config::from_toml(ours);
  ASSERT_TRUE(parsed.ok()) << parsed.error().message();
  EXPECT_EQ(kept->password, parsed->password);
  EXPECT_EQ(kept->salt, parsed->salt);
  EXPECT_EQ(decrypt(kept->password), c.password);
  EXPECT_FALSE(Config::written_password_of(ours + "\n"));

  // Another writer stores another encryption of the same password: the next
  // store reads that form from the file and keeps it, as it keeps an unchanged
  // password's stored form.
  Config theirs = *parsed;
  auto other_form = password_security::encrypt_versioned_str(c.password);
  ASSERT_TRUE(other_form.ok());
  ASSERT_NE(*other_form, parsed->password);
  theirs.password = *other_form;
  auto their_text = theirs.to_toml();
  ASSERT_TRUE(their_text.ok());
  qx_test::write_file(file1(), *their_text);
  EXPECT_FALSE(Config::written_password_of(*their_text));
  c.salt = "another salt";
  ASSERT_TRUE(Config::set(c).ok());
  auto now = Config::from_toml(qx_test::read_file(file1()));
  ASSERT_TRUE(now.ok());
  EXPECT_EQ(now->password, *other_form);
  EXPECT_EQ(now->salt, "another salt");
}

// A writer killed at any moment leaves the file holding one complete version.
TEST_F(StoreTest, SettingsFileSurvivesSigkill) {
  std::vector<std::string> versions;
  for (int v = 0; v < 4; ++v) {
    Config2 c;
    c.serial = v;
    for (int k = 0; k < 2000; ++k) c.options["key-" + std::to_string(k)] = std::string(40, static_cast<char>('a' + v));
    versions.push_back(*c.to_toml());
  }
  const stdfs::path target = file2();
  std::mt19937 rng(12345);
  std::set<std::string> seen;
  for (int round = 0; round < 40; ++round) {
    int progress[2];
    ASSERT_EQ(::pipe(progress), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(progress[0]);
      for (size_t i = round;; ++i) {
        if (!write_config_file(target, versions[i % versions.size()]).ok()) ::_exit(3);
        if (::write(progress[1], "w", 1) != 1) ::_exit(4);
      }
    }
    ::close(progress[1]);
    // Let a few writes complete (none in some rounds), then kill at a random moment
    // of the next one, whatever the machine's speed.
    char buf[4];
    for (unsigned want = rng() % 4; want > 0;) {
      ssize_t n = ::read(progress[0], buf, want);
      ASSERT_GT(n, 0) << "the writer stopped by itself";
      want -= static_cast<unsigned>(n);
    }
    ::usleep(rng() % 5000);
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(progress[0]);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself";
    if (!stdfs::exists(target)) continue;
    const std::string now = qx_test::read_file(target);
    EXPECT_NE(std::find(versions.begin(), versions.end(), now), versions.end())
        << "round " << round << ": the file holds no complete version (" << now.size() << " bytes)";
    EXPECT_TRUE(Config2::from_toml(now).ok());
    seen.insert(now);
  }
  EXPECT_GE(seen.size(), 2u) << "the writes made no progress";
  // Kills landed inside writes: their temporary files are still there.
  size_t temp_files = 0;
  for (const auto& e : stdfs::directory_iterator(target.parent_path())) temp_files += e.path() != target;
  EXPECT_GT(temp_files, 0u);
}

// Readers and writers of the Config2 cache on several threads (run under TSan too).
TEST_F(StoreTest, Config2CacheConcurrency) {
  Config2 base = Config2::get();
  base.options.clear();
  ASSERT_TRUE(Config2::set(base).ok());
  std::atomic<bool> bad{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        Config2 c = Config2::get();
        c.options["writer-" + std::to_string(t)] = std::to_string(i);
        if (!Config2::set(c).ok()) bad = true;
      }
    });
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        Config2 c = Config2::get();
        for (const auto& [k, v] : c.options) {
          if (k.rfind("writer-", 0) != 0 || v.empty()) bad = true;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(bad);
  // The file holds what the cache holds.
  auto on_disk = Config2::from_toml(bytes2());
  ASSERT_TRUE(on_disk.ok());
  EXPECT_EQ(on_disk->options, Config2::get().options);
  EXPECT_EQ(dir_entries(), std::set<std::string>{"Quendrix2.toml"});
}

}  // namespace
}  // namespace pvk_common::config
