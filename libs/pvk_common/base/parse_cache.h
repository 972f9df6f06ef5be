// The last text a parser was given and what it made of it, so that reading an
// unchanged file again does not parse it again. A kept result is handed out only
// for exactly the same bytes, so it is what a fresh parse would give. The text
// is wiped when it is replaced: a file may hold stored forms of secrets.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "libs/pvk_common/base/secret.h"

namespace pvk_common {

template <class T>
class ParseCache {
 public:
  ParseCache() = default;
  ParseCache(const ParseCache&) = delete;
  ParseCache& operator=(const ParseCache&) = delete;
  ~ParseCache() { wipe(text_); }

  // What `parse(text)` gives: the kept result when `text` is the kept text,
  // else a fresh parse, which is then kept in place of the old one.
  template <class Parse>
  std::shared_ptr<const T> get(std::string_view text, Parse&& parse) {
    {
      std::lock_guard lock(mu_);
      if (value_ && text == text_) return value_;
    }
    auto value = std::make_shared<const T>(parse(text));
    std::lock_guard lock(mu_);
    wipe(text_);  // its block may be replaced below
    text_.assign(text);
    value_ = value;
    return value;
  }

 private:
  std::mutex mu_;
  std::string text_;
  std::shared_ptr<const T> value_;
};

}  // namespace pvk_common
