/*
 * Runs the plist writer and its helpers against temporary directories and checks names, contents,
 * modes and failures. Installation sets the process-wide application name and bundle identifier
 * for one scope, so it has to outlive the calls that read them. The writer creates no directories,
 * which is why make_dirs comes before a write that should succeed. Generated files are compared
 * after parsing, so XML layout and key order don't affect the result.
 */
#include "src/platform/macos/plists.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "libs/pvk_common/config/config.h"
#include "libs/sys/bundle.h"
#include "src/platform/macos/resources.h"
#include "tests/support/support.h"

namespace macos = libquendrix::platform::macos;
using qx_test::TempDir;

namespace {

struct Installation {
  // The inner lambda keeps its own copy of `bundle_id` because it is called after this constructor
  // has returned and the parameter is gone.
  Installation(std::string name, std::optional<std::string> bundle_id)
      : bundle(sys::bundle_env(),
               [&](sys::BundleEnv& e) { e.main_bundle_identifier = [bundle_id] { return bundle_id; }; }) {
    pvk_common::config::set_app_name(std::move(name));
  }
  // Sets the default name rather than the one found at construction, so a nested Installation
  // would not give the outer one its name back.
  ~Installation() { pvk_common::config::set_app_name("Quendrix"); }
  sys::ScopedSource<sys::BundleEnv> bundle;
};

// The property list parsed by Python's plistlib, printed as JSON.
std::string parse_plist(const std::filesystem::path& p) {
  // Sorted keys make the output comparable as plain text, and print adds the newline that ends the
  // expected strings. The path travels as an argument, so it needs no quoting inside the Python
  // code.
  auto r = qx_test::run_python(
      "import plistlib,json,sys\n"
      "print(json.dumps(plistlib.load(open(sys.argv[1],'rb')), sort_keys=True))",
      {p.string()});
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  // The mask drops the file type but keeps the set-id and sticky bits, so a comparison with 0644
  // also fails if one of those is set.
  return st.st_mode & 07777;
}

void make_dirs(const TempDir& root) {
  std::filesystem::create_directories(root / "Library/LaunchDaemons");
  std::filesystem::create_directories(root / "Library/LaunchAgents");
}

}  // namespace

TEST(Plists, CustomNameReachesLabelsProgramsAndLogs) {
  TempDir root;
  make_dirs(root);
  // The capital letter shows which places take the name as written and which take it in lower
  // case: labels and program paths hold "Acme-2", log paths "acme-2". Without a bundle identifier,
  // the associated identifier follows the lower-case form.
  Installation inst("Acme-2", std::nullopt);
  ASSERT_TRUE(macos::write_plists(root.path()).ok());
  auto daemon = root / "Library/LaunchDaemons/com.dravonk.Acme-2_service.plist";
  auto agent = root / "Library/LaunchAgents/com.dravonk.Acme-2_server.plist";
  EXPECT_EQ(parse_plist(daemon),
            R"({"AssociatedBundleIdentifiers": "com.dravonk.acme-2", "KeepAlive": true, "Label": )"
            R"("com.dravonk.Acme-2_service", "ProgramArguments": ["/bin/sh", "-c", )"
            R"("/Applications/Acme-2.app/Contents/MacOS/service"], "RunAtLoad": true, "StandardErrorPath": )"
            R"("/var/log/acme-2_service.err", "StandardOutPath": "/var/log/acme-2_service.out", )"
            R"("ThrottleInterval": 1, "WorkingDirectory": "/Applications/Acme-2.app/Contents/MacOS/"})"
            "\n");
  EXPECT_EQ(parse_plist(agent),
            R"({"AssociatedBundleIdentifiers": "com.dravonk.acme-2", "KeepAlive": {"AfterInitialDemand": )"
            R"(false, "SuccessfulExit": false}, "Label": "com.dravonk.Acme-2_server", "LimitLoadToSessionType": )"
            R"(["LoginWindow", "Aqua"], "ProcessType": "Interactive", "ProgramArguments": )"
            R"(["/Applications/Acme-2.app/Contents/MacOS/Acme-2", "--server"], "RunAtLoad": true, )"
            R"("ThrottleInterval": 1, "WorkingDirectory": "/Applications/Acme-2.app/Contents/MacOS/"})"
            "\n");
  EXPECT_EQ(mode_of(daemon), 0644u);
  EXPECT_EQ(mode_of(agent), 0644u);
  // An independent reader of the binary and XML formats accepts both.
  for (const auto& p : {daemon, agent}) {
    auto r = qx_test::run_process({"/usr/bin/plistutil", "-i", p.string(), "-o", (root / "x.bin").string()});
    EXPECT_EQ(r.status, 0) << r.err;
  }
}

