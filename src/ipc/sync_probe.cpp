/*
 * Finds out whether the peer on an open connection answers configuration pulls, by sending a bare
 * pull and reading one frame back. Only the reply's tag and the presence of content are examined;
 * the content itself is skipped, not decoded. A failed send, read or parse counts as no.
 */
#include "src/ipc/sync_probe.h"

#include "libs/pvk_common/json/reader.h"

namespace libquendrix::ipc {

namespace {

// The variant name of a message frame and whether it carries content; nullopt
// when the frame is not such an object.
struct Head {
  std::string tag;
  bool content = false;
};

std::optional<Head> read_head(std::string_view text) {
  pvk_common::json::Reader r(text);
  if (!r.open_object()) return std::nullopt;
  Head h;
  bool have_tag = false;
  bool first = true;
  std::string_view key;
  for (;;) {
    int n = r.next_member(first, key);
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    if (key == "t") {
      std::string tag;
      if (!r.read_string(tag)) return std::nullopt;
      h.tag = std::move(tag);
      have_tag = true;
    } else if (key == "c") {
      if (r.peek() == 'n') {
        if (!r.read_null()) return std::nullopt;
      } else {
        if (!r.skip_value()) return std::nullopt;
        h.content = true;
      }
    } else if (!r.skip_value()) {
      return std::nullopt;
    }
  }
  // Members may come in any order, so the tag is checked only at the end; trailing text also
  // disqualifies the frame.
  if (!have_tag || !r.at_end()) return std::nullopt;
  return h;
}

}  // namespace

awaitable<bool> service_answers_sync(Connection& conn, uint64_t timeout_ms) {
  if (!(co_await conn.send_frame(std::string_view(R"({"t":"SyncConfig"})")))) co_return false;
  auto frame = co_await conn.next_frame_timeout(timeout_ms);
  if (!frame) co_return false;
  auto head = read_head(frame->view());
  if (!head) co_return false;
  // An empty SyncConfig is no answer to a pull, but a refusal is, since it shows the request was
  // understood.
  co_return (head->tag == "SyncConfig" && head->content) || head->tag == "SecurityConfigError";
}

}  // namespace libquendrix::ipc
