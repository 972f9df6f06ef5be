// The one error type of the system, and Result<T>.
//
// An Error has an outer message, an optional I/O kind (some texts depend on it,
// such as "Overflow" or "deadline has elapsed"), an optional OS error number and
// an optional chain of causes. `fmt::format("{}", e)` shows the outer message;
// `fmt::format("{:#}", e)` shows the chain joined with ": ".
#pragma once

#include <fmt/core.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace pvk_common {

enum class IoKind {
  None,  // not an I/O error
  NotFound,
  PermissionDenied,
  ConnectionRefused,
  ConnectionReset,
  ConnectionAborted,
  NotConnected,
  AddrInUse,
  AddrNotAvailable,
  BrokenPipe,
  AlreadyExists,
  WouldBlock,
  InvalidInput,
  InvalidData,
  TimedOut,
  WriteZero,
  Interrupted,
  Unsupported,
  UnexpectedEof,
  OutOfMemory,
  Other,
};

std::string_view io_kind_name(IoKind kind);

class Error {
 public:
  explicit Error(std::string message, IoKind kind = IoKind::None)
      : message_(std::move(message)), kind_(kind) {}

  // An I/O error of a kind.
  static Error io(IoKind kind, std::string message) { return Error(std::move(message), kind); }
  // An I/O error from an errno value; the message is the system's text for it,
  // prefixed by `context` and ": " when a context is given.
  static Error from_errno(int err, std::string_view context = {});
  static IoKind kind_of_errno(int err);

  // A new error whose outer message is `outer` and whose cause is this error.
  // The kind and OS error number are kept, so callers can still match on them.
  Error context(std::string outer) const&;
  Error context(std::string outer) &&;

  const std::string& message() const { return message_; }
  IoKind kind() const { return kind_; }
  int os_error() const { return os_error_; }
  const Error* cause() const { return cause_.get(); }
  // Outer message followed by every cause, joined with ": ".
  std::string chain() const;

 private:
  std::string message_;
  IoKind kind_ = IoKind::None;
  int os_error_ = 0;
  std::shared_ptr<const Error> cause_;
};

// Either a value or an Error. Accessing the wrong alternative aborts.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}
  template <class U, class = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                              !std::is_same_v<std::decay_t<U>, Error> &&
                                              !std::is_same_v<std::decay_t<U>, Result>>>
  Result(U&& value) : v_(std::in_place_index<0>, T(std::forward<U>(value))) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { check(true); return std::get<0>(v_); }
  const T& value() const& { check(true); return std::get<0>(v_); }
  T&& value() && { check(true); return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const& { check(false); return std::get<1>(v_); }
  Error&& error() && { check(false); return std::get<1>(std::move(v_)); }

  T value_or(T fallback) const& { return ok() ? std::get<0>(v_) : std::move(fallback); }

 private:
  void check(bool want_value) const {
    if (ok() != want_value) std::abort();
  }
  std::variant<T, Error> v_;
};

struct Unit {};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : e_(std::make_unique<Error>(std::move(error))) {}
  Result(const Result& o) : e_(o.e_ ? std::make_unique<Error>(*o.e_) : nullptr) {}
  Result(Result&&) noexcept = default;
  Result& operator=(const Result& o) {
    e_ = o.e_ ? std::make_unique<Error>(*o.e_) : nullptr;
    return *this;
  }
  Result& operator=(Result&&) noexcept = default;

  bool ok() const { return !e_; }
  explicit operator bool() const { return ok(); }
  void value() const {
    if (e_) std::abort();
  }
  const Error& error() const& {
    if (!e_) std::abort();
    return *e_;
  }
  Error&& error() && {
    if (!e_) std::abort();
    return std::move(*e_);
  }

 private:
  std::unique_ptr<Error> e_;
};

using Status = Result<void>;

inline Status ok() { return {}; }

}  // namespace pvk_common

// "{}" shows the outer message, "{:#}" the whole chain. Only fmt's core is
// included here; the formatting itself is out of line (error.cpp).
template <>
struct fmt::formatter<pvk_common::Error> {
  bool alternate = false;
  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    if (it != ctx.end() && *it == '#') {
      alternate = true;
      ++it;
    }
    return it;
  }
  fmt::format_context::iterator format(const pvk_common::Error& e, fmt::format_context& ctx) const;
};
