#include "src/ipc/message/data.h"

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

void wipe_socks(std::optional<Socks5Server>& s) {
  if (!s) return;
  codec::wipe(s->username);
  codec::wipe(s->password);
}

}  // namespace

void wipe_secrets(pvk_common::config::Config& c) {
  codec::wipe(c.password);
  codec::wipe(c.salt);
  codec::wipe(c.key_pair.first);
  codec::wipe(c.key_pair.second);
}

void wipe_secrets(pvk_common::config::Config2& c2) {
  codec::wipe(c2.unlock_pin);
  wipe_socks(c2.socks);
}

void wipe_secrets(Data& message) {
  if (auto* sync = std::get_if<Data::SyncConfig>(&message.v); sync && sync->value) {
    wipe_secrets(sync->value->first);
    wipe_secrets(sync->value->second);
  } else if (auto* socks = std::get_if<Data::Socks>(&message.v)) {
    wipe_socks(socks->value);
  } else if (auto* ws = std::get_if<Data::SocksWs>(&message.v); ws && ws->value) {
    wipe_socks(ws->value->first);
  }
}

size_t Key::variant_from_name(std::string_view name) {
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
