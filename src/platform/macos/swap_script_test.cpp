// The production script is a reviewed artifact: any change to the generated
// text must be reviewed, and tests/data/swap_script_production.sh updated in the
// same change.
#include "src/platform/macos/swap_script.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/support.h"

namespace macos = libquendrix::platform::macos;
namespace fs = std::filesystem;
using qx_test::TempDir;

namespace {

// This path is part of the golden text, because the script's directory, log and backup paths all
// derive from it, so changing it changes the generated script. The refusal tests also use it as
// the valid starting value.
const std::string kProductionDir = "/tmp/.quendrixupdate-root-AbC123";

// Uses a default Layout and the user ids "0 501". A generation failure is recorded without
// stopping the test and yields an empty string, so callers must not treat two empty texts as a
// match.
std::string production_script() {
  macos::Layout layout;
  auto r = macos::generate_swap_script(macos::swap_script_params("Quendrix", kProductionDir, {0, 501}, layout),
                                       layout);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().chain());
  return r.ok() ? *r : std::string();
}

// Turns acceptance into the word "accepted", so an unexpected success shows up as a readable
// mismatch against the expected refusal. It returns the outermost message alone and leaves out the
// cause chain.
std::string generation_error(const macos::SwapScriptParams& p, const macos::Layout& l) {
  auto r = macos::generate_swap_script(p, l);
  return r.ok() ? std::string("accepted") : r.error().message();
}

// Callers compare the full message, so a test fails both when a bad value is accepted and when the
// generator blames a different parameter.
std::string unsafe(const std::string& name) {
  return "[root-update] unsafe value for update script parameter " + name;
}

// Uses lstat, so a symbolic link is judged by itself and not by its target. The mask drops the
// file type but keeps the setuid, setgid and sticky bits, so a result equal to 0755 also proves
// that those three are clear.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// A final newline adds no empty element: "2\n1\n" gives two lines, and an empty text gives none.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

}  // namespace

TEST(SwapScript, ProductionScriptMatchesReviewedGoldenFile) {
  const auto golden = qx_test::read_file(fs::path(QX_SOURCE_DIR) / "tests/data/swap_script_production.sh");
  // Stops on an empty golden text, because production_script() returns an empty string on failure
  // and the comparison below would then pass.
  ASSERT_FALSE(golden.empty());
  EXPECT_EQ(production_script(), golden);
}

TEST(SwapScript, ParametersFollowLayoutNameAndUpdateDirectory) {
  macos::Layout l;
  l.applications = "/x/Apps";
  l.launch_daemons = "/x/LD";
  l.launch_agents = "/x/LA";
  // The last id is the largest uint32_t. Formatted through a signed 32-bit type it would come out
  // as "-1", which the generator refuses.
  auto p = macos::swap_script_params("Acme-2", "/x/upd", {0, 501, 4294967295u}, l);
  EXPECT_EQ(p.agent_plist, "/x/LA/com.dravonk.Acme-2_server.plist");
  EXPECT_EQ(p.uids, "0 501 4294967295");
  EXPECT_EQ(p.agent_label, "com.dravonk.Acme-2_server");
  EXPECT_EQ(p.app_name, "Acme-2");
  EXPECT_EQ(p.daemon_label, "com.dravonk.Acme-2_service");
  EXPECT_EQ(p.daemon_plist, "/x/LD/com.dravonk.Acme-2_service.plist");
  EXPECT_EQ(p.update_dir, "/x/upd");
  EXPECT_EQ(p.installed_bundle, "/x/Apps/Acme-2.app");
  EXPECT_EQ(p.daemon_plist_backup, "/x/upd/daemon_plist.bak");
  EXPECT_EQ(p.agent_plist_backup, "/x/upd/agent_plist.bak");
  EXPECT_EQ(p.extracted_bundle, "/x/upd/Acme-2.app");
  // An empty id list is not an error at this stage; it becomes an empty string, which
  // generate_swap_script refuses later, as the first row of the user-id test shows.
  EXPECT_EQ(macos::swap_script_params("A", "/d", {}, l).uids, "");
}

TEST(SwapScript, LayoutValuesReachTheFixedPaths) {
  macos::Layout l;
  l.applications = "/r/Apps";
  l.root_home = "/r/home";
  l.run_dir = "/r/run";
  l.admin_group = "staff";
  l.script_path_prefix = "/r/bin";
  auto r = macos::generate_swap_script(macos::swap_script_params("Acme-2", "/r/upd", {7}, l), l);
  ASSERT_TRUE(r.ok()) << r.error().chain();
  const std::string& s = *r;
  // With a start position of 0, rfind can match nowhere but at the beginning, so this is a prefix
  // test. It also fixes the search order: the layout's directory comes before the system
  // directories, which is what lets the run tests put their own programs first.
  EXPECT_EQ(s.rfind("#!/bin/sh\nPATH=/r/bin:/usr/bin:/bin:/usr/sbin:/sbin\nexport PATH\n", 0), 0u) << s;
  for (const char* line : {
           "agent_executable=\"/r/Apps/Acme-2.app/Contents/MacOS/Acme-2\"",
           "service_executable=\"/r/Apps/Acme-2.app/Contents/MacOS/service\"",
           "bundle_prefix=\"/r/Apps/Acme-2.app/\"",
           "run_dir=\"/r/run\"",
           "service_socket=\"/r/run/Acme-2-service/ipc_service\"",
           "failure_marker=\"/r/home/.quendrixupdate_failed\"",
           "admin_group=\"staff\"",
           "staged_bundle=\"/r/upd/staged.app\"",
           "write_plists_log=\"/r/upd/write-plists.log\"",
           "log_file=\"/r/upd/quendrix_root_update.log\"",
           "backup_bundle=\"/r/Apps/Acme-2.app.bak\"",
           "failed_bundle=\"/r/Apps/Acme-2.app.failed-update\"",
           "uids=\"7\"",
       }) {
    // The newlines on both sides make this a whole-line match, so a value followed by extra text,
    // or an assignment nested inside another line, does not count.
    EXPECT_NE(s.find(std::string("\n") + line + "\n"), std::string::npos) << line;
  }
  // The main sequence is a function that only the last line runs.
  EXPECT_EQ(s.substr(s.size() - 6), "\nmain\n");
}

