/*
 * Reads grant sets and the older device list from JSON, writes grant sets back, and applies the
 * time rules to their records. Each read runs one Parser over the text and then finish(), so a
 * caller gets either the whole value or the first error, nothing half-read. Pruning, re-dating and
 * listing all rest on is_active_at, so a change to that rule reaches all three. Those methods are
 * given the current instant by their caller; now_millis supplies it from the replaceable
 * environment or the wall clock.
 */
#include "src/trusted_devices/grants.h"

#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <memory>
#include <unordered_set>

#include "libs/pvk_common/json/reader.h"
#include "libs/pvk_common/json/writer.h"

namespace libquendrix::trusted_devices {

namespace json = pvk_common::json;

namespace {

Bytes32 sha256(std::string_view data) {
  Bytes32 out{};
  crypto_hash_sha256(out.data(), reinterpret_cast<const unsigned char*>(data.data()), data.size());
  return out;
}

// ---------------------------------------------------------------------------
// Reading. The reader walks the text once; the first failure is kept as the
// description and every caller stops.

class Parser {
 public:
  explicit Parser(std::string_view text) : r_(text) {}

  const std::string& error() const { return err_; }

  // Keeps only the first message: as a failure travels outwards, the enclosing readers call this
  // again through syntax(), and the inner, more exact text must survive. The result is false so
  // that callers can return it directly.
  bool fail(std::string msg) {
    if (err_.empty()) err_ = fmt::format("{} at position {}", msg, r_.pos());
    return false;
  }
  bool syntax() { return fail("JSON syntax error"); }

  // Runs after the outermost value has been read, so that a valid value followed by more text,
  // such as a second object, is still refused.
  bool finish() {
    if (!err_.empty()) return false;
    if (!r_.at_end()) return fail("trailing characters");
    return true;
  }

  std::string_view found() {
    switch (r_.peek()) {
      case 'n': return "null";
      case 't':
      case 'f': return "a boolean";
      case '"': return "a string";
      case '[': return "a sequence";
      case '{': return "a map";
      case '\0': return "the end of the text";
      default: return "a number";
    }
  }
  bool wrong_type(std::string_view expected) {
    return fail(fmt::format("invalid type: {}, expected {}", found(), expected));
  }

  bool u8(uint8_t& out) {
    // The first character separates the two kinds of error: a quoted 1 is a wrong type, while 256
    // and -1 are numbers and are refused below as invalid values. That is why a minus sign passes
    // this check although no u8 can have one.
    char c = r_.peek();
    if (c != '-' && (c < '0' || c > '9')) return wrong_type("u8");
    json::Number n;
    if (!r_.read_number(n)) return syntax();
    if (n.kind != json::NumKind::U64 || n.u > 255)
      return fail(fmt::format("invalid value: {}, expected u8", n.text));
    out = static_cast<uint8_t>(n.u);
    return true;
  }

  bool i64(int64_t& out) {
    char c = r_.peek();
    if (c != '-' && (c < '0' || c > '9')) return wrong_type("i64");
    json::Number n;
    if (!r_.read_number(n)) return syntax();
    // Non-negative numbers arrive as U64, so the upper limit is tested before the cast:
    // 9223372036854775807 passes, and 9223372036854775808 falls through to the error. Negative
    // ones come as I64 and need no further range check.
    if (n.kind == json::NumKind::U64 && n.u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      out = static_cast<int64_t>(n.u);
      return true;
    }
    if (n.kind == json::NumKind::I64) {
      out = n.i;
      return true;
    }
    return fail(fmt::format("invalid value: {}, expected i64", n.text));
  }

  // Null and 0 stay distinct: null leaves the value absent, which makes a record inactive, while 0
  // is a stored instant that means never.
  bool opt_i64(std::optional<int64_t>& out) {
    if (r_.peek() == 'n') {
      if (!r_.read_null()) return syntax();
      out.reset();
      return true;
    }
    int64_t v = 0;
    if (!i64(v)) return false;
    out = v;
    return true;
  }

  bool str(std::string& out) {
    if (r_.peek() != '"') return wrong_type("a string");
    if (!r_.read_string(out)) return fail("invalid string");
    return true;
  }

  bool boolean(bool& out) {
    char c = r_.peek();
    if (c != 't' && c != 'f') return wrong_type("a boolean");
    if (!r_.read_bool(out)) return syntax();
    return true;
  }

