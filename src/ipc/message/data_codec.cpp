#include "src/ipc/message/data.h"

#include <algorithm>
#include <vector>

#include "libs/pvk_common/base/secret.h"
#include "libs/pvk_common/base/utf8.h"
#include "libs/pvk_common/log/log.h"

namespace libquendrix::ipc {

namespace {
using Tr = codec::TaggedTraits<Data>;

// A string of exactly one Unicode character (the text is valid UTF-8).
bool one_char(std::string_view s, char32_t& cp) {
  if (s.empty()) return false;
  return pvk_common::decode_utf8(s, cp) == s.size();
}
}  // namespace

std::string_view Data::name() const { return Tr::names[v.index()]; }
std::string_view Data::variant_name(size_t index) { return index < Tr::N ? Tr::names[index] : std::string_view(); }
size_t Data::variant_from_name(std::string_view name) { return codec::find_name(Tr::names, name); }

pvk_common::Status Data::write_json(std::string& out) const {
  codec::write_fault = {};
  codec::write(out, *this);
  if (codec::write_fault.empty()) return pvk_common::ok();
  // JSON has no form for it; null would read back as another value or not at all.
  std::string what(codec::write_fault);
  codec::write_fault = {};
  QX_ERROR("libquendrix::ipc", "Refused to write {} message: it holds {}", name(), what);
  return pvk_common::Error(fmt::format("cannot write {} message: it holds {}", name(), what));
}

std::optional<Data> Data::from_json(pvk_common::json::Reader& r) {
  std::optional<Data> d(std::in_place);
  if (!codec::read(r, *d)) {
    wipe_secrets(*d);
    return std::nullopt;
  }
  return d;
}

std::optional<Data> data_from_frame(std::string_view frame) {
  if (!pvk_common::is_valid_utf8(frame)) return std::nullopt;
  pvk_common::json::Reader r(frame, 128, /*check_utf8=*/false);
  char c = r.peek();
  if (c != '{' && c != '[') return std::nullopt;
  auto d = Data::from_json(r);
  if (d && !r.at_end()) {
    wipe_secrets(*d);
    return std::nullopt;
  }
  return d;
}

namespace {

// Calls `f` on every field of a record or message that may hold a secret: the
// password, salt, key pair and unlock PIN of the configuration records, proxy
// credentials, a confirmed key pair and the value of a configuration entry.
template <class F>
void for_each_secret(std::optional<Socks5Server>& s, F&& f) {
  if (!s) return;
  f(s->username);
  f(s->password);
}

template <class F>
void for_each_secret(pvk_common::config::Config& c, F&& f) {
  f(c.password);
  f(c.salt);
  f(c.key_pair.first);
  f(c.key_pair.second);
}

template <class F>
void for_each_secret(pvk_common::config::Config2& c2, F&& f) {
  f(c2.unlock_pin);
  for_each_secret(c2.socks, f);
}

template <class F>
void for_each_secret(Data& message, F&& f) {
  if (auto* sync = std::get_if<Data::SyncConfig>(&message.v); sync && sync->value) {
    for_each_secret(sync->value->first, f);
    for_each_secret(sync->value->second, f);
  } else if (auto* socks = std::get_if<Data::Socks>(&message.v)) {
    for_each_secret(socks->value, f);
  } else if (auto* ws = std::get_if<Data::SocksWs>(&message.v); ws && ws->value) {
    for_each_secret(ws->value->first, f);
  } else if (auto* key = std::get_if<Data::ConfirmedKey>(&message.v); key && key->value) {
    f(key->value->first);
    f(key->value->second);
  } else if (auto* entry = std::get_if<Data::Config>(&message.v); entry && entry->value.second) {
    f(*entry->value.second);
  }
}

struct Wipe {
  template <class T>
  void operator()(T& field) const {
    codec::wipe(field);
  }
};

}  // namespace

void wipe_secrets(pvk_common::config::Config& c) { for_each_secret(c, Wipe{}); }
void wipe_secrets(pvk_common::config::Config2& c2) { for_each_secret(c2, Wipe{}); }
void wipe_secrets(Data& message) { for_each_secret(message, Wipe{}); }

namespace {

// The secrets of a message moved aside while masks of the same length hold
// their places. The storage is reserved up front, so moving a short secret in
// (held inside the string object itself) never leaves a copy in a released
// block; every slot is wiped when the stash goes.
class SecretStash {
 public:
  explicit SecretStash(Data& message) : message_(message) {
    size_t count = 0;
    for_each_secret(message_, [&](auto&) { ++count; });
    texts_.reserve(count);
    bytes_.reserve(count);
    for_each_secret(message_, Stash{*this});
  }
  ~SecretStash() {
    size_t t = 0, b = 0;
    for_each_secret(message_, Restore{*this, t, b});
    for (auto& s : texts_) pvk_common::wipe(s);
    for (auto& v : bytes_) pvk_common::wipe(v);
  }
  SecretStash(const SecretStash&) = delete;
  SecretStash& operator=(const SecretStash&) = delete;
  bool empty() const { return texts_.empty() && bytes_.empty(); }

