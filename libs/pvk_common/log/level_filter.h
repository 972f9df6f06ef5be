// Which records the process-wide logger keeps: a comma-separated list whose
// entries are a bare level (the default for every target) or
// "target_prefix=level". The entry with the longest prefix of a record's
// target decides; between equal prefixes the later entry wins.
//
// Syntax rules:
//  - levels are off, error, warn, info, debug, trace (any letter case);
//  - blanks around entries, names and levels are ignored, empty entries skipped;
//  - a bare word that is not a level names a target prefix enabled at trace;
//  - an entry whose level is not a level name is ignored;
//  - prefixes match plain text ("webrtc" also covers "webrtc::sctp");
//  - without a bare level, targets no entry covers log errors only.
//
// The environment variable QUENDRIX_LOG replaces the built-in default.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/pvk_common/log/log.h"

namespace pvk_common::log {

inline constexpr const char* kLogSpecEnv = "QUENDRIX_LOG";

// Targets under which the diagnostics of outside libraries are logged, so the
// default specification can quiet them while the project's own modules log at
// debug level.
namespace targets {
inline constexpr std::string_view kHttpClient = "http_client";           // the HTTP client library
inline constexpr std::string_view kHttpClientUtil = "http_client_util";  // its connection utilities
inline constexpr std::string_view kTlsLib = "tls_lib";                   // the TLS library
inline constexpr std::string_view kWebrtc = "webrtc";                    // the WebRTC stack
inline constexpr std::string_view kWebrtcSctp = "webrtc::sctp";
inline constexpr std::string_view kWebrtcIceAgent = "webrtc::ice::agent::agent_internal";
inline constexpr std::string_view kWebrtcPeerConnection = "webrtc::peer_connection";
inline constexpr std::string_view kWindowing = "windowing";  // desktop windowing toolkit
}  // namespace targets

// debug for everything, warn or error for the outside libraries above.
inline constexpr std::string_view kDefaultLogSpec =
    "debug,http_client=warn,http_client_util=warn,tls_lib=warn,webrtc::sctp=warn,webrtc=warn,"
    "webrtc::ice::agent::agent_internal=error,webrtc::peer_connection=error,windowing=warn";

std::optional<Level> parse_level(std::string_view text);

class LogSpec {
 public:
  LogSpec() = default;  // errors only
  static LogSpec parse(std::string_view text);
  // The specification of QUENDRIX_LOG when set, otherwise the built-in default.
  static LogSpec from_env();

  Level level_for(std::string_view target) const;
  bool enabled(Level level, std::string_view target) const {
    return level != Level::Off && level <= level_for(target);
  }
  Level max_level() const { return max_; }

 private:
  struct Directive {
    std::string prefix;
    Level level;
  };
  Level default_ = Level::Error;
  std::vector<Directive> directives_;  // longest prefix first
  Level max_ = Level::Error;
};

}  // namespace pvk_common::log
