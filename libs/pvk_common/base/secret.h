// Wiping of memory that may have held secrets (passwords, keys, PINs, the frames
// that carry them): the one way the system overwrites such bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace pvk_common {

// Overwrites every byte the container owns, its spare capacity included, and
// empties it; the allocation stays for reuse.
void wipe(std::string& s);
void wipe(std::vector<uint8_t>& b);
// Overwrites `size` bytes at `p`.
void wipe_bytes(void* p, size_t size);
template <class T, size_t N>
void wipe(std::array<T, N>& a) {
  wipe_bytes(a.data(), sizeof a);
}

// A value that holds a secret (a key, a seed): wiped when destroyed or
// replaced. The source of a move is wiped as well, since a moved short string or
// an array keeps its bytes. Not copyable: every copy would be one more to wipe.
template <class T>
class Secret {
 public:
  Secret() = default;
  explicit Secret(T&& value) : value_(std::move(value)) { pvk_common::wipe(value); }
  Secret(Secret&& o) noexcept : value_(std::move(o.value_)) { pvk_common::wipe(o.value_); }
  Secret& operator=(Secret&& o) noexcept {
    if (this != &o) {
      pvk_common::wipe(value_);
      value_ = std::move(o.value_);
      pvk_common::wipe(o.value_);
    }
    return *this;
  }
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  ~Secret() { pvk_common::wipe(value_); }

  T& operator*() noexcept { return value_; }
  const T& operator*() const noexcept { return value_; }
  T* operator->() noexcept { return &value_; }
  const T* operator->() const noexcept { return &value_; }
  friend bool operator==(const Secret& a, const Secret& b) { return a.value_ == b.value_; }

 private:
  T value_{};
};

// The deleter of an owned byte block: a block that may hold secrets (`wipe`) is
// overwritten in full before it is freed.
struct WipeOnFree {
  size_t size = 0;
  bool wipe = false;
  void operator()(uint8_t* p) const noexcept;
};

// An owned byte block. Made with `wipe`, its release (growth, moves and
// destruction of a buffer built on it) leaves no copy of its bytes in freed
// memory.
using ByteBlock = std::unique_ptr<uint8_t[], WipeOnFree>;

// A block of `size` bytes whose content is left unset; empty for size 0.
ByteBlock allocate_block(size_t size, bool wipe);
// The block, not made for secrets, grown or shrunk to `size` (> 0) bytes with
// its content kept. Large blocks change size in place where the allocator can
// (their pages are remapped), so the old and the new block are not held at once.
ByteBlock resize_block(ByteBlock block, size_t size);

}  // namespace pvk_common
