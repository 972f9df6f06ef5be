// The configuration records as carried by configuration synchronisation: Config
// and Config2 are read leniently (a missing or unreadable member takes its
// default), except `socks` and `trusted_devices_v2`, whose bad values reject the
// message. Socks5Server reads every member leniently as a string.
#include <toml++/toml.h>

#include <algorithm>
#include <sstream>

#include "src/ipc/message/config_codec.h"
#include "src/ipc/message/data.h"

namespace libquendrix::ipc::codec {

namespace cfg = pvk_common::config;

namespace {

// ------------------------------------------------------------ Socks5Server

// The member at a field index (const or not).
template <class S>
auto* socks_field(S& s, size_t i) {
  // Index 0 is proxy, 1 is username and any other index is password, so callers bound the index
  // first. The order has to match T::field_names, because write() pairs the name at k with the
  // member at k.
  return i == 0 ? &s.proxy : i == 1 ? &s.username : &s.password;
}

// A member value read as a string; any scalar of another kind gives "". An array or
// an object is not stepped over.
bool lenient_string(Reader& r, std::string& out) {
  char c = r.peek();
  out.clear();
  if (c == '"') return r.read_string(out);
  // Refusing here fails the whole record, whereas from_value() leaves the member empty for the
  // same array or object.
  if (c == '[' || c == '{') return false;
  return r.skip_value();
}

// ------------------------------------------------------------ lenient fields

template <class M>
constexpr char container_of() {
  // The bracket that the type's own JSON text opens with. The 0 for other types equals neither
  // bracket, so lenient_read() refuses an array or object for them.
  if constexpr (std::is_same_v<M, StringMap> || std::is_same_v<M, BoolMap>) return '{';
  if constexpr (std::is_same_v<M, std::pair<Bytes, Bytes>>) return '[';
  return 0;
}

// Overwrites what a string or the key pair held (a moved-from or rejected
// intermediate value may still hold a secret's bytes).
template <class M>
void wipe_field(M& m) {
  if constexpr (std::is_same_v<M, std::string>) {
    wipe(m);
  } else if constexpr (std::is_same_v<M, std::pair<Bytes, Bytes>>) {
    wipe(m.first);
    wipe(m.second);
  }
}

// Reads a lenient field from the text: a value that does not fit gives the
// default, except an array or object of another kind than the field's, which is
// not stepped over (false).
template <class M>
bool lenient_read(Reader& r, M& out) {
  char c = r.peek();
  if ((c == '[' || c == '{') && c != container_of<M>()) return false;
  // A failed codec read may stop in the middle of the value, so position and budget are saved
  // together and put back before skip_value() steps over the value from its first character. For
  // key_pair, [[1,256],[3]] passes the bracket test, fails at 256, is rewound and skipped whole,
  // and the field gets its default.
  size_t pos = r.pos();
  uint32_t budget = r.budget();
  M tmp{};
  if (Codec<M>::read(r, tmp)) {
    out = std::move(tmp);
    wipe_field(tmp);
    return true;
  }
  wipe_field(tmp);
  r.set_pos(pos);
  r.set_budget(budget);
  out = M{};
  return r.skip_value();
}

// The buffered counterpart of lenient_read(). The value is already parsed and nothing has to be
// stepped over, so this cannot fail: an id of ["a"] gives the default here, while lenient_read()
// rejects it.
template <class M>
void lenient_from_value(BufferedValue& b, M& out) {
  M tmp{};
  if (Codec<M>::from_value(b, tmp))
    out = std::move(tmp);
  else
    out = M{};
  wipe_field(tmp);
}

// One field of a configuration record, in the record's declaration order; its
// name is the record's own (T::field_names at the same position).
template <class T, class M>
struct CField {
  M T::*ptr;
  // When false, a value that the member's codec refuses rejects the whole record.
  bool lenient;
  bool omit_empty;  // left out when empty (strings) or absent (optionals)
};
// Deduces record and member type from the pointer. The defaults describe the common field: read
// leniently and written even when empty.
template <class T, class M>
constexpr CField<T, M> cf(M T::*p, bool lenient = true, bool omit = false) {
  return {p, lenient, omit};
}

// Only strings and optionals can count as empty. For numbers, flags, maps and the key pair the
// answer is false, so omit_empty would have no effect on them.
template <class M>
bool is_empty(const M& m) {
  if constexpr (std::is_same_v<M, std::string>)
    return m.empty();
  else if constexpr (is_optional<M>::value)
    return !m.has_value();
  else
    return false;
}

// The order must follow Config::field_names, since names and array positions are matched to this
// tuple by index. Swapping two entries of the same type still compiles, but would store each value
// under the other's name.
const auto kConfigFields = std::make_tuple(
    cf(&cfg::Config::id, true, true), cf(&cfg::Config::enc_id), cf(&cfg::Config::password),
    cf(&cfg::Config::salt), cf(&cfg::Config::key_pair), cf(&cfg::Config::key_confirmed),
    cf(&cfg::Config::keys_confirmed));

// Same ordering rule as kConfigFields. An absent trusted_devices_v2 is left out of the output,
// while an absent socks is still written, as null; both are strict when read.
const auto kConfig2Fields = std::make_tuple(
    cf(&cfg::Config2::rendezvous_server), cf(&cfg::Config2::nat_type), cf(&cfg::Config2::serial),
    cf(&cfg::Config2::unlock_pin), cf(&cfg::Config2::trusted_devices, true, true),
    cf(&cfg::Config2::trusted_devices_v2, false, true), cf(&cfg::Config2::socks, false, false),
    cf(&cfg::Config2::options));

template <class Fields>
constexpr size_t field_count = std::tuple_size_v<std::decay_t<Fields>>;
// These compare the number of fields only; a wrong order is not caught here.
static_assert(field_count<decltype(kConfigFields)> == cfg::Config::field_names.size());
static_assert(field_count<decltype(kConfig2Fields)> == cfg::Config2::field_names.size());

// The record's field index of a member name; npos for an unknown name.
template <class T>
size_t field_index(std::string_view name) {
  size_t idx = T::field_from_name(name);
  return idx < T::field_names.size() ? idx : npos;
}

// Calls fn on the field at position idx. The fields have different types, so a run-time index
// cannot select one directly; the fold visits them in order and runs fn only where k equals idx.
// An index past the last field leaves ok false, which callers treat as a rejection.
template <class Fields, class F>
bool at_field(const Fields& fs, size_t idx, F&& fn) {
  size_t k = 0;
  bool ok = false;
  std::apply([&](const auto&... f) { ((k++ == idx ? (ok = fn(f), 0) : 0), ...); }, fs);
  return ok;
}

template <class T, class Fields>
void write_record(std::string& o, const T& v, const Fields& fs) {
  o.push_back('{');
  bool first = true;
  size_t k = 0;
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              // k advances before the omission test, so names stay aligned with fields when one is
              // left out. With an empty id, k moves to 1, nothing is written, and enc_id becomes
              // the first member without a leading comma.
              const std::string_view name = T::field_names[k++];
              if (f.omit_empty && is_empty(v.*(f.ptr))) return;
              if (!first) o.push_back(',');
              first = false;
              write_key(o, name);
              codec::write(o, v.*(f.ptr));
            }(),
            ...);
      },
      fs);
  o.push_back('}');
}

