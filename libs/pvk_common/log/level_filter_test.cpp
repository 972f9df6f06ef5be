#include "libs/pvk_common/log/level_filter.h"

#include <gtest/gtest.h>

namespace pvk_common::log {
namespace {

static_assert(kDefaultLogSpec.size() == 173);

struct Case {
  const char* spec;
  const char* target;
  Level level;
  bool enabled;
};

TEST(LogSpec, DecidesByLongestPrefix) {
  const Case cases[] = {
      // The built-in default: the project's modules at debug, outside libraries quieter.
      {kDefaultLogSpec.data(), "pvk_common::config", Level::Debug, true},
      {kDefaultLogSpec.data(), "libquendrix::ipc", Level::Debug, true},
      {kDefaultLogSpec.data(), "libquendrix::ipc", Level::Trace, false},
      {kDefaultLogSpec.data(), "http_client", Level::Info, false},
      {kDefaultLogSpec.data(), "http_client", Level::Warn, true},
      {kDefaultLogSpec.data(), "http_client_util::pool", Level::Info, false},
      {kDefaultLogSpec.data(), "tls_lib", Level::Info, false},
      {kDefaultLogSpec.data(), "webrtc::sctp::association", Level::Info, false},
      {kDefaultLogSpec.data(), "webrtc::data", Level::Warn, true},
      {kDefaultLogSpec.data(), "webrtc::ice::agent::agent_internal", Level::Warn, false},
      {kDefaultLogSpec.data(), "webrtc::ice::agent::agent_internal", Level::Error, true},
      {kDefaultLogSpec.data(), "webrtc::ice::agent::other", Level::Warn, true},
      {kDefaultLogSpec.data(), "webrtc::peer_connection", Level::Warn, false},
      {kDefaultLogSpec.data(), "windowing", Level::Info, false},
      // Longest prefix wins whatever the order of the entries.
      {"a::b=trace,a=error", "a::b::c", Level::Trace, true},
      {"a=error,a::b=trace", "a::x", Level::Warn, false},
      // The later of two equal prefixes wins.
      {"a=error,a=info", "a", Level::Info, true},
      {"a=info,a=error", "a", Level::Info, false},
      // Without a bare level, other targets keep errors only.
      {"a=trace", "b", Level::Error, true},
      {"a=trace", "b", Level::Warn, false},
      // Level names ignore letter case and blanks.
      {" INFO , x = Trace ", "y", Level::Info, true},
      {" INFO , x = Trace ", "x", Level::Trace, true},
      // A bare target enables it fully; an unknown level drops the entry.
      {"warn,x", "x::y", Level::Trace, true},
      {"warn,x=loud", "x", Level::Info, false},
      {"off", "anything", Level::Error, false},
      {"", "anything", Level::Error, true},
      {"", "anything", Level::Warn, false},
      {",,,debug,,", "t", Level::Debug, true},
  };
  for (const Case& c : cases) {
    LogSpec spec = LogSpec::parse(c.spec);
    EXPECT_EQ(spec.enabled(c.level, c.target), c.enabled)
        << "spec '" << c.spec << "' target " << c.target << " level " << level_name(c.level);
  }
}

TEST(LogSpec, MaxLevelIsTheMostVerboseEntry) {
  EXPECT_EQ(LogSpec::parse(kDefaultLogSpec).max_level(), Level::Debug);
  EXPECT_EQ(LogSpec::parse("warn,a=trace").max_level(), Level::Trace);
  EXPECT_EQ(LogSpec::parse("off").max_level(), Level::Off);
  EXPECT_EQ(LogSpec().max_level(), Level::Error);
}

}  // namespace
}  // namespace pvk_common::log
