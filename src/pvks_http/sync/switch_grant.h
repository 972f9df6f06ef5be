// Switch-grant registration: the API server learns a new switch code's double
// hash, signed with the device key, so it can admit the switch later.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <string>

namespace libquendrix::pvks_http::sync {

// Registers the code; the outcome is logged. At most two requests: the second
// carries the server's time when the first timestamp was rejected.
boost::asio::awaitable<void> register_switch_grant(std::string code);

// Base64 of SHA-256 of "switch-grant-verifier", a zero byte and Base64 of
// SHA-256 of the code.
std::string switch_code_verifier(std::string_view code);

}  // namespace libquendrix::pvks_http::sync
