// One whole automatic-update round, from the scheduler's round function with
// its production operations, on a temporary machine: the version API and the
// release host are a loopback HTTPS server with a test CA; the session server
// is a real IPC server running as the installed application's program; the
// image is unpacked by the stand-in hdiutil; the bundle-swap script runs under
// the stateful fake launchd. Needs root, as the update does.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "libs/pvk_common/config/config.h"
#include "libs/pvk_common/log/log.h"
#include "src/common/software_update.h"
#include "src/platform/macos/layout.h"
#include "src/platform/macos/test_bundle_machine.h"
#include "src/platform/macos/test_machine.h"
#include "src/updater/scheduler.h"
#include "src/updater/test_release.h"
#include "tests/support/https_server.h"
#include "tests/support/support.h"

namespace libquendrix::updater {
namespace {

namespace fs = std::filesystem;
namespace pm = platform::macos;
namespace ts = platform::macos::test_support;
namespace pc = pvk_common::config;
using Reply = qx_test::HttpsServer::Reply;

const std::string kVersion = "1.6.0";  // newer than this build
// What the version API answers: the page of a tag, not a download. The files are expected under
// the same tag with "tag" replaced by "download", as in kDownloadPath.
const std::string kRelease = "https://releases.quendrix.net/quendrix/quendrix/releases/tag/v1.6.0";
// Path without host, because the loopback server is keyed by path; the metadata and the expected
// log line put the host in front.
const std::string kDownloadPath = "/quendrix/quendrix/releases/download/v1.6.0/";
const std::string kImage = "Quendrix-1.6.0.dmg";
using test_release::sha256_hex;
using test_release::sign;

// Names of the updater's temporary entries directly inside the directory. An empty result is how
// the tests tell that a round has cleaned up or never began to unpack.
std::vector<std::string> leftovers(const std::string& temp_dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(temp_dir)) {
    const std::string name = e.path().filename().string();
    for (const char* prefix : {".quendrixupdate-root-", ".quendrixdownload-", ".quendrixmount-"})
      if (name.rfind(prefix, 0) == 0) out.push_back(name);
  }
  return out;
}

class UpdateRoundE2E : public ::testing::Test {
 protected:
  test_release::TrustTestSigner signer_;

  // The order matters: the layout is completed before it is copied into the process, the servers
  // exist before a release is published on them, and the old version is running before a test
  // starts a round.
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the update installs bundles and launchd jobs as root; run the test as root";
    pc::set_app_name("Quendrix");
    ASSERT_TRUE(pc::Config::set_option("allow-auto-update", "Y").ok());
    // The URL is process-wide state, so one left by an earlier test could be taken for a release
    // found in this round.
    common::clear_software_update_url();
    tmp_ = std::make_unique<qx_test::TempDir>();
    machine_ = std::make_unique<ts::BundleMachine>(tmp_->path() / "machine", "Quendrix");
    // A reference to the machine's own layout, so the tool paths set below are seen by the machine
    // as well as by the code under test.
    pm::Layout& l = machine_->layout();
    // Nobody is logged in graphically: the session server runs for the login window (uid 0).
    ts::install_session_tools({"", {}, {}, ts::kRootConsole}, tmp_->path() / "session-tools", l);
    l.tools.launchctl = (machine_->bin() / "launchctl").string();
    for (const char* tool : {"hdiutil", "ditto", "PlistBuddy"})
      fs::create_symlink(ts::kStandIns / tool, tmp_->path() / tool);
    l.tools.hdiutil = (tmp_->path() / "hdiutil").string();
    l.tools.ditto = (tmp_->path() / "ditto").string();
    l.tools.plist_buddy = (tmp_->path() / "PlistBuddy").string();
    l.update_lock = l.run_dir + "/quendrix-update.lock";
    // Copies the finished layout into the one the updater reads. A change made to l after this
    // line would not reach the updater.
    layout_scope_.change([&](pm::Layout& e) { e = l; });

    hosts_ = std::make_unique<test_release::LoopbackHosts>(
        std::vector<std::string>{"api.quendrix.net", "releases.quendrix.net"});
    server_ = hosts_->server();
    // A fatal assertion inside a helper returns from that helper only; the wrapper makes SetUp
    // stop as well.
    ASSERT_NO_FATAL_FAILURE(install_old());
    ASSERT_NO_FATAL_FAILURE(publish_release());
  }