// Reads a JSON array into the fields of a record by position: `read(idx)` reads
// element idx; more than `count` elements fail.
template <class Read>
bool read_positions(Reader& r, size_t count, Read&& read) {
  if (!r.open_array()) return false;
  size_t idx = 0;
  // The bound is tested before read() is called, so a surplus element is refused without touching
  // a field. A shorter array is accepted and the remaining fields keep the values they had: ["x"]
  // sets only the first one.
  return r.for_each_element([&] { return idx < count && read(idx++); });
}

template <class T, class Fields>
bool read_record(Reader& r, T& v, const Fields& fs) {
  // Resetting first is what gives absent members their defaults and keeps the caller's old values
  // from showing through.
  v = T{};
  constexpr size_t N = field_count<Fields>;
  auto read_one = [&](size_t idx) {
    return at_field(fs, idx, [&](const auto& f) {
      // The codec is chosen from the member's own type. A lenient field fails only on text that
      // cannot be stepped over or on an array or object of the wrong kind.
      return f.lenient ? lenient_read(r, v.*(f.ptr)) : Codec<std::decay_t<decltype(v.*(f.ptr))>>::read(r, v.*(f.ptr));
    });
  };
  if (r.peek() == '[') return read_positions(r, N, read_one);
  uint64_t seen = 0;
  return read_fields(r, seen, field_index<T>, read_one);
}

