// A TOML value kept exactly as read (any TOML type), used for fields whose content
// the configuration store carries without interpreting it. The TOML library stays
// out of this header; the value is immutable and shared between copies.
#pragma once

#include <memory>
#include <string>

namespace toml {
inline namespace v3 {
class node;
}
}  // namespace toml

namespace pvk_common::config {

class TomlValue {
 public:
  TomlValue();                                  // the empty text
  static TomlValue text(std::string s);
  explicit TomlValue(std::shared_ptr<const toml::node> node);

  bool is_text() const;
  // The text when the value is a TOML string, otherwise nullptr.
  const std::string* as_text() const;
  const toml::node& node() const { return *node_; }

  friend bool operator==(const TomlValue& a, const TomlValue& b);

 private:
  std::shared_ptr<const toml::node> node_;
};

}  // namespace pvk_common::config
