// The sidecar and artifact downloads against the loopback HTTPS server, reached
// as the real release host.
#include "src/updater/download.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "libs/pvk_common/log/log.h"
#include "src/updater/test_release.h"
#include "src/updater/update_hash.h"
#include "tests/support/https_server.h"
#include "tests/support/support.h"

namespace libquendrix::updater {
namespace {

namespace fs = std::filesystem;
namespace log = pvk_common::log;
using Reply = qx_test::HttpsServer::Reply;

const std::string kBase = "https://releases.quendrix.net";
// The path is also the key under which the loopback server stores its replies and counts its
// requests, and its last part equals the file name of target_.
const std::string kPath = "/quendrix/quendrix/releases/download/v1.4.2/Q.dmg";

using test_release::sha256_hex;

// The fixture behind all the download tests: SetUp points the release host at a loopback server
// and picks a target in an empty directory, so a test only sets replies, calls download() and
// looks at the returned text, the request counts and the files left over. A path with no reply set
// is answered with 404, which some tests rely on.
class Downloads : public ::testing::Test {
 protected:
  void SetUp() override {
    hosts_ = std::make_unique<test_release::LoopbackHosts>(std::vector<std::string>{"releases.quendrix.net"});
    server_ = hosts_->server();
    target_ = dir_ / "Q.dmg";
  }
  void TearDown() override { hosts_.reset(); }
  // Flattens the Status into one string, so success and the exact error text are compared the same
  // way. Size and digest are what the caller claims, and need not match the body the server sends.
  std::string download(const std::string& body_digest, uint64_t size) {
    auto st = download::download_verified_file(kBase + kPath, target_, size, body_digest);
    return st ? "ok" : st.error().message();
  }
  // The iteration order of a directory is unspecified, hence the sort. Names starting with a dot
  // are listed too, so a leftover temporary file shows up here.
  std::vector<std::string> entries() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_.path())) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  // Keeps only the warnings of the download code; lines from other targets or at other levels
  // can't disturb an exact comparison.
  static std::vector<std::string> warnings(const log::Capture& capture) {
    std::vector<std::string> out;
    for (const auto& l : capture.lines())
      if (l.target == "libquendrix::updater::download" && l.level == log::Level::Warn) out.push_back(l.message);
    return out;
  }

  // Declared before env_, whose initializer reads its path; members are built in this order and
  // destroyed in reverse.
  qx_test::TempDir home_;
  qx_test::EnvGuard env_{"HOME", home_.path().string()};
  std::unique_ptr<test_release::LoopbackHosts> hosts_;
  // Borrowed from hosts_, so it must not be used after TearDown resets that.
  qx_test::HttpsServer* server_ = nullptr;
  // Kept apart from the home directory, so entries() shows nothing but what the download itself
  // leaves.
  qx_test::TempDir dir_;
  fs::path target_;
};