TEST(SwapScript, RefusesValuesThatCouldChangeTheShellText) {
  // Each entry is put in the middle of an otherwise valid value, so that byte alone causes the
  // refusal. Some end a word or a command, some start an expansion, and ":" would split one PATH
  // entry into two.
  const std::string bad[] = {" ", ";", "$", "`", "\n", "\"", "'", "*", "\\", "&", "|", "(", ":", "~", "\t"};
  for (const auto& c : bad) {
    SCOPED_TRACE("byte " + qx_test::to_hex(c));
    macos::Layout l;
    // A bad name also spoils the labels, definition paths and bundle paths built from it. The
    // expected message names app_name, which pins that the name is checked before those derived
    // values.
    EXPECT_EQ(generation_error(macos::swap_script_params("Quen" + c + "drix", "/tmp/d", {0}, l), l),
              unsafe("app_name"));
    EXPECT_EQ(generation_error(macos::swap_script_params("Quendrix", "/tmp/d" + c + "x", {0}, l), l),
              unsafe("update_dir"));
    macos::Layout apps;
    apps.applications = "/Appl" + c + "ications";
    // The bad directory reaches the generator twice, inside installed_bundle and as
    // layout.applications. The parameter is the one reported, so parameters are checked before
    // layout values.
    EXPECT_EQ(generation_error(macos::swap_script_params("Quendrix", "/tmp/d", {0}, apps), apps),
              unsafe("installed_bundle"));
    // Parameters from a clean layout, template paths from the unsafe one.
    EXPECT_EQ(generation_error(macos::swap_script_params("Quendrix", "/tmp/d", {0}, l), apps),
              unsafe("layout.applications"));
    macos::Layout prefix;
    prefix.script_path_prefix = "/opt/b" + c + "in";
    EXPECT_EQ(generation_error(macos::swap_script_params("Quendrix", "/tmp/d", {0}, prefix), prefix),
              unsafe("layout.script_path_prefix"));
  }
}

TEST(SwapScript, RefusesUnsafeLayoutValuesAndRelativePaths) {
  struct Row {
    const char* what;
    // Receives both the layout and the update directory, so one table can spoil either. The
    // lambdas capture nothing, which is what lets them convert to this plain function pointer.
    void (*apply)(macos::Layout&, std::string& dir);
    const char* name;
  };
  // The third column is the name the generator reports, not the field that was spoiled.
  // launch_agents and launch_daemons are reported through the definition paths built from them.
  // "-rf" consists of permitted bytes and is refused because it is not an absolute path.
  const Row rows[] = {
      {"run dir", [](macos::Layout& l, std::string&) { l.run_dir = "/tmp;x"; }, "layout.run_dir"},
      {"relative run dir", [](macos::Layout& l, std::string&) { l.run_dir = "tmp"; }, "layout.run_dir"},
      {"root home", [](macos::Layout& l, std::string&) { l.root_home = "/var/r oot"; }, "layout.root_home"},
      {"admin group", [](macos::Layout& l, std::string&) { l.admin_group = "wheel$x"; }, "layout.admin_group"},
      {"empty admin group", [](macos::Layout& l, std::string&) { l.admin_group = ""; }, "layout.admin_group"},
      {"relative prefix", [](macos::Layout& l, std::string&) { l.script_path_prefix = "bin"; },
       "layout.script_path_prefix"},
      {"two prefix directories", [](macos::Layout& l, std::string&) { l.script_path_prefix = "/a:/b"; },
       "layout.script_path_prefix"},
      {"launch agents", [](macos::Layout& l, std::string&) { l.launch_agents = "/L A"; }, "agent_plist"},
      {"launch daemons", [](macos::Layout& l, std::string&) { l.launch_daemons = "/L>D"; }, "daemon_plist"},
      {"relative update dir", [](macos::Layout&, std::string& d) { d = "-rf"; }, "update_dir"},
      {"empty update dir", [](macos::Layout&, std::string& d) { d = ""; }, "update_dir"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    macos::Layout l;
    std::string dir = kProductionDir;
    // Must come before swap_script_params, which copies the layout directories and the update
    // directory into the parameters; a later change would not reach the derived paths.
    row.apply(l, dir);
    EXPECT_EQ(generation_error(macos::swap_script_params("Quendrix", dir, {0}, l), l), unsafe(row.name));
  }
  // A parameter changed after filling is checked as well.
  macos::Layout l;
  auto p = macos::swap_script_params("Quendrix", kProductionDir, {0}, l);
  // Appends to a value that was valid when filled in. The generator has to judge the final string,
  // not rely on how swap_script_params built it.
  p.extracted_bundle += "$(id)";
  EXPECT_EQ(generation_error(p, l), unsafe("extracted_bundle"));
  p = macos::swap_script_params("Quendrix", kProductionDir, {0}, l);
  p.daemon_label = "com.dravonk.Quendrix_service;";
  EXPECT_EQ(generation_error(p, l), unsafe("daemon_label"));
}

TEST(SwapScript, ApplicationNameMustPassTheNameRule) {
  macos::Layout l;
  // "Quen.drix" holds permitted bytes, since "." is allowed in paths, so the name rule is what
  // refuses it. The names with ".." would otherwise lead path building out of the applications
  // directory.
  for (const char* name : {"", "-Quendrix", "Quen.drix", "Quendrix/..", ".."}) {
    SCOPED_TRACE(name);
    auto r = macos::generate_swap_script(macos::swap_script_params(name, kProductionDir, {0}, l), l);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), unsafe("app_name"));
    // The outer message has the same form as for a bad byte; the reason from the name rule is kept
    // as the cause. The assertion stops the test before the next line dereferences a null pointer.
    ASSERT_NE(r.error().cause(), nullptr);
    EXPECT_NE(r.error().cause()->message().find("Application name must"), std::string::npos);
  }
}

