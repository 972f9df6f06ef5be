// Deadlines of bounded steps, shared by the IPC connection and the network
// transport.
#pragma once

#include <chrono>
#include <cstdint>

#include "libs/pvk_common/base/error.h"

namespace pvk_common {

// The error of an operation abandoned at its deadline: "deadline has elapsed".
Error deadline_elapsed();

// The deadline `timeout_ms` after `now`; a sum beyond the clock's range becomes
// now plus 30 years (946,080,000 s) instead.
std::chrono::steady_clock::time_point deadline_after(std::chrono::steady_clock::time_point now, uint64_t timeout_ms);

}  // namespace pvk_common