 private:
  struct Stash {
    SecretStash& s;
    void operator()(std::string& field) const {
      s.texts_.push_back(std::move(field));
      field.assign(s.texts_.back().size(), '\x01');  // also overwrites a short secret left in place
    }
    void operator()(codec::Bytes& field) const {
      s.bytes_.push_back(std::move(field));
      field.assign(s.bytes_.back().size(), uint8_t(255));
    }
  };
  struct Restore {
    SecretStash& s;
    size_t& t;
    size_t& b;
    void operator()(std::string& field) const { field = std::move(s.texts_[t++]); }
    void operator()(codec::Bytes& field) const { field = std::move(s.bytes_[b++]); }
  };
  Data& message_;
  std::vector<std::string> texts_;
  std::vector<codec::Bytes> bytes_;
};

}  // namespace

pvk_common::Result<std::string> frame_text(Data& message) {
  std::string text;
  {
    SecretStash stash(message);
    if (!stash.empty()) {
      // The masked text is at least as long as the real one; its block is kept.
      codec::write(text, message);
      codec::write_fault = {};  // the real writing below reports it
      text.clear();
    }
  }
  pvk_common::Status written = message.write_json(text);
  if (!written) {
    pvk_common::wipe(text);
    return std::move(written).error();
  }
  return text;
}

size_t key_variant_from_name(std::string_view name) {
  return codec::find_name(codec::TaggedTraits<Key>::names, name);
}

}  // namespace libquendrix::ipc

namespace libquendrix::ipc::codec {

#define QX_KEY_NAME(N) #N,
const std::array<std::string_view, Key::kCount> TaggedTraits<Key>::names = {QX_KEYS(QX_KEY_NAME) "Layout", "Raw"};
#undef QX_KEY_NAME

namespace {
// The two keys that carry content: a layout character and a raw key code.
constexpr size_t kLayoutKey = static_cast<size_t>(Key::Code::Layout);
constexpr size_t kRawKey = static_cast<size_t>(Key::Code::Raw);
}  // namespace

const std::array<Content, Key::kCount> TaggedTraits<Key>::contents = [] {
  std::array<Content, Key::kCount> a{};
  a.fill(Content::None);
  a[kLayoutKey] = a[kRawKey] = Content::Required;
  return a;
}();

void TaggedTraits<Key>::write_content(std::string& o, const Key& k) {
  if (k.code == Key::Code::Layout) {
    std::string s;
    pvk_common::append_utf8(s, k.layout);
    pvk_common::json::write_string(o, s);
  } else if (k.code == Key::Code::Raw) {
    pvk_common::json::write_u64(o, k.raw);
  }
}

bool TaggedTraits<Key>::read_content(size_t i, Reader& r, Key& k) {
  if (i == kLayoutKey) {
    std::string_view s;
    char32_t cp;
    if (r.peek() != '"' || !r.read_string_view(s) || !one_char(s, cp)) return false;
    k = Key::of_layout(cp);
    return true;
  }
  uint16_t raw;
  if (i != kRawKey || !Codec<uint16_t>::read(r, raw)) return false;
  k = Key::of_raw(raw);
  return true;
}

bool TaggedTraits<Key>::content_from_value(size_t i, BufferedValue& b, Key& k) {
  if (i == kLayoutKey) {
    char32_t cp;
    if (b.kind != Kind::String || !one_char(b.s, cp)) return false;
    k = Key::of_layout(cp);
    return true;
  }
  uint16_t raw;
  if (i != kRawKey || !Codec<uint16_t>::from_value(b, raw)) return false;
  k = Key::of_raw(raw);
  return true;
}

}  // namespace libquendrix::ipc::codec