TEST(SwapScript, UserIdListIsDecimalNumbersSeparatedBySingleSpaces) {
  struct Row {
    const char* uids;
    bool accepted;
  };
  const Row rows[] = {
      {"", false},        {"0 ", false},     {" 0", false},        {"0  501", false},
      {"0,501", false},   {"-1", false},     {"5a", false},        {"0\t501", false},
      {"0\n501", false},  {"+1", false},     {"0 501;", false},    {"0", true},
      {"0 501 502", true}, {"4294967295", true},
  };
  macos::Layout l;
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string("uids [") + row.uids + "]");
    auto p = macos::swap_script_params("Quendrix", kProductionDir, {0}, l);
    // Overwrites the joined list, because swap_script_params takes integers and could not produce
    // most of these malformed strings.
    p.uids = row.uids;
    auto r = macos::generate_swap_script(p, l);
    if (row.accepted) {
      ASSERT_TRUE(r.ok()) << r.error().chain();
      // An accepted list must appear unchanged and alone on its line: "0 501 502" becomes uids="0
      // 501 502".
      EXPECT_NE(r->find(std::string("\nuids=\"") + row.uids + "\"\n"), std::string::npos);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), unsafe("uids"));
    }
  }
}

TEST(SwapScript, ScriptParsesAndPassesShellcheck) {
  TempDir dir;
  macos::Layout with_prefix;
  // A second script with a non-default prefix, application name and update directory, so the
  // syntax checks do not cover the golden values alone.
  with_prefix.script_path_prefix = "/opt/stand-ins";
  auto custom = macos::generate_swap_script(macos::swap_script_params("Acme-2", "/tmp/u", {0}, with_prefix),
                                            with_prefix);
  ASSERT_TRUE(custom.ok());
  const std::pair<const char*, std::string> scripts[] = {{"production.sh", production_script()},
                                                         {"custom.sh", *custom}};
  for (const auto& [name, text] : scripts) {
    SCOPED_TRACE(name);
    qx_test::write_file(dir / name, text);
    // The -n option makes bash parse the file without running any command, which matters here
    // because the script would otherwise act on the real system paths.
    auto parsed = qx_test::run_process({"/bin/bash", "-n", (dir / name).string()});
    EXPECT_EQ(parsed.status, 0) << parsed.err;
  }
  // The skip ends the test, so the bash parse checks have to come before it; they then still count
  // on a machine without shellcheck.
  if (!fs::exists("/usr/bin/shellcheck")) GTEST_SKIP() << "shellcheck is not installed";
  for (const auto& [name, text] : scripts) {
    SCOPED_TRACE(name);
    // "-s bash" overrides the script's "#!/bin/sh" line, since the script is run by bash. "-S
    // warning" leaves out the informational and style notes.
    auto r = qx_test::run_process({"/usr/bin/shellcheck", "-s", "bash", "-S", "warning", (dir / name).string()});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "");
  }
}

// ---------------------------------------------------------------------------
// Runs of the generated script under /bin/bash on a temporary installation.
// Stand-ins for the macOS programs come first on the script's PATH:
// - launchctl logs every call and knows one daemon job, "<root>/daemon" holding
//   its process id; `bootout` kills it, `load -w` of the daemon definition
//   starts the process in "<root>/daemon.next", `load -w -S LoginWindow` of the
//   agent definition adds the line in "<root>/agent.next" to the process table;
//   every other call fails. Without those files launchd refuses everything.
// - pgrep and ps read the process table "<root>/procs" (lines "uid pid kind",
//   kind agent or gui) and report only live processes.
// - sleep logs its argument and waits 10 ms, so every polling loop is quick.
// The processes are real sleeps started by the test (FakeProcess).

