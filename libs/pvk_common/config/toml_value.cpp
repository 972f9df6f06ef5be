/*
 * Holds a parsed TOML node behind a shared pointer and compares two such values by content. Copies
 * share one node, so equality first tries the pointers and walks the trees only when they differ.
 */
#include "libs/pvk_common/config/toml_value.h"

#include <toml++/toml.h>

#include <utility>

namespace pvk_common::config {

namespace {

bool deep_equal(const toml::node& a, const toml::node& b) {
  // Integer 1 and float 1.0 therefore differ, and the unchecked cast in the visitor below relies
  // on this test.
  if (a.type() != b.type()) return false;
  if (const auto* ta = a.as_table()) {
    const auto* tb = b.as_table();
    if (ta->size() != tb->size()) return false;
    for (const auto& [k, v] : *ta) {
      const toml::node* w = tb->get(k.str());
      if (!w || !deep_equal(v, *w)) return false;
    }
    return true;
  }
  if (const auto* aa = a.as_array()) {
    const auto* ab = b.as_array();
    if (aa->size() != ab->size()) return false;
    for (size_t i = 0; i < aa->size(); ++i) {
      if (!deep_equal((*aa)[i], (*ab)[i])) return false;
    }
    return true;
  }
  return a.visit([&](const auto& x) {
    using V = std::remove_cvref_t<decltype(x)>;
    if constexpr (toml::is_value<V>) {
      return x.get() == static_cast<const V&>(b).get();
    } else {
      return false;
    }
  });
}

}  // namespace

TomlValue::TomlValue() : node_(std::make_shared<const toml::value<std::string>>(std::string())) {}

TomlValue TomlValue::text(std::string s) {
  return TomlValue(std::make_shared<const toml::value<std::string>>(std::move(s)));
}

TomlValue::TomlValue(std::shared_ptr<const toml::node> node) : node_(std::move(node)) {
  // The other methods dereference node_ without a check, so a null pointer becomes the empty text.
  if (!node_) node_ = std::make_shared<const toml::value<std::string>>(std::string());
}

bool TomlValue::is_text() const { return node_->is_string(); }

const std::string* TomlValue::as_text() const {
  const auto* v = node_->as_string();
  return v ? &v->get() : nullptr;
}

bool operator==(const TomlValue& a, const TomlValue& b) {
  // A NaN is unequal to itself in deep_equal, so only the pointer test makes a copy holding one
  // equal.
  return a.node_ == b.node_ || deep_equal(*a.node_, *b.node_);
}

}  // namespace pvk_common::config
