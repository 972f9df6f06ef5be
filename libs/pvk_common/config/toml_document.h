// The TOML document of a configuration file's text, for the readers of the
// configuration records. Includes the TOML library: for source files only.
#pragma once

#include <toml++/toml.h>

#include <memory>
#include <string_view>

#include "libs/pvk_common/base/error.h"

namespace pvk_common::config {

// The document of `text` (a byte-order mark, if any, already removed), or the
// parser's error as "<description> at line L column C". With `keep`, the last
// text given with `keep` and its document are kept, and the same bytes again
// take the kept document: what a fresh parse gives. Only for the settings file,
// whose record the store keeps parsed anyway; the identity file is never kept.
std::shared_ptr<const Result<toml::table>> parse_toml_document(std::string_view text, bool keep);

}  // namespace pvk_common::config
