// The hardware-codec capability record: which codecs encode and decode, with
// their format, device type and priority. The service only reads, keeps, writes
// and returns it; the store holds the one record of the process.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/pvk_common/base/error.h"

namespace vcodec::common::hwcodec {

enum class DataFormat : uint32_t { H264 = 0, H265 = 1, VP8 = 2, VP9 = 3, AV1 = 4 };

enum class AVHWDeviceType : uint8_t {
  NONE = 0, VDPAU = 1, CUDA = 2, VAAPI = 3, DXVA2 = 4, QSV = 5,
  VIDEOTOOLBOX = 6, D3D11VA = 7, DRM = 8, OPENCL = 9, MEDIACODEC = 10, VULKAN = 11,
};

struct CodecInfo {
  std::string name;
  std::optional<std::string> mc_name;  // never in the JSON form
  DataFormat format = DataFormat::H264;
  int32_t priority = 0;
  AVHWDeviceType hwdevice = AVHWDeviceType::NONE;
  friend bool operator==(const CodecInfo&, const CodecInfo&) = default;
};

struct HwCodecConfig {
  uint64_t signature = 0;
  std::vector<CodecInfo> ram_encode;
  std::vector<CodecInfo> ram_decode;
  friend bool operator==(const HwCodecConfig&, const HwCodecConfig&) = default;

  // The record, or a rejection; no partial record.
  static pvk_common::Result<HwCodecConfig> from_json(std::string_view text);
  // The compact layout (no white space) and the pretty one (two-space indents).
  std::string to_json() const;
  std::string to_json_pretty() const;
  // One line for the debug log: every field by name, mc_name included.
  std::string debug() const;
};

std::string_view format_name(DataFormat f);
std::string_view device_name(AVHWDeviceType d);

// The store: the record of the latest set, written to the "_hwcodec" file.
void set_config(std::string text);
// A copy, once a record was set in this process; none before.
std::optional<HwCodecConfig> get_config();
bool config_set_by_ipc();

// Back to "not set" (tests).
void reset_store();

}  // namespace vcodec::common::hwcodec
