// The public root certificates compiled into the program (generated at build
// time from the system's Mozilla-derived root list): the first trust anchors of
// the TLS with its own verification.
#pragma once

#include <span>

namespace pvk_common::verifier {

// One PEM certificate per entry.
std::span<const char* const> builtin_root_pems();

}  // namespace pvk_common::verifier
