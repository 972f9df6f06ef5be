// Sending one reply of the request handler: a failure is logged at debug level
// with the call site and otherwise ignored.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "libs/pvk_common/base/secret.h"
#include "libs/pvk_common/log/call_site.h"
#include "libs/pvk_common/log/log.h"
#include "src/ipc/transport/connection.h"
#include "src/ipc/message/data.h"

namespace libquendrix::ipc::detail {

struct CallSite {
  const char* file;
  unsigned line;
  unsigned column;
};

awaitable<void> reply(Connection& conn, Data& message, CallSite site);

// A reply's text written ahead (see frame_text), wiped when it is released,
// whether it was sent or the request was abandoned first.
using ReplyText = pvk_common::Secret<std::string>;

// The same as reply for a text written ahead; a text that could not be written
// is logged as a reply that could not be sent.
awaitable<void> reply(Connection& conn, const pvk_common::Result<ReplyText>& text, CallSite site);

}  // namespace libquendrix::ipc::detail

// The call site of a reply, as the debug line names it.
#define QX_REPLY_SITE \
  (::libquendrix::ipc::detail::CallSite{::pvk_common::log::relative_source(__FILE__), __LINE__, ::pvk_common::log::call_column()})
