// Parts of the program kept in loadable modules (the bundle's PlugIns folder),
// so that a process maps a module, and the libraries it needs, only when the
// part is first used. A module exports one entry point, `void entry(
// std::shared_ptr<T>* out)`, that makes the part's implementation.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "libs/pvk_common/base/error.h"

namespace pvk_common::plugin {

// Where the running program looks for the module file `file_name`, in order of
// preference: the bundle's PlugIns folder, then beside the program (the build
// tree).
std::vector<std::string> candidates(std::string_view file_name);

// An entry point found, and the module file it is in.
struct Entry {
  void* address = nullptr;
  std::string path;
};

// The entry point `entry` of the first of `candidates` that exists, the module
// opened if need be. Errors name the part (`what`): "<what> module not found
// (looked at <paths>)", or "Failed to load the <what> module <path>: <the
// loader's account>".
Result<Entry> load_entry(const std::vector<std::string>& candidates, const char* entry, std::string_view what);

// Whether the first of `candidates` that exists is a loadable module file (a
// readable ELF shared object), without loading it; the error says "<what>
// module not found (looked at <paths>)" or names the file and what is wrong.
Status check_present(const std::vector<std::string>& candidates, std::string_view what);

// The error of a module whose entry point made nothing.
Error made_nothing(std::string_view what, const std::string& path);

// The object that the entry point `entry` of the first of `candidates` makes.
// Nothing is remembered: the caller keeps what it got, and after a failure a
// module installed later is found by the next call.
template <class T>
Result<std::shared_ptr<T>> make(const std::vector<std::string>& candidates, const char* entry, std::string_view what) {
  auto found = load_entry(candidates, entry, what);
  if (!found) return std::move(found).error();
  std::shared_ptr<T> made;
  reinterpret_cast<void (*)(std::shared_ptr<T>*)>(found->address)(&made);
  if (!made) return made_nothing(what, found->path);
  return made;
}

}  // namespace pvk_common::plugin
