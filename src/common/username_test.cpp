/*
 * Runs username() against a fake user source, one table row at a time, and compares the answers.
 */
#include "src/common/username.h"

#include <gtest/gtest.h>

#include <memory>

#include "libs/sys/current_user.h"
#include "libs/sys/testing/fakes.h"

namespace libquendrix::common {
namespace {

TEST(Username, NamesFromTheUserDatabase) {
  struct Case {
    std::string name;
    bool fails;
    std::string expected;
  };
  // The explicit length 5 in the last row keeps both NULs; built from the bare literal, the string
  // would end at the first one.
  const std::vector<Case> cases = {
      {"root", false, "root"},
      {"", true, "Unknown"},
      {"", false, "Unknown"},
      {"bad\xff", false, "Unknown"},
      {std::string("bob\0\0", 5), false, "bob"},
  };
  for (const auto& c : cases) {
    auto fake = std::make_shared<sys::FakeCurrentUser>(c.name, c.fails ? sys::FailPlan::always() : sys::FailPlan::never());
    sys::ScopedSource<sys::CurrentUserSource> use(sys::current_user_source(), fake);
    EXPECT_EQ(username(), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace libquendrix::common
