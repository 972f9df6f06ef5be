#include <dlfcn.h>

// Tests may name the platform's interfaces directly.
const char* own_exe = "/proc/self/exe";
void* handle = dlopen("libm.so.6", RTLD_NOW);

// Tests may declare their own testing namespace and helpers.
namespace testing {
void reset_for_test() {}
}  // namespace testing