  // A JSON array (`expected` names it when the value is something else):
  // `element()` reads each element in turn. An element that fails has already
  // kept its description, so syntax() only describes a fault of the array.
  template <class F>
  bool sequence(std::string_view expected, F&& element) {
    if (r_.peek() != '[') return wrong_type(expected);
    if (!r_.open_array() || !r_.for_each_element(element)) return syntax();
    return true;
  }

  bool bytes32(Bytes32& out) {
    size_t n = 0;
    if (!sequence("an array of 32 bytes", [&] {
          // The bound is tested before the write, so a 33rd element fails without touching memory
          // past the array. Too few elements can only be noticed once the array has closed, hence
          // the second length check below.
          if (n == out.size()) return fail("invalid length, expected an array of 32 bytes");
          if (!u8(out[n])) return false;
          ++n;
          return true;
        }))
      return false;
    if (n != out.size()) return fail(fmt::format("invalid length {}, expected an array of 32 bytes", n));
    return true;
  }

  bool opt_bytes32(std::optional<Bytes32>& out) {
    if (r_.peek() == 'n') {
      if (!r_.read_null()) return syntax();
      out.reset();
      return true;
    }
    Bytes32 b{};
    if (!bytes32(b)) return false;
    out = b;
    return true;
  }

  bool byte_vec(std::vector<uint8_t>& out) {
    out.clear();
    return sequence("an array of bytes", [&] {
      uint8_t b = 0;
      if (!u8(b)) return false;
      out.push_back(b);
      return true;
    });
  }

  // A record read in object or array form. `fields` names the fields in
  // declaration order; `required` is how many leading positions an array form
  // needs; `needed` the bit set of keys an object form needs. `field(i)` reads
  // field i.
  template <class F>
  bool structure(std::string_view name, std::initializer_list<std::string_view> fields, size_t required,
                 uint32_t needed, bool array_form, F&& field) {
    const std::vector<std::string_view> names(fields);
    char c = r_.peek();
    if (c == '{') {
      // One bit for each position in `fields`, matched against `needed` at the end. The 32 bits
      // limit a structure to 32 fields.
      uint32_t seen = 0;
      if (!r_.open_object() || !r_.for_each_member([&](std::string_view key) {
            auto it = std::find(names.begin(), names.end(), key);
            // Skipping still parses the value, so malformed JSON under an unknown key fails the
            // whole read. Unknown keys get no bit in `seen` and may therefore repeat.
            if (it == names.end()) return r_.skip_value();
            size_t idx = static_cast<size_t>(it - names.begin());
            if (seen & (1u << idx)) return fail(fmt::format("duplicate field `{}`", names[idx]));
            seen |= 1u << idx;
            return field(idx);
          }))
        return syntax();
      // Checked after the object has closed, because keys may come in any order. The first missing
      // field in declaration order is the one reported.
      for (size_t i = 0; i < names.size(); ++i)
        if ((needed & (1u << i)) && !(seen & (1u << i)))
          return fail(fmt::format("missing field `{}`", names[i]));
      return true;
    }
    if (c == '[' && array_form) {
      size_t n = 0;
      if (!sequence(name, [&] {
            if (n == names.size())
              return fail(fmt::format("invalid length, expected {} with {} elements", name, names.size()));
            if (!field(n)) return false;
            ++n;
            return true;
          }))
        return false;
      if (n < required)
        return fail(fmt::format("invalid length {}, expected {} with {} elements", n, name, names.size()));
      return true;
    }
    return wrong_type(name);
  }

  bool info(DeviceInfo& out) {
    // Bit 0 is the first name, so 0b11101 asks for time, id, name and platform and lets expires_at
    // be left out. The array form has no keys to tell a gap by and needs all five values, with
    // null for an absent expiry.
    return structure("struct DeviceInfo", {"time", "expires_at", "id", "name", "platform"}, 5, 0b11101, true,
                     [&](size_t i) {
                       switch (i) {
                         case 0: return i64(out.time);
                         case 1: return opt_i64(out.expires_at);
                         case 2: return str(out.id);
                         case 3: return str(out.name);
                         default: return str(out.platform);
                       }
                     });
  }

  bool record(Record& out) {
    // Only verifier and info are needed. An array may have two to four elements; when legacy or
    // origin is not given, the new Record's own defaults, false and absent, remain.
    return structure("struct Record", {"verifier", "info", "legacy", "origin"}, 2, 0b0011, true, [&](size_t i) {
      switch (i) {
        case 0: return bytes32(out.verifier);
        case 1: return info(out.info);
        case 2: return boolean(out.legacy);
        default: return opt_bytes32(out.origin);
      }
    });
  }

