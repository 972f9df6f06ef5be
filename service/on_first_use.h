// Functions of a shared library that the program defines itself, each bound to
// the library's own when it is first called: the library is opened only then,
// instead of being mapped and relocated at every start. The compiler checks
// each definition's signature against the library's own declaration, which
// must be included first. The program exports none of them (its export list
// names only what its modules use).
#pragma once

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "libs/sys/sim/core_library.h"

namespace qx_first_use {

// The address of `name` in `library`, looked up once and kept in `slot`.
template <class F>
F resolve(const char* library, std::atomic<void*>& slot, const char* name) {
  void* fn = slot.load(std::memory_order_acquire);
  if (!fn) {
    auto found = sys::core::load_symbol(library, name);
    if (!found) {
      // The program was built against this library; without it nothing can be called in its place.
      std::fprintf(stderr, "Failed to load %s from %s: %s\n", name, library, found.error().message().c_str());
      std::abort();
    }
    fn = *found;
    slot.store(fn, std::memory_order_release);
  }
  return reinterpret_cast<F>(fn);
}

}  // namespace qx_first_use

// Defines `ret name params spec` calling `library`'s `name` with `args`; `spec`
// is the declaration's exception specification (noexcept for the C library's),
// `attrs` what else the definition needs.
#define QX_BOUND_ON_FIRST_USE(library, attrs, ret, name, params, args, spec)             \
  extern "C" attrs ret name params spec {                                                \
    static std::atomic<void*> slot{nullptr};                                             \
    return qx_first_use::resolve<decltype(&::name)>(library, slot, #name) args;         \
  }