namespace {

// A shell command that binds a socket file at `path` (replacing one left there).
std::string make_socket_command(const std::string& path) {
  // The old file is removed first because bind fails on an existing path. Nothing listens
  // afterwards: python exits and the socket file remains. The path goes into the shell text
  // unquoted, so it must not contain spaces.
  return "mkdir -p \"$(dirname " + path + ")\"; rm -f " + path +
         "; /usr/bin/python3 -c 'import socket,sys; socket.socket(socket.AF_UNIX).bind(sys.argv[1])' " + path;
}

// The search resumes after the inserted text, so a replacement that contains `from` is not
// expanded again: "a" to "aa" turns "aba" into "aabaa". `from` must not be empty, or the loop
// would not end.
void replace_all(std::string& s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

void write_executable(const fs::path& p, const std::string& text) {
  qx_test::write_file(p, text);
  // These bits are 0755. They are set after writing, since the script finds these programs through
  // PATH and cannot run them without the execute bit.
  fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                         fs::perms::others_read | fs::perms::others_exec);
}

// Binding fails when the path already exists, so call this once per path. A failed ASSERT returns
// from this helper alone; the calling test goes on with the failure recorded.
void make_socket(const fs::path& p) {
  fs::create_directories(p.parent_path());
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // sun_path is a short fixed array of about a hundred bytes, so a deep temporary directory can
  // exceed it. The strict comparison leaves room for a terminating zero, which the zeroed
  // structure already supplies.
  ASSERT_LT(p.string().size(), sizeof a.sun_path);
  std::memcpy(a.sun_path, p.c_str(), p.string().size());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
  ::close(fd);  // the socket file stays
}

// The tag goes into the file contents, so a test can tell from Info.plist which bundle ended up at
// which path. `mode` applies to the three directories and the two executables, but not to
// Info.plist.
void make_bundle(const fs::path& bundle, const std::string& tag, fs::perms mode) {
  fs::create_directories(bundle / "Contents/MacOS");
  qx_test::write_file(bundle / "Contents/Info.plist", tag + " Info.plist\n");
  write_executable(bundle / "Contents/MacOS/Quendrix", "#!/bin/sh\n# " + tag + " agent\n");
  write_executable(bundle / "Contents/MacOS/service", "#!/bin/sh\n# " + tag + " service\n");
  // The empty entry stands for the bundle directory itself. The modes are set after the files
  // exist, because a restrictive directory mode could block their creation.
  for (const char* rel : {"", "Contents", "Contents/MacOS", "Contents/MacOS/Quendrix", "Contents/MacOS/service"})
    fs::permissions(bundle / rel, mode);
  // This is mode 0622, with write access for group and others, so the hardening has something to
  // take away from a plain file.
  fs::permissions(bundle / "Contents/Info.plist", fs::perms::owner_read | fs::perms::owner_write |
                                                      fs::perms::group_write | fs::perms::others_write);
}

// Signal 0 delivers nothing and just tests whether the process can be signalled. A killed process
// that nobody has reaped still counts as existing, which is why FakeProcess keeps a parent that
// waits for its child.
bool alive(int pid) { return ::kill(pid, 0) == 0; }

// A process standing for a daemon, session server or application window: a
// sleep in a process group of its own whose parent shell reaps it as soon as it
// is killed (nothing else here reaps orphans).
class FakeProcess {
 public:
  // Returns once the pid is known or after about 5 seconds. The child leads a new process group
  // holding the shell and its sleep, so the destructor can end both with one signal.
  explicit FakeProcess(const fs::path& pid_file) {
    group_ = ::fork();
    if (group_ == 0) {
      ::setpgid(0, 0);
      const std::string f = pid_file.string();
      // The pid is written to a temporary name and then renamed, so the polling below cannot read
      // half a number. The shell stays in `wait` so that it can reap the sleep when the script
      // kills it.
      const std::string cmd = "/bin/sleep 300 & echo $! >" + f + ".tmp; mv " + f + ".tmp " + f + "; wait";
      ::execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    qx_test::wait_until(
        [&] {
          auto text = qx_test::read_file(pid_file);
          // The file appears in one step, so text that is not empty holds the complete number;
          // stoi stops at the newline. On a timeout pid_ stays 0 and alive() reports false.
          if (!text.empty()) pid_ = std::stoi(text);
          return pid_ != 0;
        },
        5000);
  }
  ~FakeProcess() {
    // The guard matters after a failed fork: with group_ at -1 the negated value would be process
    // 1. For a real group, the negative argument signals the shell and the sleep together, and
    // waitpid then reaps the shell.
    if (group_ > 0) {
      ::kill(-group_, SIGKILL);
      ::waitpid(group_, nullptr, 0);
    }
  }
  // A copy would signal and wait for the same group a second time in its destructor.
  FakeProcess(const FakeProcess&) = delete;
  FakeProcess& operator=(const FakeProcess&) = delete;
  std::string pid() const { return std::to_string(pid_); }
  // The first test is needed because kill with pid 0 addresses the caller's own process group and
  // would succeed, making a process that did not start look alive.
  bool alive() const { return pid_ > 0 && ::alive(pid_); }

 private:
  // Pid of the parent shell and also the process group id. It is not the pid the script sees; that
  // is pid_, the sleep.
  pid_t group_ = -1;
  int pid_ = 0;
};

// A temporary installation with an old installed bundle, a new one in the update directory, both
// definitions with their backups, and the fake programs. The processes are declared last and so
// destroyed first, before the temporary directory that holds their pid files is removed.
struct Installation {
  TempDir root;
  macos::Layout layout;
  fs::path update_dir;
  fs::path installed;
  std::vector<std::unique_ptr<FakeProcess>> processes;

  // `new_service` is the service of the new bundle; "@ROOT@", "@DAEMON_PLIST@"
  // and "@AGENT_PLIST@" in its text become paths.
  explicit Installation(std::string new_service) {
    // These layout paths lie below the temporary root, so the script's moves and deletions stay
    // inside it. The prefix directory holds the fake programs and comes first on the script's
    // PATH.
    layout.applications = (root / "Applications").string();
    layout.launch_daemons = (root / "LaunchDaemons").string();
    layout.launch_agents = (root / "LaunchAgents").string();
    layout.root_home = (root / "var_root").string();
    layout.run_dir = (root / "run").string();
    layout.temp_dir = root.path().string();
    layout.script_path_prefix = (root / "bin").string();
    for (const auto& d : {layout.applications, layout.launch_daemons, layout.launch_agents, layout.root_home,
                          layout.run_dir, layout.script_path_prefix})
      fs::create_directories(d);
    update_dir = root / "update";
    fs::create_directory(update_dir);
    installed = layout.installed_bundle("Quendrix");
    make_bundle(installed, "old", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                      fs::perms::others_read | fs::perms::others_exec);
    // Modes the hardening must correct.
    make_bundle(update_dir / "Quendrix.app", "new", fs::perms::owner_all);
    // The placeholders can be filled in here and not earlier, because the temporary root has no
    // known path until the object exists.
    replace_all(new_service, "@ROOT@", root.path().string());
    replace_all(new_service, "@DAEMON_PLIST@", layout.daemon_plist("Quendrix"));
    replace_all(new_service, "@AGENT_PLIST@", layout.agent_plist("Quendrix"));
    // Replaces the service that make_bundle wrote with the one under test. write_executable leaves
    // it at 0755, so the next line sets 0700 again to give the hardening a mode to correct.
    write_executable(update_dir / "Quendrix.app/Contents/MacOS/service", new_service);
    fs::permissions(update_dir / "Quendrix.app/Contents/MacOS/service", fs::perms::owner_all);
    // The installed definitions and the backups hold different texts, so a test can distinguish a
    // definition restored from its backup from one that was left alone.
    qx_test::write_file(layout.daemon_plist("Quendrix"), "stale daemon definition\n");
    qx_test::write_file(layout.agent_plist("Quendrix"), "stale agent definition\n");
    qx_test::write_file(update_dir / "daemon_plist.bak", "daemon definition backup\n");
    qx_test::write_file(update_dir / "agent_plist.bak", "agent definition backup\n");
    // The table must exist even when empty, because the fake pgrep and ps redirect their input
    // from it.
    qx_test::write_file(root / "procs", "");
    write_stand_ins();
  }