TEST(Plists, DefaultNameChangesOnlyTheBundleIdentifier) {
  Installation inst("Quendrix", "com.example.Bundle");
  auto tmpl = macos::embedded_resource("daemon.plist");
  ASSERT_TRUE(tmpl);
  std::string corrected = macos::correct_app_name(*tmpl);
  std::string expected(*tmpl);
  // 20 is the length of "com.dravonk.quendrix". Only the first occurrence is replaced here while
  // correct_app_name replaces all of them, so the test also requires the template to hold the
  // identifier just once. The two word replacements put back the same words under the default
  // name.
  expected.replace(expected.find("com.dravonk.quendrix"), 20, "com.example.Bundle");
  EXPECT_EQ(corrected, expected);
}

TEST(Plists, ResourceLookupIsExact) {
  for (const char* name : {"agent.plist", "daemon.plist", "install.scpt", "uninstall.scpt", "update.scpt"})
    EXPECT_TRUE(macos::embedded_resource(name)) << name;
  EXPECT_FALSE(macos::embedded_resource("Daemon.plist"));
  EXPECT_FALSE(macos::embedded_resource("daemon"));
}

TEST(Plists, LowerCaseOfNonAsciiName) {
  // "É" takes two bytes in UTF-8, so lower-casing byte by byte as ASCII would leave it unchanged.
  // The name is set directly, since validate_app_name refuses non-ASCII letters.
  Installation inst("ÉCOLE", std::nullopt);
  EXPECT_EQ(macos::correct_app_name("com.dravonk.quendrix Quendrix"), "com.dravonk.école ÉCOLE");
}

TEST(Plists, InvalidNameIsRefusedBeforeAnyFile) {
  struct Case {
    const char* name;
    bool ok;
  } cases[] = {{"Acme", true},      {"_x-1", true},    {"9lives", true}, {"", false},
               {"-acme", false},    {"My App", false}, {"My.App", false}, {"a/b", false},
               {"a;rm -rf", false}, {"é", false}};
  for (const auto& c : cases) EXPECT_EQ(macos::validate_app_name(c.name).ok(), c.ok) << c.name;
  EXPECT_EQ(macos::validate_app_name("").error().message(), "Application name must not be empty.");
  EXPECT_EQ(macos::validate_app_name("My App").error().message(),
            "Application name must start with a letter, number, or underscore and contain only letters, "
            "numbers, hyphens, and underscores.");

  TempDir root;
  make_dirs(root);
  // This name would add directory steps to the target paths. The daemon file is written first, so
  // an empty LaunchDaemons directory shows that the refusal came before any write there.
  Installation inst("../../etc/evil", std::nullopt);
  EXPECT_FALSE(macos::write_plists(root.path()).ok());
  EXPECT_TRUE(std::filesystem::is_empty(root / "Library/LaunchDaemons"));
}

TEST(WriteFileAtomically, ReplacesWholeAndRecoversFromLeftoverTemp) {
  TempDir dir;
  auto target = dir / "t.plist";
  qx_test::write_file(target, "old");
  ::umask(077);
  // Under umask 077 a file merely created with mode 0644 would end up as 0600, so the mode check
  // below shows that the umask does not decide the final permissions.
  ASSERT_TRUE(macos::write_file_atomically(target, "new").ok());
  ::umask(022);
  EXPECT_EQ(qx_test::read_file(target), "new");
  EXPECT_EQ(mode_of(target), 0644u);

  // A temporary file left with our pid makes one attempt fail; it is removed, so
  // the next attempt succeeds, and the target is untouched in between.
  auto tmp = dir / ("t.plist.tmp." + std::to_string(getpid()));
  // The name matches the writer's own temporary path only because both use this process's pid and
  // the same suffix. If the suffix changes in the writer, the junk file no longer gets in its way
  // and the expected failure does not happen.
  qx_test::write_file(tmp, "junk");
  EXPECT_FALSE(macos::write_file_atomically(target, "newer").ok());
  EXPECT_EQ(qx_test::read_file(target), "new");
  EXPECT_TRUE(macos::write_file_atomically(target, "newer").ok());
  EXPECT_EQ(qx_test::read_file(target), "newer");

  // No directory: an error, nothing left behind.
  EXPECT_FALSE(macos::write_file_atomically(dir / "missing/x", "x").ok());
}