  // Also runs after a skipped SetUp, when both pointers are still null and resetting them does
  // nothing. The machine goes first, while its directory in tmp_ still exists.
  void TearDown() override {
    machine_.reset();
    hosts_.reset();
    common::clear_software_update_url();
  }

  // The installed 1.5.1: its daemon serves, and its session server is the
  // IPC stand-in copied in as the application's program.
  void install_old() {
    const fs::path bundle = machine_->installed();
    machine_->make_bundle(bundle, "1.5.1", ts::Service::kServes, ts::Agent::kServes, ts::Writer::kWrites);
    // copy_file refuses an existing target by default, so any program already in the bundle has to
    // go first.
    fs::remove(bundle / "Contents/MacOS/Quendrix");
    fs::copy_file(QX_SESSION_SERVER_BIN, bundle / "Contents/MacOS/Quendrix");
    ts::write(bundle / "Contents/Resources/session-socket", machine_->layout().run_dir + "/Quendrix-%u/ipc\n");
    // Idle from the start, so that the session server has an answer before anything can ask it.
    answer_sessions(true);
    ts::write(machine_->daemon_plist(), machine_->definition("daemon.plist", "1.5.1"));
    ts::write(machine_->agent_plist(), machine_->definition("agent.plist", "1.5.1"));
    // Leaves the agent out because nobody is logged in; the next line loads it for the login
    // window instead.
    ASSERT_TRUE(machine_->start_jobs("1.5.1", /*with_agent=*/false));
    ASSERT_EQ(machine_->launchctl({"load", "-w", "-S", "LoginWindow", machine_->agent_plist().string()}).status, 0);
    // The agent starts in its own time. Without this wait a round could begin before the session
    // server can be asked about sessions.
    ASSERT_TRUE(ts::eventually([&] { return fs::exists(machine_->agent_socket()); }));
  }

  // Sets what the session server reports: "true" for idle, "false" for a session in progress. One
  // test rewrites the file while the server is running, so the answer has to take effect without a
  // restart.
  void answer_sessions(bool idle) {
    ts::write(machine_->installed() / "Contents/Resources/session-answer", idle ? "true\n" : "false\n");
  }

  // The version API names 1.6.0; the release host holds its signed metadata
  // and the image (the stand-in hdiutil's tar of the new bundle).
  void publish_release() {
    // Built from the inside out: the image first, then metadata with the size and digest of its
    // bytes, then the signature over that exact metadata text. Changing an earlier step without
    // redoing the later ones makes the updater refuse the release.
    const fs::path stage = tmp_->path() / "stage";
    machine_->make_bundle(stage / "Quendrix.app", kVersion, ts::Service::kServes, ts::Agent::kServes,
                          ts::Writer::kWrites);
    const fs::path image = tmp_->path() / kImage;
    // The -C option puts Quendrix.app at the top of the archive, without the path of the staging
    // directory.
    const auto tar = qx_test::run_process({"/bin/tar", "-cf", image.string(), "-C", stage.string(), "Quendrix.app"});
    ASSERT_EQ(tar.status, 0) << tar.err;
    const std::string bytes = qx_test::read_file(image);
    const std::string metadata =
        R"({"schema_version":1,"app":"quendrix","package_id":"quendrix","version":")" + kVersion +
        R"(","release_id":"v1.6.0","published_at":"2026-12-01T00:00:00Z","signature_key_id":"test-key","artifacts":[)"
        R"({"platform":"macos","arch":"x86_64","format":"dmg","url":"https://releases.quendrix.net)" +
        kDownloadPath + kImage + R"(","file_name":")" + kImage + R"(","size":)" + std::to_string(bytes.size()) +
        R"(,"sha256":")" + sha256_hex(bytes) + R"("}]})";
    const std::string signature =
        R"({"schema_version":1,"algorithm":"ed25519","key_id":"test-key","signature":")" + sign(metadata) + "\"}";
    server_->set("POST", "/version/latest", {200, R"({"url":")" + kRelease + "\"}", "", Reply::Mode::Answer});
    server_->set("GET", kDownloadPath + "quendrix-update.json", {200, metadata, "", Reply::Mode::Answer});
    server_->set("GET", kDownloadPath + "quendrix-update.json.sig", {200, signature, "", Reply::Mode::Answer});
    server_->set("GET", kDownloadPath + kImage, {200, bytes, "", Reply::Mode::Answer});
  }

  // Declared before the layout scope and the machine, so it is destroyed after them and their
  // paths stay valid until then.
  std::unique_ptr<qx_test::TempDir> tmp_;
  // Changes nothing at construction; SetUp fills in the layout, and the scope's end takes the
  // replacement away.
  sys::ScopedSource<pm::Layout> layout_scope_{pm::layout_env(), [](pm::Layout&) {}};
  std::unique_ptr<ts::BundleMachine> machine_;
  qx_test::TempDir home_;
  // Reads home_ in its initialiser, so it must stay declared after it.
  qx_test::EnvGuard env_{"HOME", home_.path().string()};
  std::unique_ptr<test_release::LoopbackHosts> hosts_;
  // Owned by hosts_, so it must not be used once TearDown has reset that pointer.
  qx_test::HttpsServer* server_ = nullptr;
};

