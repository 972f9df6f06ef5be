// The name of the calling thread as the system shows it.
#pragma once

#include <string>
#include <string_view>

namespace sys {

// Names the calling thread. A name longer than the system allows (15 bytes on
// Linux) is cut to fit; that is no failure.
void set_current_thread_name(std::string_view name);

// The calling thread's name as the system shows it.
std::string current_thread_name();

}  // namespace sys
