/*
 * Checks the uid parser on its own, then runs the session lookup against tools set up from each
 * case's data. The fixture puts the paths of those tools into the layout, so gui_session_uids goes
 * through its usual calls to who, id, launchctl and ls while the case decides what they answer.
 */
#include "src/platform/macos/gui_sessions.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "src/platform/macos/layout.h"
#include "src/platform/macos/test_machine.h"
#include "tests/support/support.h"

namespace libquendrix::platform::macos {
namespace {

namespace fs = std::filesystem;

TEST(ParseUid, DecimalWithOptionalPlus) {
  // 4294967295 is the largest value that fits and 4294967296 the first that does not. The last
  // case ends in a no-break space, which is no digit either.
  const std::vector<std::pair<std::string, std::optional<uint32_t>>> cases = {
      {"0", 0u},           {"+501", 501u},        {"4294967295", 4294967295u}, {"007", 7u},
      {"4294967296", {}},  {"+", {}},            {"-", {}},                    {"-1", {}},
      {"", {}},            {" 501", {}},          {"501\n", {}},                {"0x1f", {}},
      {"++1", {}},         {"5\xC2\xA0", {}},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_uid(text), want) << text;
}

using test_support::Sessions;

// One case: what the tools report, and the uids that gui_session_uids must return for it, in
// ascending order.
struct Machine {
  Sessions sessions;
  std::vector<uint32_t> want;
};

class GuiSessions : public ::testing::Test {
 protected:
  void install(const Machine& m, const fs::path& dir) {
    // Starts from a fresh Layout, so no tool path of the case before is carried over.
    Layout l;
    test_support::install_session_tools(m.sessions, dir, l);
    layout_scope_.change([&](Layout& e) { e = l; });
  }
  qx_test::TempDir tmp_;
  // Begins with an edit that changes nothing; the tests put their layout in through change().
  // Declared after tmp_, it is destroyed before the directory that its paths point into.
  sys::ScopedSource<Layout> layout_scope_{layout_env(), [](Layout&) {}};
};

TEST_F(GuiSessions, FromWhoLaunchdAndTheConsole) {
  const std::string root_console = "crw-------  1 0  0  0x0 Dec 16 09:00 /dev/console\n";
  // The third word is the numeric owner, here 501. The "\r\n" ending covers the line splitter as
  // well.
  const std::string console_501 = "crw-------  1 501  20  0x0 Dec 16 09:00 /dev/console\r\n";
  const std::string console_502 = "crw-------  1 502  20  0x0 Dec 16 09:00 /dev/console\n";
  const std::vector<std::pair<std::string, Machine>> cases = {
      {"login window", {{"", {}, {}, root_console}, {0}}},
      {"one user on the console and two terminals",
       {{"alice console Dec 16 09:00\nalice ttys000 Dec 16 09:01\nalice ttys001 Dec 16 09:02\n",
         {{"alice", "501\n"}},
         {501},
         console_501},
        {501}}},
      {"ssh only", {{"bob ttys002 Dec 16 09:03 (10.0.0.2)\n", {{"bob", "503\n"}}, {}, root_console}, {0}}},
      {"two graphical users",
       {{"alice console Dec 16 09:00\ncarol console Dec 16 09:05\n",
         {{"alice", "501"}, {"carol", "502"}},
         {501, 502},
         console_502},
        {501, 502}}},
      {"console owner without a domain", {{"", {}, {}, console_501}, {0}}},
      {"unknown user name", {{"ghost console Dec 16 09:00\n", {}, {501}, root_console}, {0}}},
      {"id prints no number", {{"eve console Dec 16\n", {{"eve", "uid=501(eve)"}}, {501}, root_console}, {0}}},
      {"console line with fewer words first", {{"", {}, {}, "total 0\n" + console_501}, {0}}},
      {"console owner with its domain", {{"", {}, {501}, "x\n" + console_501}, {501}}},
  };
  int n = 0;
  for (const auto& [name, m] : cases) {
    SCOPED_TRACE(name);
    // A directory of its own for each case keeps the tools of one case apart from those of the
    // next.
    install(m, tmp_.path() / std::to_string(n++));
    EXPECT_EQ(gui_session_uids(), m.want);
  }
}

TEST_F(GuiSessions, NoToolAtAllGivesTheLoginWindow) {
  Layout l;
  // None of the four programs exists, so each lookup yields nothing and only the fallback to uid 0
  // is left.
  l.tools.who = l.tools.id = l.tools.launchctl = (tmp_.path() / "missing").string();
  l.tools.ls = "qx-no-such-ls";
  layout_scope_.change([&](Layout& e) { e = l; });
  EXPECT_EQ(gui_session_uids(), std::vector<uint32_t>{0});
  EXPECT_EQ(console_owner_field("-n"), "");
}

}  // namespace
}  // namespace libquendrix::platform::macos
