#include "libs/sys/sim/core_library.h"

#include <dlfcn.h>

#include <filesystem>

#include "libs/sys/process.h"

namespace sys::core {

namespace {
// Null when the library cannot be opened. The handle is never closed: the
// entry points handed out must stay valid for the process's life.
void* open_library(const std::string& path) {
  if (path.empty()) return nullptr;
  return ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
}

EntryPoint entry(void* handle, const char* name) {
  if (!handle) return nullptr;
  return reinterpret_cast<EntryPoint>(::dlsym(handle, name));
}
}  // namespace

CoreEntryPoints load_core_library(const std::string& path) {
  void* handle = open_library(path);
  CoreEntryPoints e;
  e.quendrix_core_main = entry(handle, "quendrix_core_main");
  e.handle_applicationShouldOpenUntitledFile = entry(handle, "handle_applicationShouldOpenUntitledFile");
  return e;
}

void* find_symbol(const std::string& path, const std::string& name) {
  auto symbol = load_symbol(path, name);
  return symbol ? *symbol : nullptr;
}

pvk_common::Result<void*> load_symbol(const std::string& path, const std::string& name) {
  (void)::dlerror();  // a stale text must not stand for this call's outcome
  void* handle = open_library(path);
  if (!handle) {
    const char* why = ::dlerror();
    return pvk_common::Error(why ? why : "cannot open " + path);
  }
  void* symbol = ::dlsym(handle, name.c_str());
  if (!symbol) {
    const char* why = ::dlerror();
    return pvk_common::Error(why ? why : path + " does not export " + name);
  }
  return symbol;
}

std::string next_to_program(const std::string& file_name) {
  const auto exe = current_executable();
  if (!exe) return file_name;
  return (std::filesystem::path(*exe).parent_path() / file_name).string();
}

}  // namespace sys::core