  fs::path path(const std::string& rel) const { return root / rel; }
  std::string read(const std::string& rel) const { return qx_test::read_file(root / rel); }

  // The process is not in the process table, so pgrep and ps do not report it until a line for it
  // is added. The returned reference stays valid as the vector grows, since the vector holds
  // pointers to the objects.
  const FakeProcess& start_process() {
    processes.push_back(std::make_unique<FakeProcess>(root / ("pid" + std::to_string(processes.size()))));
    EXPECT_TRUE(processes.back()->alive());
    return *processes.back();
  }
  // A process of user `uid` in the process table.
  const FakeProcess& start_listed(const std::string& uid, const std::string& kind) {
    const auto& p = start_process();
    // Rewrites the table with one more line, for example "0 4711 agent". Earlier lines stay, and
    // the fake pgrep and ps skip processes that have died.
    qx_test::write_file(root / "procs", read("procs") + uid + " " + p.pid() + " " + kind + "\n");
    return p;
  }

  void write_stand_ins() const {
    const std::string r = root.path().string();
    // A job that starts opens its socket, as the product's servers do.
    const std::string service_socket = layout.run_dir + "/Quendrix-service/ipc_service";
    // The agent socket path is fixed to user id 0, matching the one agent load that can succeed,
    // the login window's. Agents for other users cannot be started here.
    const std::string agent_socket = layout.run_dir + "/Quendrix-0/ipc";
    const std::string exe = installed.string() + "/Contents/MacOS/Quendrix";
    const fs::path bin = root / "bin";
    // The call is logged before it is matched, so refused calls appear in the log too. The match
    // is on the whole argument string, so a changed option or order fails. The `print` output
    // carries a second "pid = 1" inside its reason line, so the script must pick the right line to
    // find the daemon's process id.
    write_executable(bin / "launchctl",
                     "#!/bin/sh\nR=" + r + "\nprintf '%s\\n' \"$*\" >>$R/launchctl.log\n"
                     "case \"$*\" in\n"
                     "  'print system/com.dravonk.Quendrix_service')\n"
                     "    [ -s $R/daemon ] || exit 1\n"
                     "    printf '\\tpath = %s\\n\\tstate = running\\n\\tprogram = x\\n\\tpid = %s\\n\\t"
                     "immediate reason = pid = 1\\n' \"$1\" \"$(cat $R/daemon)\" ;;\n"
                     "  'bootout system/com.dravonk.Quendrix_service')\n"
                     "    [ -s $R/daemon ] || exit 1\n"
                     "    kill -KILL \"$(cat $R/daemon)\"; rm -f $R/daemon ;;\n"
                     "  'load -w " + layout.daemon_plist("Quendrix") + "')\n"
                     "    [ -s $R/daemon.next ] || exit 1\n"
                     "    mv $R/daemon.next $R/daemon; " + make_socket_command(service_socket) + " ;;\n"
                     "  'load -w -S LoginWindow " + layout.agent_plist("Quendrix") + "')\n"
                     "    [ -s $R/agent.next ] || exit 1\n"
                     "    cat $R/agent.next >>$R/procs; rm -f $R/agent.next; " + make_socket_command(agent_socket) +
                     " ;;\n"
                     "  'asuser '*) ;;\n"
                     "  *) exit 1 ;;\n"
                     "esac\n");
    // Exits with 0 when at least one live process matches and with 1 otherwise. It does not look
    // at the kind, so a session server and an application window of the same user are both
    // returned, as they share one executable name.
    write_executable(bin / "pgrep", "#!/bin/sh\n# pgrep -u UID -x NAME\n"
                                    "[ \"$1 $3 $4\" = '-u -x Quendrix' ] || exit 1\nfound=1\n"
                                    "while read -r uid pid kind; do\n"
                                    "  if [ \"$uid\" = \"$2\" ] && kill -0 \"$pid\" 2>/dev/null; then\n"
                                    "    echo \"$pid\"; found=0\n  fi\ndone <" + r + "/procs\nexit $found\n");
    // The user id is printed with leading blanks, so the script has to cope with padding. The
    // "--server" argument is the one difference between a session server and an application
    // window.
    write_executable(bin / "ps", "#!/bin/sh\n# ps -p PID -o uid= | ps -p PID -o args=\n"
                                 "[ \"$1 $3\" = '-p -o' ] || exit 1\n"
                                 "while read -r uid pid kind; do\n"
                                 "  [ \"$pid\" = \"$2\" ] && kill -0 \"$pid\" 2>/dev/null || continue\n"
                                 "  case \"$4 $kind\" in\n"
                                 "    'uid= '*) echo \"  $uid\" ;;\n"
                                 "    'args= agent') echo '" + exe + " --server' ;;\n"
                                 "    'args= gui') echo '" + exe + "' ;;\n"
                                 "    *) exit 1 ;;\n  esac\n  exit 0\ndone <" + r + "/procs\nexit 1\n");
    write_executable(bin / "ditto", "#!/bin/sh\nexec cp -R \"$1\" \"$2\"\n");
    // Records the request and changes nothing, so the tests need no root rights. Ownership is
    // therefore checked through chown.log and not on the files.
    write_executable(bin / "chown", "#!/bin/sh\nprintf '%s\\n' \"$*\" >>" + r + "/chown.log\n");
    write_executable(bin / "xattr", "#!/bin/sh\nexit 0\n");
    write_executable(bin / "sleep", "#!/bin/sh\nprintf '%s\\n' \"$1\" >>" + r +
                                        "/sleep.log\nexec /bin/sleep 0.01\n");
  }

