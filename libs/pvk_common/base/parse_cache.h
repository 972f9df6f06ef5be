// The last text a parser was given and what it made of it, so that reading an
// unchanged file again does not parse it again. A kept result is handed out only
// for exactly the same bytes, so it is what a fresh parse would give. The text
// is wiped when it is replaced: a file may hold stored forms of secrets.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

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
    keep(text, value);
    return value;
  }

  // The kept result when `text` is the kept text, else null.
  std::shared_ptr<const T> find(std::string_view text) {
    std::lock_guard lock(mu_);
    return value_ && text == text_ ? value_ : nullptr;
  }

  // Keeps `value` for `text`, for a caller that knows it to be what a parse of
  // `text` gives (the record that `text` was written from).
  void keep(std::string_view text, std::shared_ptr<const T> value) {
    std::shared_ptr<const T> old;  // released after the lock
    std::lock_guard lock(mu_);
    wipe(text_);  // its block may be replaced below
    text_.assign(text);
    old = std::exchange(value_, std::move(value));
  }

 private:
  std::mutex mu_;
  std::string text_;
  std::shared_ptr<const T> value_;
};

}  // namespace pvk_common