// Applies the rules of read_record() to a value that is already buffered. It takes the tree by
// non-const reference because codecs may move content out of it, so the tree should not be read
// again afterwards.
template <class T, class Fields>
bool record_from_value(BufferedValue& b, T& v, const Fields& fs) {
  v = T{};
  constexpr size_t N = field_count<Fields>;
  auto read_one = [&](size_t idx, BufferedValue& val) {
    return at_field(fs, idx, [&](const auto& f) {
      if (f.lenient) {
        lenient_from_value(val, v.*(f.ptr));
        return true;
      }
      return Codec<std::decay_t<decltype(v.*(f.ptr))>>::from_value(val, v.*(f.ptr));
    });
  };
  if (b.kind == Kind::Seq) {
    // The length is checked up front, so a surplus element rejects the record before any field is
    // filled.
    if (b.seq.size() > N) return false;
    for (size_t idx = 0; idx < b.seq.size(); ++idx) {
      if (!read_one(idx, b.seq[idx])) return false;
    }
    return true;
  }
  if (b.kind != Kind::Map) return false;
  // One bit per field index, which limits a record to 32 fields; the tuples above have 7 and 8.
  uint32_t seen = 0;
  for (auto& [key, val] : b.map) {
    size_t idx = field_index<T>(key);
    // Unknown names are skipped before the duplicate test, so they may repeat.
    if (idx == npos) continue;
    // A repeated known name rejects the record even if its first value was only replaced by a
    // default: {"id":5,"id":"x"} sets bit 0 at the first id and fails at the second.
    if (seen & (1u << idx)) return false;
    seen |= 1u << idx;
    if (!read_one(idx, val)) return false;
  }
  return true;
}

// ------------------------------------------------------------ TOML values

constexpr std::string_view kDateTimeKey = "$__toml_private_datetime";

// One table among the elements is enough, so a mixed array counts too; an empty array does not.
bool is_table_array(const toml::node& n) {
  const auto* a = n.as_array();
  if (!a) return false;
  for (const auto& e : *a) {
    if (e.is_table()) return true;
  }
  return false;
}

template <class D>
std::string text_of(const D& d) {
  std::ostringstream ss;
  ss << d;
  return ss.str();
}