  // Writes the script into the update directory and runs it with /bin/bash.
  qx_test::ProcessOutput run(const std::string& uids) const {
    // The ids are passed as text and set afterwards, so the filled-in list stays empty for a
    // moment; without the next line the generator would refuse it.
    auto p = macos::swap_script_params("Quendrix", update_dir.string(), {}, layout);
    p.uids = uids;
    auto text = macos::generate_swap_script(p, layout);
    EXPECT_TRUE(text.ok()) << (text.ok() ? "" : text.error().chain());
    if (!text.ok()) return {};
    // The script lies in the directory that it removes after a successful swap, as in a real
    // update, so a run also covers the script deleting its own file.
    qx_test::write_file(update_dir / "quendrix_update.sh", *text);
    // A script that hangs is killed with everything it started (timeout's own
    // process group) instead of holding the test forever.
    return qx_test::run_process(
        {"/usr/bin/timeout", "-s", "KILL", std::to_string(qx_test::scaled_ms(60000) / 1000), "/bin/bash",
         (update_dir / "quendrix_update.sh").string()});
  }

  std::string script_log() const { return qx_test::read_file(update_dir / "quendrix_root_update.log"); }

  // launchctl calls other than `print`, which the polling loops repeat.
  std::string launchctl_actions() const {
    std::string out;
    for (const auto& line : lines_of(read("launchctl.log")))
      if (line.rfind("print ", 0) != 0) out += line + "\n";
    return out;
  }

  // The hardening runs on the staged copy, before anything is stopped.
  std::string hardening_calls() const {
    // The expected chown.log in order: one recursive call for the whole bundle, then one for each
    // directory and executable on the way to the programs. The whole log is compared, so a
    // missing, extra or reordered call fails.
    const std::string b = (update_dir / "staged.app").string();
    return "-R root:wheel " + b + "\nroot:wheel " + b + "\nroot:wheel " + b + "/Contents\nroot:wheel " + b +
           "/Contents/MacOS\nroot:wheel " + b + "/Contents/MacOS/service\nroot:wheel " + b +
           "/Contents/MacOS/Quendrix\n";
  }

