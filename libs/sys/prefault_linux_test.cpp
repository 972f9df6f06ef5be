#include "libs/sys/prefault.h"

#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstddef>

namespace sys {
namespace {

const std::size_t kPage = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
constexpr std::size_t kPages = 8;

long faults_so_far() {
  rusage use{};
  ::getrusage(RUSAGE_THREAD, &use);
  return use.ru_minflt + use.ru_majflt;
}

// Reads, or writes, one byte of each page of [first, last).
__attribute__((noinline)) void touch(volatile char* base, std::size_t first, std::size_t last, bool write) {
  for (std::size_t i = first; i < last; ++i) {
    if (write)
      base[i * kPage] = 1;
    else
      (void)base[i * kPage];
  }
}

// Page faults taken while touching [first, last). The counting code runs once
// before the count, on a byte already mapped: its own pages need not be mapped
// yet (in a program just written they can be skipped when neighbours are
// mapped), and their faults are not the range's.
long faults_touching(char* base, std::size_t first, std::size_t last, bool write) {
  volatile char warm[1] = {0};
  touch(warm, 0, 1, write);
  (void)faults_so_far();
  const long before = faults_so_far();
  touch(base, first, last, write);
  return faults_so_far() - before;
}

struct Mapping {
  char* base = nullptr;
  int fd = -1;
  explicit Mapping(bool file) {
    if (file) {
      fd = ::memfd_create("prefault-test", MFD_CLOEXEC);
      EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(kPages * kPage)), 0);
    }
    void* p = ::mmap(nullptr, kPages * kPage, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | (file ? 0 : MAP_ANONYMOUS), fd, 0);
    EXPECT_NE(p, MAP_FAILED);
    base = static_cast<char*>(p);
  }
  ~Mapping() {
    ::munmap(base, kPages * kPage);
    if (fd >= 0) ::close(fd);
  }
};

TEST(Prefault, WritingMapsTheWholePagesInsideTheRangeAndNoOther) {
  Mapping m(false);
  // From the middle of page 1 to the middle of page 6: pages 2 to 5 are whole.
  if (!prefault_for_writing(m.base + kPage + kPage / 2, m.base + 6 * kPage + kPage / 2))
    GTEST_SKIP() << "this kernel cannot map pages ahead";
  EXPECT_EQ(faults_touching(m.base, 2, 6, true), 0);
  EXPECT_EQ(faults_touching(m.base, 1, 2, true), 1);
  EXPECT_EQ(faults_touching(m.base, 6, 7, true), 1);
}

TEST(Prefault, ReadingMapsEveryPageTheRangeTouches) {
  Mapping m(true);
  if (!prefault_for_reading(m.base + kPage + 1, m.base + 6 * kPage + 1))
    GTEST_SKIP() << "this kernel cannot map pages ahead";
  EXPECT_EQ(faults_touching(m.base, 1, 7, false), 0);
  // Without it, the first read of the file's pages faults.
  Mapping other(true);
  EXPECT_GT(faults_touching(other.base, 0, kPages, false), 0);
}

TEST(Prefault, EmptyRangeIsNothingToDo) {
  Mapping m(false);
  EXPECT_TRUE(prefault_for_writing(m.base + 10, m.base + 20));
  EXPECT_EQ(faults_touching(m.base, 0, 1, true), 1);
}

}  // namespace
}  // namespace sys
