#include "libs/pvk_common/base/secret.h"

#include <sodium.h>

#include <cstdlib>
#include <new>

namespace pvk_common {

void wipe_bytes(void* p, size_t size) {
  if (p && size) sodium_memzero(p, size);
}

// resize() up to the capacity stays inside the container's contract and never
// reallocates; the bytes past the old size are written by it and then again here.
void wipe(std::string& s) {
  s.resize(s.capacity());
  wipe_bytes(s.data(), s.size());
  s.clear();
}

void wipe(std::vector<uint8_t>& b) {
  b.resize(b.capacity());
  wipe_bytes(b.data(), b.size());
  b.clear();
}

void WipeOnFree::operator()(uint8_t* p) const noexcept {
  if (wipe) wipe_bytes(p, size);
  std::free(p);
}

ByteBlock allocate_block(size_t size, bool wipe) {
  if (size == 0) return ByteBlock(nullptr, WipeOnFree{0, wipe});
  auto* p = static_cast<uint8_t*>(std::malloc(size));
  if (!p) throw std::bad_alloc();
  return ByteBlock(p, WipeOnFree{size, wipe});
}

ByteBlock resize_block(ByteBlock block, size_t size) {
  // A block that may hold secrets could leave a copy behind in freed memory.
  if (block.get_deleter().wipe || size == 0) std::abort();
  void* p = std::realloc(block.get(), size);
  if (!p) throw std::bad_alloc();
  (void)block.release();
  return ByteBlock(static_cast<uint8_t*>(p), WipeOnFree{size, false});
}

}  // namespace pvk_common
