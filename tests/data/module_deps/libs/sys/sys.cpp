/*
 * Uses dlopen and a /proc/self path directly inside libs/sys.
 */
#include <dlfcn.h>

void* load() { return dlopen("libm.so.6", RTLD_NOW); }
const char* exe() { return "/proc/self/exe"; }
