/*
 * Turns errno values into typed errors, wraps errors in outer messages and renders them as text.
 * Each wrap moves the previous error into a shared, immutable cause, which forms a linked list
 * from the outermost message to the innermost. The chain walk and the formatter's alternate form
 * read that list.
 */
#include "libs/pvk_common/base/error.h"

#include <algorithm>

#include <cerrno>
#include <cstring>

namespace pvk_common {

// The switch has no default, so compilers that check enum switches can report an enumerator
// without a name. The final return serves values outside the enumeration.
std::string_view io_kind_name(IoKind kind) {
  switch (kind) {
    case IoKind::None: return "None";
    case IoKind::NotFound: return "NotFound";
    case IoKind::PermissionDenied: return "PermissionDenied";
    case IoKind::ConnectionRefused: return "ConnectionRefused";
    case IoKind::ConnectionReset: return "ConnectionReset";
    case IoKind::ConnectionAborted: return "ConnectionAborted";
    case IoKind::NotConnected: return "NotConnected";
    case IoKind::AddrInUse: return "AddrInUse";
    case IoKind::AddrNotAvailable: return "AddrNotAvailable";
    case IoKind::BrokenPipe: return "BrokenPipe";
    case IoKind::AlreadyExists: return "AlreadyExists";
    case IoKind::WouldBlock: return "WouldBlock";
    case IoKind::InvalidInput: return "InvalidInput";
    case IoKind::InvalidData: return "InvalidData";
    case IoKind::TimedOut: return "TimedOut";
    case IoKind::WriteZero: return "WriteZero";
    case IoKind::Interrupted: return "Interrupted";
    case IoKind::Unsupported: return "Unsupported";
    case IoKind::UnexpectedEof: return "UnexpectedEof";
    case IoKind::OutOfMemory: return "OutOfMemory";
    case IoKind::Other: return "Other";
  }
  return "Other";
}

// Never yields None: an unlisted number, even 0, becomes Other, so an error built from errno
// always counts as an I/O error.
IoKind Error::kind_of_errno(int err) {
  switch (err) {
    case ENOENT: return IoKind::NotFound;
    case EACCES:
    case EPERM: return IoKind::PermissionDenied;
    case ECONNREFUSED: return IoKind::ConnectionRefused;
    case ECONNRESET: return IoKind::ConnectionReset;
    case ECONNABORTED: return IoKind::ConnectionAborted;
    case ENOTCONN: return IoKind::NotConnected;
    case EADDRINUSE: return IoKind::AddrInUse;
    case EADDRNOTAVAIL: return IoKind::AddrNotAvailable;
    case EPIPE: return IoKind::BrokenPipe;
    case EEXIST: return IoKind::AlreadyExists;
    // On Linux EAGAIN has the same value, so a separate case for it would not compile.
    case EWOULDBLOCK: return IoKind::WouldBlock;
    case EINVAL: return IoKind::InvalidInput;
    case ETIMEDOUT: return IoKind::TimedOut;
    case EINTR: return IoKind::Interrupted;
    case ENOSYS:
    case EOPNOTSUPP: return IoKind::Unsupported;
    case ENOMEM: return IoKind::OutOfMemory;
    default: return IoKind::Other;
  }
}

// On Linux, ECONNREFUSED with context "connect" gives "connect: Connection refused (os error
// 111)". The raw number is stored too, since several numbers share one kind.
Error Error::from_errno(int err, std::string_view context) {
  // The system's text followed by the number, the way I/O errors are usually shown.
  std::string text = fmt::format("{} (os error {})", std::strerror(err), err);
  Error e(context.empty() ? text : fmt::format("{}: {}", context, text), kind_of_errno(err));
  e.os_error_ = err;
  return e;
}

// Wraps a copy, so the original stays usable; the copy shares any existing causes instead of
// duplicating them.
Error Error::context(std::string outer) const& { return Error(*this).context(std::move(outer)); }

Error Error::context(std::string outer) && {
  // Kind and number are copied to the new outer error before the move below hands this object's
  // contents to the cause.
  Error e(std::move(outer), kind_);
  e.os_error_ = os_error_;
  e.cause_ = std::make_shared<const Error>(std::move(*this));
  return e;
}

std::string Error::chain() const {
  std::string out = message_;
  // Starts at the first cause because the outer message is already in place; a null cause ends the
  // walk.
  for (const Error* c = cause(); c; c = c->cause()) {
    out += ": ";
    out += c->message();
  }
  return out;
}

}  // namespace pvk_common

fmt::format_context::iterator fmt::formatter<pvk_common::Error>::format(const pvk_common::Error& e,
                                                                        fmt::format_context& ctx) const {
  const std::string text = alternate ? e.chain() : e.message();
  return std::copy(text.begin(), text.end(), ctx.out());
}