void write_toml(std::string& o, const toml::node& n) {
  switch (n.type()) {
    case toml::node_type::string: pvk_common::json::write_string(o, n.as_string()->get()); return;
    case toml::node_type::integer: pvk_common::json::write_i64(o, n.as_integer()->get()); return;
    case toml::node_type::floating_point: {
      const double f = n.as_floating_point()->get();
      // Noting the fault does not stop the output: the value is still written. NaN comes out as
      // null, which read_toml() refuses.
      if (!std::isfinite(f)) note_write_fault("a TOML float that is not finite (in trusted_devices_v2)");
      pvk_common::json::write_f64(o, f);
      return;
    }
    case toml::node_type::boolean: pvk_common::json::write_bool(o, n.as_boolean()->get()); return;
    case toml::node_type::date:
    case toml::node_type::time:
    case toml::node_type::date_time: {
      // JSON has no date type, so the text is wrapped in an object whose single key is
      // kDateTimeKey; the readers recognise that key and rebuild the date.
      std::string text = n.type() == toml::node_type::date   ? text_of(n.as_date()->get())
                         : n.type() == toml::node_type::time ? text_of(n.as_time()->get())
                                                             : text_of(n.as_date_time()->get());
      o.push_back('{');
      write_key(o, kDateTimeKey);
      pvk_common::json::write_string(o, text);
      o.push_back('}');
      return;
    }
    case toml::node_type::array: {
      o.push_back('[');
      bool first = true;
      for (const auto& e : *n.as_array()) {
        if (!first) o.push_back(',');
        first = false;
        write_toml(o, e);
      }
      o.push_back(']');
      return;
    }
    case toml::node_type::table: {
      // Holds views of the keys and pointers to the nodes, not copies, so the table must stay
      // unchanged while they are in use.
      std::vector<std::pair<std::string_view, const toml::node*>> members;
      for (const auto& [k, v] : *n.as_table()) members.emplace_back(k.str(), &v);
      std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      o.push_back('{');
      bool first = true;
      // Plain values first, then arrays holding tables, then tables.
      for (int pass = 0; pass < 3; ++pass) {
        for (const auto& [k, v] : members) {
          // Each pass writes one class and keeps the key order within it. For b = {x:1}, a = 1, c
          // = [{y:2}] and d = [1], pass 0 writes a and d, pass 1 writes c and pass 2 writes b.
          int cls = v->is_table() ? 2 : is_table_array(*v) ? 1 : 0;
          if (cls != pass) continue;
          if (!first) o.push_back(',');
          first = false;
          write_key(o, k);
          write_toml(o, *v);
        }
      }
      o.push_back('}');
      return;
    }
    default: pvk_common::json::write_null(o); return;
  }
}

// A TOML date-time text (offset or local date-time, local date or local time).
std::unique_ptr<toml::node> parse_datetime(std::string_view text) {
  // The text is pasted into a small document, so characters that could end the value or begin
  // something else are refused. With a line break, "1979-05-27\nx = 1" would define a second key.
  if (text.empty() || text.find_first_of("\n\r#=\"'[]{},") != std::string_view::npos) return nullptr;
  try {
    std::string doc = "v = ";
    doc += text;
    toml::table t = toml::parse(doc);
    toml::node* v = t.get("v");
    if (!v) return nullptr;
    // Parsing alone is not enough: "5" gives a valid document whose value is an integer, matches
    // none of the three date kinds and ends as nullptr.
    if (auto* d = v->as_date()) return std::make_unique<toml::value<toml::date>>(d->get());
    if (auto* d = v->as_time()) return std::make_unique<toml::value<toml::time>>(d->get());
    if (auto* d = v->as_date_time()) return std::make_unique<toml::value<toml::date_time>>(d->get());
  } catch (const std::exception&) {
  }
  return nullptr;
}

std::unique_ptr<toml::node> toml_from_number(const Number& n) {
  switch (n.kind) {
    case NumKind::U64:
      // TOML integers are signed 64-bit. 9223372036854775807 still fits; 9223372036854775808 is
      // refused rather than wrapped to a negative number.
      if (n.u > static_cast<uint64_t>(INT64_MAX)) return nullptr;
      return std::make_unique<toml::value<int64_t>>(static_cast<int64_t>(n.u));
    case NumKind::I64: return std::make_unique<toml::value<int64_t>>(n.i);
    case NumKind::F64: return std::make_unique<toml::value<double>>(n.f);
  }
  return nullptr;
}