  bool records(std::vector<Record>& out) {
    out.clear();
    return sequence("a sequence", [&] {
      // Each record is filled in place at the end of the vector. A failed one stays there
      // half-read, which is harmless because from_json then returns the error and drops the set.
      out.emplace_back();
      return record(out.back());
    });
  }

  bool grants(Grants& out) {
    // An object may omit scope, which then stays absent; the array form must hold null in its
    // place.
    return structure("struct Grants", {"scope", "generation", "records"}, 3, 0b110, true, [&](size_t i) {
      switch (i) {
        case 0: return opt_bytes32(out.scope);
        case 1: return bytes32(out.generation);
        default: return records(out.records);
      }
    });
  }

  bool legacy_device(LegacyDevice& out) {
    // Bit 2, expires_at, is the only optional key. The array form is turned off, so an entry
    // written as an array is reported as a wrong type.
    return structure("struct LegacyDevice", {"hwid", "time", "expires_at", "id", "name", "platform"}, 6, 0b111011,
                     false, [&](size_t i) {
                       switch (i) {
                         case 0: return byte_vec(out.hwid);
                         case 1: return i64(out.info.time);
                         case 2: return opt_i64(out.info.expires_at);
                         case 3: return str(out.info.id);
                         case 4: return str(out.info.name);
                         default: return str(out.info.platform);
                       }
                     });
  }

  bool legacy_list(std::vector<LegacyDevice>& out) {
    return sequence("a sequence", [&] {
      out.emplace_back();
      return legacy_device(out.back());
    });
  }

