// Mapping a range of the process's own memory in one call, ahead of its use,
// instead of taking a page fault at the first touch of each page: on a virtual
// machine each fault costs tens of microseconds, a page mapped in one call
// about one. Only a speed-up: where the system cannot, the pages are faulted in
// when touched, as before. Each returns whether the pages were mapped.
#pragma once

namespace sys {

// Maps the pages of [begin, end) for reading (code, constants): those of a file
// are read from it, or taken from the cache, now.
bool prefault_for_reading(const void* begin, const void* end);

// Maps the whole pages of [begin, end) for writing (data, heap): each gets its
// own copy now. A part page at either end is left alone, as it may belong to
// memory that is not writable.
bool prefault_for_writing(void* begin, void* end);

}  // namespace sys
