#include "src/s/s.h"

#include <dlfcn.h>
#include <spawn.h>

// Neither posix_spawn nor dlopen nor "/proc/self" in a comment is a call.
int s() {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  pid_t pid = 0;
  char* argv[] = {nullptr};
  const int a = posix_spawnp(&pid, "true", &actions, nullptr, argv, nullptr);
  const void* b = dlopen("libm.so.6", RTLD_NOW);
  const char* c = "/proc/self/exe";
  const char* d = "/process";
  return a + (b != nullptr) + (c != d);
}
