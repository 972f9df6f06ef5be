/*
 * Runs the module check against real files: none at all, two that are no modules, and the C
 * library found behind a missing path.
 */
#include "libs/pvk_common/plugin.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/support.h"

namespace pvk_common::plugin {
namespace {

namespace fs = std::filesystem;

// A file of the given bytes in a fresh folder.
std::string file_of(const qx_test::TempDir& dir, const std::string& name, const std::string& bytes) {
  const fs::path p = dir.path() / name;
  // The temporary stream closes at the end of this statement, so the bytes are in the file before
  // its path is used.
  std::ofstream(p, std::ios::binary) << bytes;
  return p.string();
}

TEST(PluginCheck, AModuleIsFoundAndMustBeASharedObject) {
  qx_test::TempDir dir;
  const std::string missing = (dir.path() / "missing.so").string();
  // The C library is a shared object, wherever it is.
  Dl_info info{};
  ASSERT_NE(::dladdr(reinterpret_cast<void*>(&::getpid), &info), 0);
  const std::string libc = fs::canonical(info.dli_fname).string();
  struct Case {
    std::vector<std::string> candidates;
    bool ok;
    std::string error_part;
  };
  // The 12 bytes of text.so and the 4 of short.so both fall short of an ELF header, though
  // short.so starts with the right magic. That literal is split because E is a hex digit and would
  // otherwise join the \x7f escape.
  const Case cases[] = {
      {{missing}, false, "Test module not found (looked at " + missing + ")"},
      {{missing, file_of(dir, "text.so", "not a module")}, false, "is not a loadable module"},
      {{file_of(dir, "short.so", "\x7f" "ELF")}, false, "is not a loadable module"},
      {{missing, libc}, true, ""},
  };
  for (const Case& c : cases) {
    // Names the last candidate, the file that tells the cases apart, in any failure below.
    SCOPED_TRACE(c.candidates.back());
    const Status st = check_present(c.candidates, "Test");
    EXPECT_EQ(st.ok(), c.ok);
    if (!c.ok) {
      EXPECT_NE(st.error().message().find(c.error_part), std::string::npos) << st.error().message();
    }
  }
}

}  // namespace
}  // namespace pvk_common::plugin