  void expect_hardened() const {
    for (const char* rel : {"", "Contents", "Contents/MacOS", "Contents/MacOS/service", "Contents/MacOS/Quendrix"})
      EXPECT_EQ(mode_of(installed / rel), 0755u) << rel;
    // Info.plist starts at 0622, so 0600 shows that group and others lost their write access while
    // the owner kept read and write.
    EXPECT_EQ(mode_of(installed / "Contents/Info.plist"), 0600u);
  }
};

const std::string kDaemon = "com.dravonk.Quendrix_service";
const std::string kAgent = "com.dravonk.Quendrix_server";

}  // namespace

TEST(SwapScriptRun, FailedReadinessCheckBeforeShutdownRollsBackWithoutTouchingTheBundle) {
  // Neither the process table nor the agent socket is set up, so the old session server does not
  // look ready and the run fails at its first check. The given service is not reached, so its exit
  // status has no influence.
  Installation inst("#!/bin/sh\nexit 0\n");
  auto r = inst.run("0 501");
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  // The second line follows because the rollback cannot start the daemon or agents either: without
  // the ".next" files the fake launchctl refuses both loads.
  EXPECT_EQ(inst.script_log(),
            "[root-update] old LaunchAgent readiness check failed before shutdown\n"
            "[root-update] CRITICAL: rollback restoration failed\n");
  // The bundle and the recovery paths are untouched; no staging happened.
  EXPECT_EQ(qx_test::read_file(inst.installed / "Contents/Info.plist"), "old Info.plist\n");
  EXPECT_FALSE(fs::exists(inst.installed.string() + ".bak"));
  EXPECT_FALSE(fs::exists(inst.installed.string() + ".failed-update"));
  EXPECT_FALSE(fs::exists(inst.update_dir / "staged.app"));
  EXPECT_EQ(inst.read("chown.log"), "");
  // Definitions come back from the backups and the failure marker is set.
  EXPECT_EQ(qx_test::read_file(inst.layout.daemon_plist("Quendrix")), "daemon definition backup\n");
  EXPECT_EQ(qx_test::read_file(inst.layout.agent_plist("Quendrix")), "agent definition backup\n");
  EXPECT_TRUE(fs::exists(inst.layout.failure_marker()));
  // Both stops succeed at once (one 2 s stability wait each); both readiness
  // waits give up after 30 rounds of 1 s.
  std::string sleeps = "2\n2\n";
  // Two rollback waits of 30 rounds give 60 lines, 62 with the two stops. No sleep comes before
  // the first "2", so the check that failed at the start gave up at once instead of polling.
  for (int i = 0; i < 60; ++i) sleeps += "1\n";
  EXPECT_EQ(inst.read("sleep.log"), sleeps);
  const std::string d = inst.layout.daemon_plist("Quendrix");
  const std::string a = inst.layout.agent_plist("Quendrix");
  // The list shows the fallbacks: after a refused bootout of the daemon comes unload, and after a
  // refused load comes bootstrap. In the successful swap below the first call works and the second
  // is absent.
  EXPECT_EQ(inst.launchctl_actions(),
            // stop_daemon
            "bootout system/" + kDaemon + "\n"
            "unload -w " + d + "\n"
            // stop_agents: the login window (uid 0), then a user
            "unload -w -S LoginWindow " + a + "\n"
            "bootout user/0/" + kAgent + "\n"
            "bootout system/" + kAgent + "\n"
            "unload -w " + a + "\n"
            "bootout gui/501/" + kAgent + "\n"
            "bootout user/501/" + kAgent + "\n"
            // the daemon is loaded again
            "load -w " + d + "\n"
            "bootstrap system " + d + "\n"
            // bootstrap_agents stops at the first uid that fails
            "load -w -S LoginWindow " + a + "\n"
            "load -w " + a + "\n");
}

// A run that fails after the installed bundle was moved aside.
struct FailureRow {
  // Becomes the last part of the test name, so it must be unique and consist of letters, digits
  // and underscores.
  const char* name;
  // Points to one of the two scripts below; the test recognises the hanging one by comparing this
  // address.
  const char* writer;           // the new service run with --write-plists
  // With the path occupied, the rollback cannot move the new bundle out of the way, so the old
  // bundle cannot return to its place.
  bool leftover_failed_update;  // a ".failed-update" path from an earlier run
  bool launchd_restarts;        // launchd can start the old daemon and agent again
  // The complete script log, compared exactly. What the writer printed is part of it, between the
  // script's own messages.
  const char* log;
};

// Damages the daemon definition before it fails, so the run shows that the rollback replaces a
// half-written file with the backup.
const char kFailingWriter[] =
    "#!/bin/sh\necho 'cannot write definitions'\nprintf 'half written' >@DAEMON_PLIST@\nexit 3\n";
// Ignores TERM so only the KILL after the 60 checks ends it.
const char kHangingWriter[] =
    "#!/bin/sh\necho $$ >@ROOT@/writer.pid\ntrap '' TERM\nwhile :; do /bin/sleep 0.05; done\n";

// The first two rows differ in launchd alone and so in the last log line. The leftover path adds
// the "could not vacate" line. The hanging writer prints nothing, so its log lacks the "cannot
// write definitions" line.
const FailureRow kFailureRows[] = {
    {"WriterFails", kFailingWriter, false, false,
     "[root-update] CRITICAL: new binary failed to write plists\n"
     "cannot write definitions\n"
     "[root-update] CRITICAL: rollback restoration failed\n"},
    {"WriterFailsAndOldJobsComeBack", kFailingWriter, false, true,
     "[root-update] CRITICAL: new binary failed to write plists\n"
     "cannot write definitions\n"
     "[root-update] Rollback daemon and agents verified healthy\n"},
    {"WriterFailsAndVacatedPathIsTaken", kFailingWriter, true, false,
     "[root-update] CRITICAL: new binary failed to write plists\n"
     "cannot write definitions\n"
     "[root-update] CRITICAL: could not vacate failed bundle safely\n"
     "[root-update] CRITICAL: rollback restoration failed\n"},
    {"WriterHangs", kHangingWriter, false, false,
     "[root-update] CRITICAL: new binary failed to write plists\n"
     "[root-update] CRITICAL: rollback restoration failed\n"},
};

class SwapScriptRunFailure : public ::testing::TestWithParam<FailureRow> {};

// Each row gets past the readiness check, the stops, the hardening and the swap, and then fails at
// the writer. The checks after the run compare what the rollback put back.
TEST_P(SwapScriptRunFailure, RollsBackAfterTheSwap) {
  const FailureRow& row = GetParam();
  Installation inst(row.writer);
  const std::string bak = inst.installed.string() + ".bak";
  const std::string vacated = inst.installed.string() + ".failed-update";
  if (row.leftover_failed_update) {
    fs::create_directory(vacated);
    qx_test::write_file(fs::path(vacated) / "leftover", "earlier run\n");
  }
  // The old session server of the login window, with its socket.
  make_socket(fs::path(inst.layout.run_dir) / "Quendrix-0/ipc");
  // Together with the socket above, this listed process makes the old session server look ready.
  // Without it the run would end before the shutdown, as in the test before this one.
  const auto& agent = inst.start_listed("0", "agent");
  const FakeProcess* restarted_daemon = nullptr;
  const FakeProcess* restarted_agent = nullptr;
  if (row.launchd_restarts) {
    make_socket(fs::path(inst.layout.run_dir) / "Quendrix-service/ipc_service");
    qx_test::write_file(inst.path("daemon"), inst.start_process().pid());
    // The process already runs, but the fake launchctl does not know it until a load of the daemon
    // definition moves "daemon.next" to "daemon". That models a job that starts at that moment.
    restarted_daemon = &inst.start_process();
    qx_test::write_file(inst.path("daemon.next"), restarted_daemon->pid());
    restarted_agent = &inst.start_process();
    qx_test::write_file(inst.path("agent.next"), "0 " + restarted_agent->pid() + " agent\n");
  }

  auto r = inst.run("0");
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_EQ(inst.script_log(), row.log);
  EXPECT_FALSE(agent.alive()) << "the old session server is stopped before the swap";
  EXPECT_EQ(inst.read("chown.log"), inst.hardening_calls());
  EXPECT_FALSE(fs::exists(inst.update_dir / "staged.app"));
  EXPECT_EQ(qx_test::read_file(inst.layout.daemon_plist("Quendrix")), "daemon definition backup\n");
  EXPECT_EQ(qx_test::read_file(inst.layout.agent_plist("Quendrix")), "agent definition backup\n");
  EXPECT_TRUE(fs::exists(inst.layout.failure_marker()));
  if (row.leftover_failed_update) {
    // The new, hardened bundle stays installed, the old one stays at ".bak",
    // the leftover is not touched.
    EXPECT_EQ(qx_test::read_file(inst.installed / "Contents/Info.plist"), "new Info.plist\n");
    inst.expect_hardened();
    EXPECT_EQ(qx_test::read_file(fs::path(bak) / "Contents/Info.plist"), "old Info.plist\n");
    EXPECT_EQ(qx_test::read_file(fs::path(vacated) / "leftover"), "earlier run\n");
  } else {
    // The old bundle is back at its installed path, and neither the ".bak" nor the
    // ".failed-update" path remains to block a later update.
    EXPECT_EQ(qx_test::read_file(inst.installed / "Contents/Info.plist"), "old Info.plist\n");
    EXPECT_FALSE(fs::exists(bak));
    EXPECT_FALSE(fs::exists(vacated));
  }
  if (row.launchd_restarts) {
    // Still running at the end, so no stop came after the rollback had loaded them.
    EXPECT_TRUE(restarted_daemon->alive());
    EXPECT_TRUE(restarted_agent->alive());
  }
  // Compares addresses, not text, which works because the row was initialised with this same
  // array.
  if (row.writer == kHangingWriter) {
    // After the three stops (one "2" each): 60 checks a second apart, then
    // TERM, 1 s, KILL; the rollback's daemon stop follows.
    auto sleeps = lines_of(inst.read("sleep.log"));
    // Counts the "2" entries until three are found and leaves i just behind the third, skipping
    // any one-second waits in between. The writer's checks start at that index.
    int stops = 0;
    size_t i = 0;
    while (i < sleeps.size() && stops < 3) stops += sleeps[i++] == "2";
    ASSERT_EQ(stops, 3);
    // 60 checks, one second between TERM and KILL, and the next stop's "2" make 62 entries: i to i
    // + 60 hold "1" and i + 61 holds "2".
    ASSERT_GE(sleeps.size(), i + 62);
    for (size_t k = i; k < i + 61; ++k) EXPECT_EQ(sleeps[k], "1") << k;
    EXPECT_EQ(sleeps[i + 61], "2");
    auto writer = qx_test::read_file(inst.path("writer.pid"));
    ASSERT_FALSE(writer.empty());
    // The writer ignores TERM, so its absence shows that KILL was sent and that the process was
    // reaped.
    EXPECT_FALSE(alive(std::stoi(writer)));
  }
}

// The row name replaces the default index, giving for example
// Rows/SwapScriptRunFailure.RollsBackAfterTheSwap/WriterHangs.
INSTANTIATE_TEST_SUITE_P(Rows, SwapScriptRunFailure, ::testing::ValuesIn(kFailureRows),
                         [](const ::testing::TestParamInfo<FailureRow>& info) { return info.param.name; });

TEST(SwapScriptRun, SuccessfulSwapCommitsAndReopensOnlyOpenApplicationWindows) {
  const std::string writer =
      "#!/bin/sh\nprintf 'new daemon definition\\n' >@DAEMON_PLIST@\n"
      "printf 'new agent definition\\n' >@AGENT_PLIST@\n";
  // Each pass builds a new installation, because a successful run consumes the update directory
  // and the ".next" files.
  for (bool window_open : {true, false}) {
    SCOPED_TRACE(window_open ? "application window open" : "session server only");
    Installation inst(writer);
    make_socket(fs::path(inst.layout.run_dir) / "Quendrix-0/ipc");
    make_socket(fs::path(inst.layout.run_dir) / "Quendrix-service/ipc_service");
    // Old daemon and session server; the new ones start when launchd loads them.
    const auto& old_daemon = inst.start_process();
    // With this pid on file, bootout succeeds and kills the old daemon, so the script needs no
    // unload for it.
    qx_test::write_file(inst.path("daemon"), old_daemon.pid());
    const auto& new_daemon = inst.start_process();
    qx_test::write_file(inst.path("daemon.next"), new_daemon.pid());
    const auto& old_agent = inst.start_listed("0", "agent");
    // The window runs the same executable as the session server but without "--server". The script
    // must stop both, and has to remember that this one was open in order to reopen it.
    const FakeProcess* window = window_open ? &inst.start_listed("0", "gui") : nullptr;
    const auto& new_agent = inst.start_process();
    qx_test::write_file(inst.path("agent.next"), "0 " + new_agent.pid() + " agent\n");

    auto r = inst.run("0");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // Committed: the update directory, log included, is gone; no marker.
    EXPECT_FALSE(fs::exists(inst.update_dir)) << inst.script_log();
    // A marker left behind would report a failed update although the new bundle was committed.
    EXPECT_FALSE(fs::exists(inst.layout.failure_marker()));
    EXPECT_EQ(qx_test::read_file(inst.installed / "Contents/Info.plist"), "new Info.plist\n");
    inst.expect_hardened();
    EXPECT_FALSE(fs::exists(inst.installed.string() + ".bak"));
    EXPECT_FALSE(fs::exists(inst.installed.string() + ".failed-update"));
    EXPECT_EQ(qx_test::read_file(inst.layout.daemon_plist("Quendrix")), "new daemon definition\n");
    EXPECT_EQ(qx_test::read_file(inst.layout.agent_plist("Quendrix")), "new agent definition\n");
    EXPECT_EQ(inst.read("chown.log"), inst.hardening_calls());
    // Both old processes must be gone, since they were started from the bundle that has been
    // replaced.
    EXPECT_FALSE(old_daemon.alive());
    EXPECT_FALSE(old_agent.alive());
    if (window) {
      EXPECT_FALSE(window->alive()) << "no process may keep the old bundle mapped";
    }
    EXPECT_TRUE(new_daemon.alive());
    EXPECT_TRUE(new_agent.alive());
    const std::string a = inst.layout.agent_plist("Quendrix");
    // The daemon's bootout and both loads succeed at the first attempt, so no fallback is listed
    // for them. The agent's bootouts are refused by the fake launchctl, and the script goes on to
    // stop the process itself.
    std::string actions = "bootout system/" + kDaemon + "\n"
                          "unload -w -S LoginWindow " + a + "\n"
                          "bootout user/0/" + kAgent + "\n"
                          "bootout system/" + kAgent + "\n"
                          "unload -w " + a + "\n"
                          "load -w " + inst.layout.daemon_plist("Quendrix") + "\n"
                          "load -w -S LoginWindow " + a + "\n";
    // Reopening runs as the user who had the window, here user id 0, and comes last, after the new
    // daemon and agent were loaded. With the session server alone, no such call may appear.
    if (window_open) actions += "asuser 0 open -a " + inst.installed.string() + "\n";
    EXPECT_EQ(inst.launchctl_actions(), actions);
  }
}