 private:
  json::Reader r_;
  std::string err_;
};

void write_info(std::string& out, const DeviceInfo& info) {
  out += "{\"time\":";
  json::write_i64(out, info.time);
  out += ",\"expires_at\":";
  if (info.expires_at)
    json::write_i64(out, *info.expires_at);
  else
    json::write_null(out);
  out += ",\"id\":";
  json::write_string(out, info.id);
  out += ",\"name\":";
  json::write_string(out, info.name);
  out += ",\"platform\":";
  json::write_string(out, info.platform);
  out += '}';
}

int64_t system_millis() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  if (d.count() < 0) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

}  // namespace

void write_byte_array(std::string& out, const uint8_t* data, size_t size) {
  out += '[';
  for (size_t i = 0; i < size; ++i) {
    if (i) out += ',';
    json::write_u64(out, data[i]);
  }
  out += ']';
}

RecordId Record::record_id() const {
  // The origin wins over the verifier, so a record that carries one keeps its identifier when its
  // verifier is replaced.
  const Bytes32& src = origin ? *origin : verifier;
  return sha256(std::string_view(reinterpret_cast<const char*>(src.data()), src.size()));
}

bool Record::is_active_at(int64_t now) const {
  // The active span includes its start and excludes its end: a record with time 1000 and expiry
  // 1000 is not active at 1000. An absent expiry is tested before it is dereferenced.
  return info.time <= now && info.expires_at && (*info.expires_at == 0 || now < *info.expires_at);
}

std::string Grants::to_json() const {
  std::string out;
  out.reserve(128);
  out += "{\"scope\":";
  if (scope)
    write_byte_array(out, scope->data(), scope->size());
  else
    json::write_null(out);
  out += ",\"generation\":";
  write_byte_array(out, generation.data(), generation.size());
  out += ",\"records\":[";
  for (size_t i = 0; i < records.size(); ++i) {
    const Record& r = records[i];
    if (i) out += ',';
    out += "{\"verifier\":";
    write_byte_array(out, r.verifier.data(), r.verifier.size());
    out += ",\"info\":";
    write_info(out, r.info);
    out += ",\"legacy\":";
    json::write_bool(out, r.legacy);
    // Unlike scope and expires_at, an absent origin is left out altogether instead of being
    // written as null; the reader takes both forms.
    if (r.origin) {
      out += ",\"origin\":";
      write_byte_array(out, r.origin->data(), r.origin->size());
    }
    out += '}';
  }
  out += "]}";
  return out;
}

Result<Grants> Grants::from_json(std::string_view text) {
  Parser p(text);
  Grants g;
  if (!p.grants(g) || !p.finish()) return Error(p.error());
  return g;
}

Result<std::vector<LegacyDevice>> LegacyDevice::list_from_json(std::string_view text) {
  Parser p(text);
  std::vector<LegacyDevice> list;
  if (!p.legacy_list(list) || !p.finish()) return Error(p.error());
  return list;
}

bool Grants::prune(int64_t now) {
  // Only a changed count is reported as a change. A pass that merely reorders the records returns
  // false.
  const size_t before = records.size();
  std::erase_if(records, [&](const Record& r) { return !r.is_active_at(now); });
  // Sorting has to come before the cap, which removes from the front and so drops the oldest. With
  // 130 non-legacy records the excess is 2, and the first two non-legacy ones in time order go,
  // while legacy ones are passed over.
  std::stable_sort(records.begin(), records.end(),
                   [](const Record& a, const Record& b) { return a.info.time < b.info.time; });
  size_t non_legacy = static_cast<size_t>(std::count_if(records.begin(), records.end(),
                                                        [](const Record& r) { return !r.legacy; }));
  if (non_legacy > kMaxGrants) {
    size_t excess = non_legacy - kMaxGrants;
    std::erase_if(records, [&](const Record& r) {
      if (r.legacy || excess == 0) return false;
      --excess;
      return true;
    });
  }
  return records.size() != before;
}

int64_t expiry_after(int64_t now, uint32_t days) {
  if (days == 0) return 0;
  // Even the largest uint32_t day count gives a span of about 3.7e17 ms, well inside int64_t, so
  // only the addition below can overflow. The span is positive, so the overflow is upwards and the
  // maximum is the right limit.
  const int64_t span = static_cast<int64_t>(days) * kDayMs;
  int64_t out = 0;
  if (__builtin_add_overflow(now, span, &out)) return std::numeric_limits<int64_t>::max();
  return out;
}

bool Grants::redate(uint32_t days, int64_t now) {
  // Pruning first matters: an expired record still in the list would get 0 when days is 0 and so
  // become active again for good.
  bool changed = prune(now);
  const int64_t cap = expiry_after(now, days);
  for (Record& r : records) {
    if (!r.info.expires_at) continue;
    int64_t& e = *r.info.expires_at;
    // A finite expiry is never lengthened, and 0 counts as later than the cap. With 30 days, now +
    // 90 days and 0 both become now + 30 days, while now + 10 days stays.
    int64_t next = e;
    if (days == 0)
      next = 0;
    else if (e == 0 || e > cap)
      next = cap;
    if (next != e) {
      e = next;
      changed = true;
    }
  }
  return changed;
}

Status Grants::reset(std::optional<Bytes32> new_scope) {
  // sodium_init may be called repeatedly and returns a negative value only on failure. It runs
  // before any member is touched, so an error leaves the set as it was.
  if (sodium_init() < 0) return Error("Could not initialize secure random generation");
  Bytes32 g{};
  randombytes_buf(g.data(), g.size());
  records.clear();
  generation = g;
  scope = new_scope;
  return pvk_common::ok();
}

std::vector<ActiveRecord> Grants::active_records(int64_t now) const {
  struct IdHash {
    size_t operator()(const RecordId& id) const {
      size_t h = 0;
      std::memcpy(&h, id.data(), sizeof h);  // a digest: any of its bytes hash well
      return h;
    }
  };
  std::unordered_set<RecordId, IdHash> seen;
  std::vector<ActiveRecord> out;
  for (const Record& r : records) {
    // Inactive records are skipped before their identifier is noted; otherwise an expired one
    // would hide a later active one with the same identifier. The returned pointers refer to
    // elements of `records` and dangle once that vector is changed or destroyed.
    if (!r.is_active_at(now)) continue;
    RecordId id = r.record_id();
    if (!seen.insert(id).second) continue;
    out.push_back({&r, id});
  }
  return out;
}

std::optional<Bytes32> legacy_verifier(const std::vector<uint8_t>& hwid, const DeviceInfo& info) {
  if (hwid.empty()) return std::nullopt;
  // The hash covers this exact text, so a change in spacing, member order or string escaping, also
  // inside the shared JSON writers, would give different verifiers for the same device. Neither
  // time nor expires_at goes in.
  std::string text;
  text.reserve(128);
  text += '[';
  write_byte_array(text, hwid.data(), hwid.size());
  text += ',';
  json::write_string(text, info.id);
  text += ',';
  json::write_string(text, info.name);
  text += ',';
  json::write_string(text, info.platform);
  text += ']';
  return sha256(text);
}

int64_t now_millis() {
  if (const auto env = trusted_devices_env().get(); env->now_millis) return env->now_millis();
  return system_millis();
}

sys::Replaceable<TrustedDevicesEnv>& trusted_devices_env() {
  // Built on first use, which C++ makes thread-safe, so it can also be called while other static
  // objects are being initialised.
  static sys::Replaceable<TrustedDevicesEnv> slot(std::make_shared<TrustedDevicesEnv>());
  return slot;
}

}  // namespace libquendrix::trusted_devices
