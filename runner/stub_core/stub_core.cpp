// A stand-in for the product's core library: each entry point counts its calls
// and writes one line to standard error, so both a test in the same process
// and a test watching a program can see it called.
#include <atomic>
#include <cstdio>

namespace {
std::atomic<int> g_main_calls{0};
std::atomic<int> g_untitled_calls{0};
}  // namespace

#define QX_EXPORT extern "C" __attribute__((visibility("default")))

QX_EXPORT void quendrix_core_main() {
  ++g_main_calls;
  std::fprintf(stderr, "[stub-core] quendrix_core_main\n");
}

#ifndef QX_STUB_CORE_MAIN_ONLY
QX_EXPORT void handle_applicationShouldOpenUntitledFile() {
  ++g_untitled_calls;
  std::fprintf(stderr, "[stub-core] handle_applicationShouldOpenUntitledFile\n");
}
#endif

QX_EXPORT int stub_core_main_calls() { return g_main_calls.load(); }
QX_EXPORT int stub_core_untitled_calls() { return g_untitled_calls.load(); }
QX_EXPORT void stub_core_reset() {
  g_main_calls = 0;
  g_untitled_calls = 0;
}
