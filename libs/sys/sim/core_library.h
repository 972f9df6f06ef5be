// The product's core library, loaded at run time.
//
// The application links the core library weakly: the program starts without
// it, and each entry point is either there or not. Here the library is opened
// with the dynamic loader from a path, and each entry point is looked up by
// name; a library that cannot be opened, or a name it does not export, gives
// an absent entry point. An opened library stays loaded for the process's life.
#pragma once

#include <string>

#include "libs/pvk_common/base/error.h"

namespace sys::core {

using EntryPoint = void (*)();

// The two entry points the application calls; null when absent.
struct CoreEntryPoints {
  EntryPoint quendrix_core_main = nullptr;
  EntryPoint handle_applicationShouldOpenUntitledFile = nullptr;
};

// The file name of the core library on this system.
inline constexpr const char* kCoreLibraryFileName = "liblibquendrix.so";

// Opens the library at `path` and looks up both entry points.
CoreEntryPoints load_core_library(const std::string& path);

// Any symbol of the library at `path` (opened if need be); null when absent.
void* find_symbol(const std::string& path, const std::string& name);
// The same, or the dynamic loader's account of why the library could not be
// opened or does not export `name`.
pvk_common::Result<void*> load_symbol(const std::string& path, const std::string& name);

// `file_name` in the folder of the running program.
std::string next_to_program(const std::string& file_name);

}  // namespace sys::core