// Builds the node tree recursively from the text. A nullptr from any depth is passed straight up,
// so one unusable element rejects the whole value and the partly built containers are freed by
// their owners.
std::unique_ptr<toml::node> read_toml(Reader& r) {
  char c = r.peek();
  switch (c) {
    case '"': {
      std::string s;
      if (!r.read_string(s)) return nullptr;
      return std::make_unique<toml::value<std::string>>(std::move(s));
    }
    case 't':
    case 'f': {
      bool b;
      if (!r.read_bool(b)) return nullptr;
      return std::make_unique<toml::value<bool>>(b);
    }
    case '[': {
      if (!r.open_array()) return nullptr;
      auto arr = std::make_unique<toml::array>();
      bool first = true;
      while (true) {
        // A negative result is a syntax error, 0 is the closing bracket, and a positive one means
        // an element follows.
        int n = r.next_element(first);
        if (n < 0) return nullptr;
        if (n == 0) return arr;
        auto e = read_toml(r);
        if (!e) return nullptr;
        arr->push_back(std::move(*e));
      }
    }
    case '{': {
      if (!r.open_object()) return nullptr;
      auto tab = std::make_unique<toml::table>();
      bool first = true;
      std::string_view key;
      while (true) {
        int n = r.next_member(first, key);
        if (n < 0) return nullptr;
        if (n == 0) return tab;
        // The date key counts only as the first member. Its object must then close at once, so a
        // further member rejects the value. In {"x":1,"$__toml_private_datetime":"1979-05-27"} the
        // table is no longer empty, and the key is kept as an ordinary string member.
        if (tab->empty() && key == kDateTimeKey) {
          std::string_view text;
          if (r.peek() != '"' || !r.read_string_view(text)) return nullptr;
          auto dt = parse_datetime(text);
          if (!dt || r.next_member(first, key) != 0) return nullptr;
          return dt;
        }
        // key is a view supplied by the reader, so it is copied before reading the value moves the
        // reader on.
        std::string k(key);
        if (tab->contains(k)) return nullptr;
        auto v = read_toml(r);
        if (!v) return nullptr;
        tab->insert(k, std::move(*v));
      }
    }
    case 'n': return nullptr;  // null below the top
    default: {
      Number n;
      if (!r.read_number(n)) return nullptr;
      return toml_from_number(n);
    }
  }
}

std::unique_ptr<toml::node> toml_from_value(BufferedValue& b) {
  switch (b.kind) {
    case Kind::String: return std::make_unique<toml::value<std::string>>(std::move(b.s));
    case Kind::Bool: return std::make_unique<toml::value<bool>>(b.b);
    // Goes through toml_from_number() for its range check, so large unsigned values are refused
    // just as in read_toml().
    case Kind::U64: {
      Number n;
      n.kind = NumKind::U64;
      n.u = b.u;
      return toml_from_number(n);
    }
    case Kind::I64: return std::make_unique<toml::value<int64_t>>(b.i);
    case Kind::F64: return std::make_unique<toml::value<double>>(b.f);
    case Kind::Seq: {
      auto arr = std::make_unique<toml::array>();
      for (auto& e : b.seq) {
        auto n = toml_from_value(e);
        if (!n) return nullptr;
        arr->push_back(std::move(*n));
      }
      return arr;
    }
    case Kind::Map: {
      // As in read_toml(), only the first member is tested for the date key; it must then be the
      // sole member and hold a string.
      if (!b.map.empty() && b.map[0].first == kDateTimeKey) {
        if (b.map.size() != 1 || b.map[0].second.kind != Kind::String) return nullptr;
        return parse_datetime(b.map[0].second.s);
      }
      auto tab = std::make_unique<toml::table>();
      for (auto& [k, v] : b.map) {
        if (tab->contains(k)) return nullptr;
        auto n = toml_from_value(v);
        if (!n) return nullptr;
        tab->insert(k, std::move(*n));
      }
      return tab;
    }
    default: return nullptr;
  }
}

std::shared_ptr<const toml::node> to_shared(std::unique_ptr<toml::node> n) { return std::shared_ptr<const toml::node>(std::move(n)); }

}  // namespace

void Codec<cfg::Socks5Server>::write(std::string& o, const T& v) {
  o.push_back('{');
  for (size_t k = 0; k < T::field_names.size(); ++k) {
    if (k) o.push_back(',');
    write_key(o, T::field_names[k]);
    pvk_common::json::write_string(o, *socks_field(v, k));
  }
  o.push_back('}');
}

bool Codec<cfg::Socks5Server>::read(Reader& r, T& v) {
  v = T{};
  auto read_one = [&](size_t idx) { return lenient_string(r, *socks_field(v, idx)); };
  if (r.peek() == '[') return read_positions(r, 3, read_one);
  uint64_t seen = 0;
  return read_fields(r, seen, field_index<cfg::Socks5Server>, read_one);
}

