// First of all in the program (.preinit_array runs ahead of the static
// initialisers): the start is held on the processor it runs on, raised above
// ordinary threads (libs/sys/start_cpu.h), and the code that the start runs,
// which the link gathered at the front of the text (start_order.ld), the
// program's constants and writable data, and the allocator's first heap are
// mapped in one call each, instead of a page fault at the first touch of each
// of their pages.
#include <unistd.h>

#include <cstdlib>

#include "libs/sys/prefault.h"
#include "libs/sys/start_cpu.h"

extern "C" {
// The bounds of the start's code (start_order.ld).
__attribute__((visibility("hidden"))) extern const char qx_start_code_begin[];
__attribute__((visibility("hidden"))) extern const char qx_start_code_end[];
// The linker's marks: the end of the code (.fini) and the start of the unwind
// table's index, between which lie the constants (.rodata); the bounds of the
// initialised and zero-filled data.
__attribute__((visibility("hidden"))) extern const char _fini[];
__attribute__((visibility("hidden"))) extern const char __GNU_EH_FRAME_HDR[];
__attribute__((visibility("hidden"))) extern char __data_start[];
__attribute__((visibility("hidden"))) extern char _end[];
}

namespace {

void prefault_start(int argc, char**, char**) {
  // The start runs on the processor it began on, with the threads it starts,
  // until the channel has listened a while (run_service releases it).
  (void)sys::hold_start_on_this_cpu();
  // The service's start (the program's other modes take an argument) runs
  // raised until the channel listens (run_service ends it).
  if (argc <= 1) (void)sys::raise_start();
  sys::prefault_for_reading(qx_start_code_begin, qx_start_code_end);
  sys::prefault_for_reading(_fini, __GNU_EH_FRAME_HDR);
  sys::prefault_for_writing(__data_start, _end);
  // Nothing has allocated yet: the first allocation makes the heap (some
  // 132 KiB past the program's end), of which the start fills a good part.
  void* heap_begin = ::sbrk(0);
  void* volatile first = std::malloc(1);  // volatile: the compiler may not drop the pair
  std::free(first);
  sys::prefault_for_writing(heap_begin, ::sbrk(0));
}

__attribute__((section(".preinit_array"), used)) void (*const prefault_start_entry)(int, char**, char**) =
    prefault_start;

}  // namespace
