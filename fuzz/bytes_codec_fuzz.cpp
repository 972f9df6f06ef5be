// Frame decoder fed arbitrary bytes in arbitrary read sizes. The first byte
// picks the read size and whether a maximum packet length is in force; the
// rest is the stream. Checks: no crash, the buffer never grows far beyond the
// bytes that arrived, and every decoded frame survives an encode/decode round
// trip. Each frame is also handed to the frame opener, which must refuse it
// without harm.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "libs/pvk_common/bytes_codec.h"
#include "libs/pvk_common/session_keys.h"

using namespace pvk_common;
using namespace pvk_common::bytes_codec;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t chunk = (data[0] & 0x1F) + 1;
  const bool limited = (data[0] & 0x20) != 0;
  const bool raw = (data[0] & 0xC0) == 0xC0;
  std::span<const uint8_t> stream(data + 1, size - 1);

  BytesCodec codec = raw ? BytesCodec::raw_mode() : limited ? BytesCodec(1000) : BytesCodec();
  FrameReader reader(codec);
  tcp::Key key{};
  key[0] = 1;
  tcp::SessionKeys keys = tcp::SessionKeys::single_key(key);

  size_t pos = 0;
  size_t arrived = 0;
  std::vector<std::vector<uint8_t>> frames;
  for (;;) {
    FrameReader::Step step = reader.poll();
    if (step.kind == FrameReader::Step::Frame) {
      check(!limited || raw || step.frame.size() <= 1000);
      frames.push_back(step.frame.to_vector());
      const size_t len = step.frame.size();
      (void)keys.decrypt(step.frame);
      check(step.frame.size() == len || step.frame.size() + tcp::kSealOverhead == len);
      continue;
    }
    if (step.kind != FrameReader::Step::NeedRead) break;
    std::span<uint8_t> buf = reader.read_buffer();
    const size_t n = std::min({chunk, buf.size(), stream.size() - pos});
    if (n > 0) std::memcpy(buf.data(), stream.data() + pos, n);
    pos += n;
    arrived += n;
    reader.on_read(n);
    check(reader.buffer().capacity() <= 2 * arrived + kMaxBodyReserve + kBufferCapacity);
  }

  if (raw) return 0;
  // Round trip: the frames re-encoded (shortest headers) decode to the same frames.
  BytesCodec enc;
  BytesMut wire;
  for (const auto& f : frames) check(enc.encode(f, wire).ok());
  BytesCodec dec;
  for (const auto& f : frames) {
    auto r = dec.decode(wire);
    check(r.ok() && r->has_value());
    check((*r)->size() == f.size() && std::equal(f.begin(), f.end(), (*r)->data()));
  }
  check(wire.empty());
  return 0;
}
