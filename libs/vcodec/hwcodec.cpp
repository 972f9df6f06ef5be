/*
 * Converts the codec record to JSON and back, and keeps the latest one for the process. set_config
 * parses the text, writes the pretty form to a TOML file and then puts the record in the store;
 * get_config answers from memory and does not read that file. Enum values travel as names, and one
 * table per enum serves both directions. The record and the flag that one was set have a mutex
 * each, and no function here holds both at once, so there is no lock order to keep.
 */
#include "libs/vcodec/hwcodec.h"

#include <fmt/core.h>

#include <array>
#include <mutex>

#include "libs/pvk_common/base/fs.h"
#include "libs/pvk_common/config/config.h"
#include "libs/pvk_common/config/toml_writer.h"
#include "libs/pvk_common/json/reader.h"
#include "libs/pvk_common/json/record.h"
#include "libs/pvk_common/json/writer.h"
#include "libs/pvk_common/log/log.h"

namespace vcodec::common::hwcodec {

namespace json = pvk_common::json;
using pvk_common::Error;
using pvk_common::Result;

namespace {

// The position is the enum's value: format_name indexes with it and read_enum turns it back, so
// the order must stay that of DataFormat.
constexpr std::array<std::string_view, 5> kFormats = {"H264", "H265", "VP8", "VP9", "AV1"};
// Same rule for AVHWDeviceType: position 6 must stay VIDEOTOOLBOX, whose value is 6.
constexpr std::array<std::string_view, 12> kDevices = {
    "AV_HWDEVICE_TYPE_NONE",         "AV_HWDEVICE_TYPE_VDPAU",   "AV_HWDEVICE_TYPE_CUDA",
    "AV_HWDEVICE_TYPE_VAAPI",        "AV_HWDEVICE_TYPE_DXVA2",   "AV_HWDEVICE_TYPE_QSV",
    "AV_HWDEVICE_TYPE_VIDEOTOOLBOX", "AV_HWDEVICE_TYPE_D3D11VA", "AV_HWDEVICE_TYPE_DRM",
    "AV_HWDEVICE_TYPE_OPENCL",       "AV_HWDEVICE_TYPE_MEDIACODEC", "AV_HWDEVICE_TYPE_VULKAN"};

// The JSON form; `pretty` adds line feeds and two-space indents.
std::string write(const HwCodecConfig& r, bool pretty) {
  std::string out;
  // A no-op in the compact form, which lets the same code yield both layouts; depth 2 gives a line
  // feed and four spaces.
  auto nl = [&](int depth) {
    if (!pretty) return;
    out += '\n';
    out.append(size_t(depth) * 2, ' ');
  };
  const char* colon = pretty ? ": " : ":";
  auto list = [&](std::string_view key, const std::vector<CodecInfo>& entries) {
    nl(1);
    json::write_string(out, key);
    out += colon;
    out += '[';
    for (size_t i = 0; i < entries.size(); ++i) {
      const auto& e = entries[i];
      nl(2);
      out += '{';
      nl(3);
      out += "\"name\"";
      out += colon;
      json::write_string(out, e.name);
      out += ',';
      nl(3);
      fmt::format_to(std::back_inserter(out), "\"format\"{}\"{}\",", colon, format_name(e.format));
      nl(3);
      fmt::format_to(std::back_inserter(out), "\"priority\"{}{},", colon, e.priority);
      nl(3);
      fmt::format_to(std::back_inserter(out), "\"hwdevice\"{}\"{}\"", colon, device_name(e.hwdevice));
      nl(2);
      out += '}';
      if (i + 1 < entries.size()) out += ',';
    }
    // An empty list stays [] in the pretty form too, with no line feed between the brackets.
    if (!entries.empty()) nl(1);
    out += ']';
  };
  out += '{';
  nl(1);
  fmt::format_to(std::back_inserter(out), "\"signature\"{}{},", colon, r.signature);
  list("ram_encode", r.ram_encode);
  out += ',';
  list("ram_decode", r.ram_decode);
  nl(0);
  out += '}';
  return out;
}

// ---- reading ----

using Reject = std::optional<std::string>;

// Accepts a plain name or an object with that name as its one key and null as value: "VP9" and
// {"VP9":null} both give position 3, DataFormat::VP9. Case matters, so "h264" is rejected.
template <class E, size_t N>
Reject read_enum(json::Reader& r, const std::array<std::string_view, N>& names, E& out) {
  auto lookup = [&](std::string_view name) -> bool {
    for (size_t i = 0; i < N; ++i)
      if (names[i] == name) {
        out = E(i);
        return true;
      }
    return false;
  };
  if (r.peek() == '"') {
    std::string s;
    if (!r.read_string(s) || !lookup(s)) return std::string("unknown variant");
    return std::nullopt;
  }
  if (r.peek() != '{' || !r.open_object()) return std::string("invalid enum");
  int members = 0;
  bool ok = true;
  const bool well_formed = r.for_each_member([&](std::string_view key) {
    ++members;
    if (members > 1 || !lookup(std::string(key)) || !r.read_null()) {
      ok = false;
      return false;
    }
    return true;
  });
  // An empty object never runs the callback, so only the count of 0 turns it away.
  if (!well_formed || !ok || members != 1) return std::string("invalid enum");
  return std::nullopt;
}

// One entry: all four fields, as an object or by position.
Reject read_entry(json::Reader& r, CodecInfo& e) {
  return json::read_record(r, "CodecInfo",
                           {{"name", json::string_field(e.name)},
                            {"format", [&](json::Reader& rr) { return read_enum(rr, kFormats, e.format); }},
                            {"priority", json::i32_field(e.priority)},
                            {"hwdevice", [&](json::Reader& rr) { return read_enum(rr, kDevices, e.hwdevice); }}});
}

// Entries before a faulty one stay in `out`; from_json then returns the error and its whole record
// is dropped.
Reject read_list(json::Reader& r, std::vector<CodecInfo>& out) {
  return json::read_sequence(r, [&out](json::Reader& rr) -> Reject {
    CodecInfo e;
    if (auto err = read_entry(rr, e)) return err;
    out.push_back(std::move(e));
    return std::nullopt;
  });
}

struct Store {
  std::mutex config_mu;
  std::optional<HwCodecConfig> config;
  std::mutex flag_mu;
  bool set_by_ipc = false;
};
Store& store() {
  // Built on the first call; the language lets just one thread do so while others wait.
  static Store s;
  return s;
}

}  // namespace

std::string_view format_name(DataFormat f) { return kFormats[size_t(f)]; }
std::string_view device_name(AVHWDeviceType d) { return kDevices[size_t(d)]; }

std::string HwCodecConfig::to_json() const { return write(*this, false); }
std::string HwCodecConfig::to_json_pretty() const { return write(*this, true); }

std::string HwCodecConfig::debug() const {
  auto entries = [](const std::vector<CodecInfo>& list) {
    std::string out = "[";
    for (size_t i = 0; i < list.size(); ++i) {
      const auto& e = list[i];
      // Doubled braces print as one; a set mc_name shows as Some("mc"), an unset one as None.
      fmt::format_to(std::back_inserter(out), "{}CodecInfo {{ name: \"{}\", mc_name: {}, format: {}, priority: {}, hwdevice: {} }}",
                     i ? ", " : "", e.name, e.mc_name ? fmt::format("Some(\"{}\")", *e.mc_name) : "None",
                     format_name(e.format), e.priority, device_name(e.hwdevice));
    }
    return out + "]";
  };
  return fmt::format("HwCodecConfig {{ signature: {}, ram_encode: {}, ram_decode: {} }}", signature,
                     entries(ram_encode), entries(ram_decode));
}

Result<HwCodecConfig> HwCodecConfig::from_json(std::string_view text) {
  json::Reader r(text);
  HwCodecConfig out;
  // Every field may be absent (a shorter array, a missing member): it keeps its default.
  const Reject err = json::read_record(
      r, "HwCodecConfig",
      {{"signature", json::u64_field(out.signature), false},
       {"ram_encode", [&](json::Reader& rr) { return read_list(rr, out.ram_encode); }, false},
       {"ram_decode", [&](json::Reader& rr) { return read_list(rr, out.ram_decode); }, false}});
  if (err) return Error(*err);
  // `{} x` yields a valid record first and fails only here.
  if (!r.at_end()) return Error("trailing characters");
  return out;
}

void set_config(std::string text) {
  auto parsed = HwCodecConfig::from_json(text);
  // Rejected text still sets a record, the empty one, and replaces whatever was stored.
  HwCodecConfig record = parsed ? std::move(*parsed) : HwCodecConfig{};
  QX_INFO("vcodec::common::hwcodec", "set hwcodec config");
  QX_DEBUG("vcodec::common::hwcodec", "{}", record.debug());
  pvk_common::config::toml_writer::Document doc;
  doc.text_line("config", record.to_json_pretty());
  // A failed write is only logged: the store below is updated regardless, so memory and file can
  // then differ.
  if (auto failure = pvk_common::fs::write_file_atomic(pvk_common::config::Config::file_path("_hwcodec"), doc.str()))
    QX_ERROR("pvk_common::config", "Failed to store {} config: {}", "_hwcodec", failure->error.message());
  {
    std::lock_guard lock(store().config_mu);
    store().config = std::move(record);
  }
  // The flag goes up after the record is in place, so on a first set a reader that sees it finds
  // the record.
  std::lock_guard lock(store().flag_mu);
  store().set_by_ipc = true;
}

std::optional<HwCodecConfig> get_config() {
  {
    std::lock_guard lock(store().flag_mu);
    if (!store().set_by_ipc) return std::nullopt;
  }
  std::lock_guard lock(store().config_mu);
  return store().config;
}

bool config_set_by_ipc() {
  std::lock_guard lock(store().flag_mu);
  return store().set_by_ipc;
}

// The record goes first; a get_config between the two steps still returns nullopt, from the empty
// record.
void reset_store() {
  {
    std::lock_guard lock(store().config_mu);
    store().config.reset();
  }
  std::lock_guard lock(store().flag_mu);
  store().set_by_ipc = false;
}

}  // namespace vcodec::common::hwcodec
