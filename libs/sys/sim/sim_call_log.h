// One ordered log of the calls made into the simulated platform facilities
// (displays, the event tap), so tests can check the order of work that spans
// several of them.
#pragma once

#include <string>
#include <vector>

namespace sys::sim {

void record_call(std::string entry);
std::vector<std::string> calls();
void clear_calls();

}  // namespace sys::sim
