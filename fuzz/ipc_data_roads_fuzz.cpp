// Differential check of the two reading roads of an IPC message: a frame whose
// tag member comes first is read straight from the text; the same members with
// the content moved before the tag are read through a held value. Where the
// direct road accepts, the held road must give the same message, except when
// the held content nests beyond the budget (every array and object in it
// counts there, also inside members the direct road skips).
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "libs/pvk_common/json/reader.h"
#include "libs/pvk_common/json/value.h"
#include "src/ipc/message/data.h"

namespace {

struct Members {
  std::string_view tag, content;  // raw value texts
};

// The raw texts of the tag and content members of an envelope object whose tag
// member comes first and which holds each exactly once; nullopt otherwise.
std::optional<Members> tag_first_members(std::string_view text) {
  pvk_common::json::Reader r(text);
  if (!r.open_object()) return std::nullopt;
  Members m;
  bool first = true;
  std::string_view key;
  for (;;) {
    int n = r.next_member(first, key);
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    const bool tag = key == "t", content = key == "c";
    if ((tag && !m.tag.empty()) || (content && !m.content.empty()) || (content && m.tag.empty())) return std::nullopt;
    const size_t start = r.pos();
    if (!r.skip_value()) return std::nullopt;
    std::string_view raw = text.substr(start, r.pos() - start);
    while (!raw.empty() && (raw.front() == ' ' || raw.front() == '\t' || raw.front() == '\n' || raw.front() == '\r'))
      raw.remove_prefix(1);
    if (tag) m.tag = raw;
    if (content) m.content = raw;
  }
  if (m.tag.empty() || m.content.empty()) return std::nullopt;
  return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using libquendrix::ipc::data_from_frame;
  std::string_view frame(reinterpret_cast<const char*>(data), size);
  auto direct = data_from_frame(frame);
  if (!direct) return 0;
  auto members = tag_first_members(frame);
  if (!members) return 0;
  std::string moved = "{\"c\":";
  moved.append(members->content);
  moved += ",\"t\":";
  moved.append(members->tag);
  moved += "}";
  auto held = data_from_frame(moved);
  if (!held) {
    // Allowed only where the held content alone exceeds what the budget leaves
    // inside the envelope (128 less the envelope's own unit).
    pvk_common::json::BufferedValue v;
    if (pvk_common::json::parse_text(members->content, v, 127)) std::abort();
    return 0;
  }
  if (!(*held == *direct)) std::abort();
  return 0;
}