bool Codec<cfg::Socks5Server>::from_value(BufferedValue& b, T& v) {
  v = T{};
  // A value of another kind, arrays and objects included, leaves the member at the empty string
  // set by the reset above.
  auto take = [](BufferedValue& x, std::string& out) {
    if (x.kind == Kind::String) out = std::move(x.s);
  };
  if (b.kind == Kind::Seq) {
    if (b.seq.size() > 3) return false;
    for (size_t i = 0; i < b.seq.size(); ++i) take(b.seq[i], *socks_field(v, i));
    return true;
  }
  if (b.kind != Kind::Map) return false;
  unsigned seen = 0;
  for (auto& [k, x] : b.map) {
    size_t idx = field_index<cfg::Socks5Server>(k);
    if (idx == npos) continue;
    if (seen & (1u << idx)) return false;
    seen |= 1u << idx;
    take(x, *socks_field(v, idx));
  }
  return true;
}

void Codec<cfg::Config>::write(std::string& o, const T& v) { write_record(o, v, kConfigFields); }
bool Codec<cfg::Config>::read(Reader& r, T& v) { return read_record(r, v, kConfigFields); }
bool Codec<cfg::Config>::from_value(BufferedValue& b, T& v) { return record_from_value(b, v, kConfigFields); }

void Codec<cfg::Config2>::write(std::string& o, const T& v) { write_record(o, v, kConfig2Fields); }
bool Codec<cfg::Config2>::read(Reader& r, T& v) { return read_record(r, v, kConfig2Fields); }
bool Codec<cfg::Config2>::from_value(BufferedValue& b, T& v) { return record_from_value(b, v, kConfig2Fields); }

void Codec<cfg::TomlValue>::write(std::string& o, const T& v) { write_toml(o, v.node()); }
bool Codec<cfg::TomlValue>::read(Reader& r, T& v) {
  auto n = read_toml(r);
  if (!n) return false;
  // v is assigned only once the whole tree has been built, so a rejected value leaves it as it
  // was.
  v = cfg::TomlValue(to_shared(std::move(n)));
  return true;
}
bool Codec<cfg::TomlValue>::from_value(BufferedValue& b, T& v) {
  auto n = toml_from_value(b);
  if (!n) return false;
  v = cfg::TomlValue(to_shared(std::move(n)));
  return true;
}

}  // namespace libquendrix::ipc::codec

namespace pvk_common::config {

using libquendrix::ipc::codec::Codec;
using ConfigPair = std::pair<Config, Config2>;

namespace {

// Hands the pair read over to the caller; what is left behind (the rejected
// pair, or the caller's former records) is wiped.
bool hand_over(bool ok, ConfigPair& p, Config& c, Config2& c2) {
  if (ok) {
    // Swapping instead of assigning puts the caller's former records into p, where the wipe below
    // reaches them. If either record is rejected, neither c nor c2 changes.
    std::swap(c, p.first);
    std::swap(c2, p.second);
  }
  libquendrix::ipc::wipe_secrets(p.first);
  libquendrix::ipc::wipe_secrets(p.second);
  return ok;
}

}  // namespace

bool config_pair_from_json(json::Reader& r, Config& c, Config2& c2) {
  ConfigPair p;
  // p is passed by reference, so hand_over() sees what read() stored whichever argument is
  // evaluated first.
  return hand_over(Codec<ConfigPair>::read(r, p), p, c, c2);
}

bool config_pair_from_value(json::BufferedValue& b, Config& c, Config2& c2) {
  ConfigPair p;
  return hand_over(Codec<ConfigPair>::from_value(b, p), p, c, c2);
}

// Writes straight from the caller's records instead of building a ConfigPair, so no extra copy of
// their secrets is made that would need wiping.
void write_config_pair(std::string& out, const Config& c, const Config2& c2) {
  out.push_back('[');
  Codec<Config>::write(out, c);
  out.push_back(',');
  Codec<Config2>::write(out, c2);
  out.push_back(']');
}

}  // namespace pvk_common::config
