// A module built as the service's modules are (on the shared C++ runtime and
// unwinder), preloaded into the service by the test
// service.unwinds_through_module_cleanups. The service has the C++ runtime and
// the unwinder linked in, the unwinder hidden: an exception a module throws is
// raised by the program's runtime, while the module's cleanups resume it with
// the shared libgcc_s. As the program ends, this throws through two frames with
// cleanups, rethrows and catches, and ends the process with status 1 where the
// cleanups or the catches did not run as they must (a broken unwind aborts).
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>

extern "C" {
void _Unwind_Resume(void*);
void __cxa_throw(void*, void*, void (*)(void*));
}

namespace {

struct Cleanup {
  int* runs;
  ~Cleanup() { ++*runs; }
};

[[gnu::noinline]] void raise_through(int* runs) {
  Cleanup cleanup{runs};
  throw std::runtime_error(std::string("through a module"));
}

[[gnu::noinline]] void middle(int* runs) {
  Cleanup cleanup{runs};
  raise_through(runs);
}

// Where the dynamic linker bound `address`: the file of the object holding it.
std::string object_of(const void* address) {
  Dl_info info{};
  return dladdr(address, &info) != 0 && info.dli_fname ? info.dli_fname : "";
}

bool fail(const char* what) {
  std::fprintf(stderr, "unwind check: %s\n", what);
  return false;
}

bool unwinds() {
  int runs = 0;
  bool caught = false;
  try {
    middle(&runs);
  } catch (const std::runtime_error&) {
    caught = true;
  }
  if (!caught || runs != 2) return fail("the first throw was not caught after both cleanups");
  runs = 0;
  caught = false;
  try {
    try {
      middle(&runs);
    } catch (...) {
      throw;
    }
  } catch (const std::exception&) {
    caught = true;
  }
  if (!caught || runs != 2) return fail("the rethrow was not caught after both cleanups");
  return true;
}

__attribute__((destructor)) void check_at_exit() {
  // Where the throw and the resume of a cleanup are bound, for the record.
  std::fprintf(stderr, "unwind check: throw from %s, cleanups resumed by %s\n",
               object_of(reinterpret_cast<const void*>(&__cxa_throw)).c_str(),
               object_of(reinterpret_cast<const void*>(&_Unwind_Resume)).c_str());
  if (!unwinds()) _exit(1);
}

}  // namespace
