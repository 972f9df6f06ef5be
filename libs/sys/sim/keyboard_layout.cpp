/*
 * Simulates keyboard input sources, key translation and the double-click interval from settings
 * that tests store in one Simulator. A caller copies a provider's source, takes the layout from
 * that copy, translates key codes with it and finally releases the copy. The simulator's mutex
 * guards the settings and the translation count.
 */
#include "libs/sys/sim/keyboard_layout.h"

#include <algorithm>

namespace sys::keyboard {

struct InputSource {
  SimSource source;
};

Simulator& Simulator::instance() {
  static Simulator s;
  return s;
}

void Simulator::reset() {
  std::lock_guard lock(mu_);
  sources_.clear();
  translate_calls_ = 0;
  interval_ = 0.5;
  throw_.reset();
}

void Simulator::set_source(Provider provider, std::optional<SimSource> source) {
  std::lock_guard lock(mu_);
  if (source)
    sources_[provider] = std::move(*source);
  else
    sources_.erase(provider);
}

size_t Simulator::translate_calls() const {
  std::lock_guard lock(mu_);
  return translate_calls_;
}

void Simulator::set_double_click_interval(std::optional<double> seconds) {
  std::lock_guard lock(mu_);
  interval_ = seconds;
}

void Simulator::throw_on_double_click_interval(std::optional<std::string> description) {
  std::lock_guard lock(mu_);
  // Even a nullopt argument fills the outer optional, so reads throw an exception without a
  // description. This lasts until reset().
  throw_ = std::move(description);
}

InputSource* copy_input_source(Provider provider) {
  auto& s = Simulator::instance();
  std::lock_guard lock(s.mu_);
  auto it = s.sources_.find(provider);
  if (it == s.sources_.end()) return nullptr;
  // The copy shares ownership of the layout, so a pointer from layout_data stays valid until the
  // copy is released, even if the provider's source is replaced meanwhile.
  return new InputSource{it->second};
}

const Layout* layout_data(const InputSource* source) { return source ? source->source.layout.get() : nullptr; }

std::optional<std::string> input_source_id(const InputSource* source) {
  return source ? source->source.id : std::nullopt;
}

void input_source_release(InputSource* source) { delete source; }

uint32_t keyboard_type() { return 40; }  // an ANSI keyboard

int key_translate(const Layout* layout, uint16_t keycode, uint16_t /*action*/, uint32_t /*modifier_state*/,
                  uint32_t /*keyboard_type*/, uint32_t /*options*/, uint32_t* /*dead_key_state*/, size_t max_length,
                  size_t* actual_length, char16_t* out) {
  {
    auto& s = Simulator::instance();
    std::lock_guard lock(s.mu_);
    // Counted before the checks below, so calls that produce no text count too.
    ++s.translate_calls_;
  }
  *actual_length = 0;
  if (!layout) return 0;
  auto it = layout->keys.find(keycode);
  if (it == layout->keys.end()) return 0;
  // Longer output is cut: two units with a max_length of 1 write one unit and report 1. No
  // terminator is added.
  const size_t n = std::min(max_length, it->second.size());
  std::copy_n(it->second.begin(), n, out);
  *actual_length = n;
  return 0;
}

std::optional<double> double_click_interval() {
  auto& s = Simulator::instance();
  std::lock_guard lock(s.mu_);
  // A pending exception takes precedence over the stored interval.
  if (s.throw_) throw PlatformException{*s.throw_};
  return s.interval_;
}

}  // namespace sys::keyboard
