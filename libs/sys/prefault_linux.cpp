/*
 * Rounds a range to page bounds and has madvise populate it in one call: outwards for reading,
 * inwards for writing.
 */
#include "libs/sys/prefault.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

// Linux 5.14; older kernels refuse the advice, and the pages are faulted in.
#ifndef MADV_POPULATE_READ
#define MADV_POPULATE_READ 22
#endif
#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

namespace sys {
namespace {

bool populate(std::uintptr_t begin, std::uintptr_t end, int advice) {
  // Rounding inwards can put begin past end; testing that first keeps end - begin from wrapping to
  // a huge length.
  return begin >= end || ::madvise(reinterpret_cast<void*>(begin), end - begin, advice) == 0;
}

std::uintptr_t page_size() { return static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE)); }

}  // namespace

bool prefault_for_reading(const void* begin, const void* end) {
  const std::uintptr_t page = page_size();
  return populate(reinterpret_cast<std::uintptr_t>(begin) & ~(page - 1),
           (reinterpret_cast<std::uintptr_t>(end) + page - 1) & ~(page - 1), MADV_POPULATE_READ);
}

bool prefault_for_writing(void* begin, void* end) {
  const std::uintptr_t page = page_size();
  // With 4096-byte pages, addresses 10 and 20 bytes into a page round to its end and its start, so
  // nothing is mapped.
  return populate((reinterpret_cast<std::uintptr_t>(begin) + page - 1) & ~(page - 1),
           reinterpret_cast<std::uintptr_t>(end) & ~(page - 1), MADV_POPULATE_WRITE);
}

}  // namespace sys