// The steps build on one another: each starts from the file the last one left, and the request
// count is a running total. It stays at 1 through both cached calls and reaches 2 once the altered
// file is replaced.
TEST_F(Downloads, FreshCachedAndReplaced) {
  // Larger than one 8192-byte read of the digest check: 100,000 bytes take 12 full reads and a
  // last one of 1,696, so hashing across reads is covered as well.
  const std::string body(100'000, 'x');
  const std::string digest = sha256_hex(body);
  server_->set("GET", kPath, {200, body, "", Reply::Mode::Answer});
  // Fresh: downloaded, checked, renamed; nothing else left.
  EXPECT_EQ(download(digest, body.size()), "ok");
  EXPECT_EQ(qx_test::read_file(target_), body);
  EXPECT_EQ(entries(), std::vector<std::string>{"Q.dmg"});
  EXPECT_EQ(server_->count("GET", kPath), 1);
  // Cached and good: no request at all (the digest may be upper case and padded).
  EXPECT_EQ(download("  " + std::string(digest.begin(), digest.end()) + "\n", body.size()), "ok");
  std::string upper = digest;
  // The cast matters because std::toupper is undefined for a negative char value.
  for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(download(upper, body.size()), "ok");
  EXPECT_EQ(server_->count("GET", kPath), 1);
  // Same size, other content: a warning, removal, a new download.
  qx_test::write_file(target_, std::string(body.size(), 'y'));
  log::Capture capture;
  EXPECT_EQ(download(digest, body.size()), "ok");
  EXPECT_EQ(server_->count("GET", kPath), 2);
  // An assertion that stops the test, since the next check indexes the first warning.
  ASSERT_EQ(warnings(capture).size(), 1u);
  // rfind with position 0 is a prefix test; the digest actually found is left out of the
  // comparison.
  EXPECT_EQ(warnings(capture)[0].rfind("Removing cached update file with invalid SHA256: SHA256 mismatch for " +
                                           target_.string() + ": expected " + digest + ", got ",
                                       0),
            0u);
  // Another size: the size warning.
  qx_test::write_file(target_, "short");
  log::Capture sized;
  EXPECT_EQ(download(digest, body.size()), "ok");
  // The 5 is the length of "short", the content just written to the target.
  EXPECT_EQ(warnings(sized), std::vector<std::string>{fmt::format(
                                 "Removing cached update file with size mismatch for {}: expected {}, got 5",
                                 target_.string(), body.size())});
  // A symbolic link, even to a good file: only the link goes.
  const fs::path elsewhere = dir_ / "good.dmg";
  // Moves the good file away so that its old name is free for the link; the content reached
  // through the link would pass both checks.
  fs::rename(target_, elsewhere);
  fs::create_symlink(elsewhere, target_);
  log::Capture linked;
  EXPECT_EQ(download(digest, body.size()), "ok");
  EXPECT_EQ(warnings(linked), std::vector<std::string>{"Removing cached update symlink: " + target_.string()});
  EXPECT_FALSE(fs::is_symlink(target_));
  // The file the link pointed at is still there, so the removal did not follow the link.
  EXPECT_EQ(qx_test::read_file(elsewhere), body);
}

// Walks through the failures from the earliest to the latest stage and checks the directory after
// each, then ends with the smallest valid download.
TEST_F(Downloads, FailuresLeaveNothingBehind) {
  const std::string body = "0123456789";
  // A directory at the target: refused and kept.
  fs::create_directory(target_);
  // No reply is set yet, so a request would have ended in the 404 text; this message shows that
  // the directory is refused before the server is asked.
  EXPECT_EQ(download(sha256_hex(body), body.size()),
            "Refusing to use update cache path that is not a regular file: " + target_.string());
  EXPECT_TRUE(fs::is_directory(target_));
  fs::remove(target_);
  // 404: no temporary file is made.
  EXPECT_EQ(download(sha256_hex(body), body.size()), "Failed to download the new version file: 404 Not Found");
  EXPECT_TRUE(entries().empty());
  // One byte more than announced.
  server_->set("GET", kPath, {200, body + "!", "", Reply::Mode::Answer});
  const std::string got = download(sha256_hex(body), body.size());
  // A pattern is needed because the two numbers in the temporary name change between runs. The
  // body is ten digits plus "!", hence 11 bytes against the 10 announced.
  EXPECT_TRUE(std::regex_match(got, std::regex(R"(Update artifact size mismatch for .*/\.Q\.dmg\.\d+\.\d+\.download: expected 10, got 11)")))
      << got;
  EXPECT_TRUE(entries().empty());
  // The digest differs.
  server_->set("GET", kPath, {200, body, "", Reply::Mode::Answer});
  // Sixty-four hex digits have the form of a SHA-256, so this case gets as far as the comparison,
  // while the three characters of the next one fail on form alone.
  EXPECT_EQ(download(std::string(64, '0'), body.size()).rfind("SHA256 mismatch for ", 0), 0u);
  EXPECT_TRUE(entries().empty());
  // A malformed expectation.
  EXPECT_EQ(download("abc", body.size()).rfind("Expected update file SHA256 is malformed for ", 0), 0u);
  EXPECT_TRUE(entries().empty());
  // Size 0 and an empty body: an empty file.
  server_->set("GET", kPath, {200, "", "", Reply::Mode::Answer});
  EXPECT_EQ(download(sha256_hex(""), 0), "ok");
  EXPECT_EQ(fs::file_size(target_), 0u);
}

TEST_F(Downloads, AStalledBodyEndsWithinTheBound) {
  const std::string body(200'000, 'z');
  server_->set("GET", kPath, {200, body, "", Reply::Mode::StallMidBody});
  // Shortens the stall limit from 60 s to 1 s while env is in scope; the speed floor keeps its
  // defaults, and its 300 s window is too long to end this download first.
  sys::ScopedSource<download::DownloadEnv> env(download::download_env(),
                                               [](download::DownloadEnv& e) { e.stall_seconds = 1; });
  std::string temporary_seen;
  std::atomic<bool> done{false};
  // The temporary file exists only while the download runs and download() blocks this thread, so a
  // second thread polls for its name every 10 ms.
  std::thread watcher([&] {
    while (!done && temporary_seen.empty()) {
      for (const auto& e : entries())
        if (e != "Q.dmg") temporary_seen = e;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  const auto start = std::chrono::steady_clock::now();
  const std::string got = download(sha256_hex(body), body.size());
  // Ends the watcher even if it saw nothing. The string is written by that thread alone and is
  // read here only after the join, so it needs no lock.
  done = true;
  watcher.join();
  // The library averages the speed over a few seconds: well under the 60 s of
  // production, and bounded.
  EXPECT_LT(std::chrono::steady_clock::now() - start, qx_test::scaled(std::chrono::seconds(30)));
  EXPECT_NE(got, "ok");
  EXPECT_TRUE(entries().empty());
  // The first number in the temporary name is the process id.
  EXPECT_TRUE(std::regex_match(temporary_seen, std::regex(fmt::format(R"(\.Q\.dmg\.{}\.\d+\.download)", ::getpid()))))
      << temporary_seen;
}

// Every request of the update round stays on https: a redirect elsewhere is
// refused before anything reaches the plain server; another https URL is followed.
// A server that keeps sending, a byte at a time, passes the stall rule; the
// speed floor over its window (shortened here) ends it, and the partial file goes.
TEST_F(Downloads, ATrickleIsCutByTheSpeedFloor) {
  // At one byte per 20 ms this body would need 4,000 s, so it can't complete within the test.
  const std::string body(200'000, 't');
  Reply trickle{200, body, "", Reply::Mode::Trickle};
  trickle.trickle_ms = 20;  // 50 bytes a second
  server_->set("GET", kPath, trickle);
  sys::ScopedSource<download::DownloadEnv> env(download::download_env(), [](download::DownloadEnv& e) {
    // With these values the limit on the whole request is about 200,000 / 1,024 + 1.5, or 197 s.
    // An end within 30 s therefore comes from the window check and not from that limit.
    e.speed_floor = {1024, std::chrono::milliseconds(1500)};
  });
  bool temporary_seen = false;
  std::atomic<bool> done{false};
  std::thread watcher([&] {
    while (!done) {
      for (const auto& e : entries()) temporary_seen = temporary_seen || e != "Q.dmg";
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  const auto start = std::chrono::steady_clock::now();
  const std::string got = download(sha256_hex(body), body.size());
  const auto took = std::chrono::steady_clock::now() - start;
  done = true;
  watcher.join();
  EXPECT_TRUE(std::regex_match(got, std::regex(R"(Update download too slow: \d+ bytes in the last \d+ s, under the floor of 1024 bytes/s)")))
      << got;
  EXPECT_GE(took, std::chrono::milliseconds(1500)) << "cut before a whole window had passed";
  EXPECT_LT(took, qx_test::scaled(std::chrono::seconds(30)));  // the stall limit (60 s) never came into it
  EXPECT_TRUE(temporary_seen);
  EXPECT_TRUE(entries().empty());
}

// Runs the same refusal through the three ways a file is fetched, each expected to fail with the
// same text, and then checks that a redirect between https URLs still works.
TEST_F(Downloads, RedirectsOnlyToHttps) {
  const std::string dir = "/quendrix/quendrix/releases/download/v1.4.2/";
  const std::string body(50'000, 'q');
  // A second server whose only job is to count: it would answer with a valid body, so a followed
  // redirect would be seen both in the count and in the result.
  qx_test::HttpsServer plain;  // records every request that reaches it
  for (const std::string name : {"quendrix-update.json", "quendrix-update.json.sig", "Q.dmg"}) {
    SCOPED_TRACE(name);
    const std::string location = fmt::format("http://127.0.0.1:{}{}{}", plain.port(), dir, name);
    plain.set("GET", dir + name, {200, body, "", Reply::Mode::Answer});
    // Both methods are redirected, so the outcome doesn't depend on which one a downloader sends
    // first.
    for (const char* method : {"HEAD", "GET"}) server_->set(method, dir + name, {302, "", "", Reply::Mode::Answer, location});
    const std::string refused =
        fmt::format("error sending request for url ({}{}{}): refused to follow a redirect to a URL that is not https: {}",
                    kBase, dir, name, location);
    if (name == "Q.dmg") {
      EXPECT_EQ(download(sha256_hex(body), body.size()), refused);
      EXPECT_TRUE(entries().empty());
    } else if (name == "quendrix-update.json") {
      // Takes the release page URL and derives the sidecar's address from it: /releases/tag/v1.4.2
      // becomes /releases/download/v1.4.2/ plus the file name, as the expected error shows.
      auto r = fetch_verified_update("https://releases.quendrix.net/quendrix/quendrix/releases/tag/v1.4.2", "macos",
                                     "x86_64", "dmg");
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), refused);
    } else {
      // The signature is fetched directly, because fetch_verified_update would already stop at the
      // metadata and never reach it.
      auto r = update_hash::download_metadata_sidecar(kBase + dir + name);
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), refused);
    }
    EXPECT_EQ(plain.count("HEAD", dir + name) + plain.count("GET", dir + name), 0);
  }
  // https to https: followed, and the image lands.
  server_->set("GET", dir + "mirror.dmg", {200, body, "", Reply::Mode::Answer});
  // Replaces the GET reply that the loop left on this same path, which still pointed to the plain
  // URL.
  server_->set("GET", kPath, {302, "", "", Reply::Mode::Answer, kBase + dir + "mirror.dmg"});
  EXPECT_EQ(download(sha256_hex(body), body.size()), "ok");
  EXPECT_EQ(qx_test::read_file(target_), body);
}

TEST_F(Downloads, Sidecars) {
  const std::string dir = "/quendrix/quendrix/releases/download/v1.4.2/";
  // The limit is inclusive: a body of exactly 1,048,576 bytes is accepted, and one more byte is
  // refused.
  const std::string cap(update_hash::kMaxSidecarBytes, 'm');
  server_->set("GET", dir + "exact", {200, cap, "", Reply::Mode::Answer});
  server_->set("GET", dir + "over", {200, cap + "m", "", Reply::Mode::Answer});
  auto exact = update_hash::download_metadata_sidecar(kBase + dir + "exact");
  ASSERT_TRUE(exact.ok()) << exact.error().message();
  EXPECT_EQ(exact->size(), cap.size());
  auto over = update_hash::download_metadata_sidecar(kBase + dir + "over");
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().message(), "Update metadata sidecar exceeds maximum allowed size of 1048576 bytes");
  // The metadata fails: the signature is never asked for.
  auto r = fetch_verified_update("https://releases.quendrix.net/quendrix/quendrix/releases/tag/v1.4.2", "macos",
                                 "x86_64", "dmg");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Failed to download update metadata sidecar: 404 Not Found");
  // One request means that the 404 was not retried.
  EXPECT_EQ(server_->count("GET", dir + "quendrix-update.json"), 1);
  EXPECT_EQ(server_->count("GET", dir + "quendrix-update.json.sig"), 0);
}

}  // namespace
}  // namespace libquendrix::updater
