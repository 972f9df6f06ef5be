// The reader of remote session descriptions fed arbitrary text. Checks: no
// crash; what it accepts is within its bounds (credentials, fingerprint,
// candidates), every candidate splits into fields, and our own description
// written from what was read reads back to the same values.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "libs/pvk_common/webrtc/native/sdp.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool plain(std::string_view s) {
  for (char c : s)
    if (c <= ' ' || c == 0x7f) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pvk_common::webrtc::native;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto read = read_description(input);
  if (!read) return 0;
  check(!read->ice_ufrag.empty() && read->ice_ufrag.size() <= 256);
  check(!read->ice_pwd.empty() && read->ice_pwd.size() <= 256);
  check(!read->fingerprint.empty() && read->fingerprint.size() <= 64);
  check(read->sctp_port != 0);
  check(read->candidates.size() <= 64);
  for (const auto& c : read->candidates) (void)candidate_fields(c);
  if (!plain(read->ice_ufrag) || !plain(read->ice_pwd) || !plain(read->mid)) return 0;
  LocalDescription local;
  local.ice_ufrag = read->ice_ufrag;
  local.ice_pwd = read->ice_pwd;
  local.fingerprint = hex_colon(read->fingerprint.data(), read->fingerprint.size());
  local.setup = read->setup;
  if (!read->mid.empty()) local.mid = read->mid;
  local.sctp_port = read->sctp_port;
  local.max_message_size = 262144;
  auto again = read_description(write_description(local));
  check(again.ok());
  check(again->ice_ufrag == read->ice_ufrag && again->ice_pwd == read->ice_pwd);
  check(again->fingerprint == read->fingerprint && again->fingerprint_algorithm == "sha-256");
  check(again->setup == read->setup && again->sctp_port == read->sctp_port);
  check(again->max_message_size == 262144);
  return 0;
}
