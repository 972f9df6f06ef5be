/*
 * Sets and reads the calling thread's name through pthreads.
 */
#include "libs/sys/thread_name.h"

#include <pthread.h>

#include <string>

namespace sys {

void set_current_thread_name(std::string_view name) {
  // Linux refuses a longer name instead of cutting it; the copy also ends in the zero that a view
  // may lack.
  std::string cut(name.substr(0, 15));
  pthread_setname_np(pthread_self(), cut.c_str());
}

std::string current_thread_name() {
  char name[16] = {};
  if (pthread_getname_np(pthread_self(), name, sizeof name) != 0) return {};
  return name;
}

}  // namespace sys
