// The column of a call, for log lines that name their call site.
#pragma once

#if __has_include(<source_location>)
#include <source_location>
#endif

namespace pvk_common::log {

// The column of the call, where the compiler tells it (0 where it cannot).
#if defined(__cpp_lib_source_location)
inline unsigned call_column(std::source_location loc = std::source_location::current()) { return loc.column(); }
#else
inline unsigned call_column() { return 0; }
#endif

}  // namespace pvk_common::log