// The round ends when the script is launched, not when the bundle is swapped. The test therefore
// checks the hand-over first and then waits for the effects of the detached script.
TEST_F(UpdateRoundE2E, NewerReleaseIsDownloadedVerifiedInstalledAndRunning) {
  // Has to exist before the round, or the lines logged by it would be missed.
  pvk_common::log::Capture capture;
  const RoundResult r = run_round(SchedulerEnv::production());
  ASSERT_EQ(r.outcome, Outcome::HandedOver) << r.error;
  EXPECT_EQ(sleep_after(r.outcome), std::chrono::seconds(1800));
  EXPECT_EQ(capture.find("[root-update] New version: " + kVersion + ", downloading from https://releases.quendrix.net" +
                         kDownloadPath + kImage)
                .size(),
            1u);
  EXPECT_EQ(capture.find("[root-update] Update script launched.").size(), 1u);
  EXPECT_EQ(server_->count("GET", kDownloadPath + kImage), 1);

  // The script, started detached, swaps the bundles and restarts the jobs: the
  // new daemon answers on its socket, the new session server on the user's.
  const auto& l = machine_->layout();
  // Both conditions are needed: the new daemon may answer while the script is still removing its
  // temporary entries, and the checks below expect a finished swap.
  const bool swapped = ts::eventually(
      [&] { return ts::served_version(machine_->service_socket()) == kVersion && leftovers(l.temp_dir).empty(); },
      std::chrono::seconds(240));
  ASSERT_TRUE(swapped) << "service answers \"" << ts::ask(machine_->service_socket()) << "\"; left in the temporary "
                       << "directory: " << leftovers(l.temp_dir).size() << "; launchctl calls:\n"
                       << machine_->calls();
  EXPECT_EQ(ts::served_version(machine_->agent_socket()), kVersion);
  EXPECT_EQ(qx_test::read_file(machine_->installed() / "Contents/Resources/version"), kVersion + "\n");
  // Looks at the entry itself without following it, so a dangling symbolic link left under this
  // name would count as a leftover too.
  EXPECT_FALSE(fs::exists(fs::symlink_status(machine_->installed().string() + ".bak"))) << "the old bundle stays";
  EXPECT_FALSE(fs::exists(l.failure_marker()));
  EXPECT_EQ(qx_test::read_file(machine_->daemon_plist()), machine_->definition("daemon.plist", kVersion));
}

// The session check has to come before any network traffic: the version API is not even asked, and
// the next round is due after ten minutes instead of thirty.
TEST_F(UpdateRoundE2E, ActiveSessionDefersBeforeAnyRequest) {
  answer_sessions(false);
  const RoundResult r = run_round(SchedulerEnv::production());
  EXPECT_EQ(r.outcome, Outcome::ActiveSession);
  EXPECT_EQ(sleep_after(r.outcome), std::chrono::seconds(600));
  EXPECT_EQ(server_->count("POST", "/version/latest"), 0);
  EXPECT_EQ(server_->count("GET", kDownloadPath + kImage), 0);
  EXPECT_TRUE(leftovers(machine_->layout().temp_dir).empty());
  // The old daemon must still be serving, which shows that deferring left the running installation
  // alone.
  EXPECT_EQ(ts::served_version(machine_->service_socket()), "1.5.1");
}

}  // namespace
}  // namespace libquendrix::updater
