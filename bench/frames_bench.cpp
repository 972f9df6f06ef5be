// Frame sealing and framing against the bare operations beneath them, same
// sizes, same run: SessionKeys::encrypt / decrypt beside crypto_secretbox_easy
// / open_easy, and BytesCodec encode (and encode + decode) beside memcpy.
// Read the results as ratios of bytes per second.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "libs/pvk_common/bytes_codec.h"
#include "libs/pvk_common/session_keys.h"

namespace {

using pvk_common::bytes_codec::Bytes;
using pvk_common::bytes_codec::BytesCodec;
using pvk_common::bytes_codec::BytesMut;
using pvk_common::tcp::Key;
using pvk_common::tcp::SessionKeys;

// A fixed key, the same on each run: byte i is i * 7 + 1 modulo 256, so 1, 8, 15 and so on. The
// raw and the SessionKeys benchmarks share it, so BM_Open can open what sealed_batch seals with
// the bare call.
const Key kKey = [] {
  Key k{};
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(i * 7 + 1);
  return k;
}();

// Puts the counter in the first 8 bytes and zeros in the rest. BM_Open passes frames sealed with
// these nonces to SessionKeys, so changing the layout here alone would make its decrypt fail.
void nonce_of(uint64_t counter, uint8_t (&n)[crypto_secretbox_NONCEBYTES]) {
  std::memset(n, 0, sizeof n);
  std::memcpy(n, &counter, 8);  // little-endian host
}

std::vector<uint8_t> plaintext(size_t n) {
  std::vector<uint8_t> p(n);
  for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(i);
  return p;
}

// Frames opened per batch: about 4 MiB of sealed data, at least 4 frames.
size_t batch_of(size_t size) { return std::max<size_t>(4, std::min<size_t>(1024, (4u << 20) / size)); }

// K frames sealed with counters 1..K, as a sender would produce them.
std::vector<std::vector<uint8_t>> sealed_batch(size_t size) {
  const auto p = plaintext(size);
  // With batch_of, sizes 64 and 4096 both give 1024 frames and 1 MiB gives 4. The size must not be
  // zero, as it is the divisor there.
  std::vector<std::vector<uint8_t>> out(batch_of(size));
  for (size_t i = 0; i < out.size(); ++i) {
    out[i].resize(size + crypto_secretbox_MACBYTES);
    uint8_t n[crypto_secretbox_NONCEBYTES];
    // Frame 0 is sealed with counter 1; BM_RawOpen rebuilds the nonce from its index in the same
    // way.
    nonce_of(i + 1, n);
    crypto_secretbox_easy(out[i].data(), p.data(), size, n, kKey.data());
  }
  return out;
}

void BM_RawSeal(benchmark::State& state) {
  const size_t size = state.range(0);
  const auto p = plaintext(size);
  std::vector<uint8_t> out(size + crypto_secretbox_MACBYTES);
  uint64_t counter = 0;
  for (auto _ : state) {
    uint8_t n[crypto_secretbox_NONCEBYTES];
    nonce_of(++counter, n);
    crypto_secretbox_easy(out.data(), p.data(), size, n, kKey.data());
    benchmark::DoNotOptimize(out.data());
  }
  // Counts plaintext bytes without the authentication tag, as the other benchmarks do, so the
  // rates can be compared directly.
  state.SetBytesProcessed(state.iterations() * size);
}

// Unlike BM_RawSeal, which writes into one buffer made before the loop, each pass here receives a
// new Bytes from encrypt, and that cost is part of the result.
void BM_Seal(benchmark::State& state) {
  const size_t size = state.range(0);
  const auto p = plaintext(size);
  Key k = kKey;
  SessionKeys keys = SessionKeys::single_key(k);
  for (auto _ : state) {
    Bytes sealed = keys.encrypt(p);
    benchmark::DoNotOptimize(sealed.data());
  }
  state.SetBytesProcessed(state.iterations() * size);
}

void BM_RawOpen(benchmark::State& state) {
  const size_t size = state.range(0);
  const auto batch = sealed_batch(size);
  std::vector<uint8_t> out(size);
  size_t i = 0;
  for (auto _ : state) {
    uint8_t n[crypto_secretbox_NONCEBYTES];
    nonce_of(i + 1, n);
    if (crypto_secretbox_open_easy(out.data(), batch[i].data(), batch[i].size(), n, kKey.data()) != 0) {
      state.SkipWithError("open failed");
      break;
    }
    benchmark::DoNotOptimize(out.data());
    // The bare call keeps no counter and writes to a separate buffer, so the same sealed batch can
    // be opened again from the start.
    if (++i == batch.size()) i = 0;
  }
  state.SetBytesProcessed(state.iterations() * size);
}

void BM_Open(benchmark::State& state) {
  const size_t size = state.range(0);
  const auto batch = sealed_batch(size);
  std::vector<Bytes> frames;
  std::optional<SessionKeys> keys;
  // decrypt is given no nonce, so the keys must follow the counter themselves. Each pass over the
  // batch therefore needs new keys, to start again at the first frame's counter, along with new
  // copies of the frames. It must also run once before the loop, while keys is still empty.
  auto refill = [&] {
    frames.clear();
    for (const auto& f : batch) frames.push_back(Bytes::copy_of(f));
    Key k = kKey;
    keys.emplace(SessionKeys::single_key(k));
  };
  refill();
  size_t i = 0;
  for (auto _ : state) {
    if (!keys->decrypt(frames[i]).ok()) {
      state.SkipWithError("open failed");
      break;
    }
    benchmark::DoNotOptimize(frames[i].data());
    if (++i == frames.size()) {
      // Keeps the copying and key setup off the clock; at 1 MiB this happens after every 4 frames.
      state.PauseTiming();
      refill();
      i = 0;
      state.ResumeTiming();
    }
  }
  state.SetBytesProcessed(state.iterations() * size);
}

void BM_Memcpy(benchmark::State& state) {
  const size_t size = state.range(0);
  const auto p = plaintext(size);
  // The payload lands where it would after its header, same alignment.
  const size_t at = pvk_common::bytes_codec::header_length(size);
  // The header offset must not exceed these 4 spare bytes, or the copy would run past the end.
  std::vector<uint8_t> out(size + 4);
  for (auto _ : state) {
    std::memcpy(out.data() + at, p.data(), size);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * size);
}

// The writer's step: the frame encoded into a reused output buffer.
void BM_FrameEncode(benchmark::State& state) {
  const size_t size = state.range(0);
  const auto p = plaintext(size);
  BytesCodec codec;
  BytesMut out(size + 4);
  for (auto _ : state) {
    // Without this, each frame would be added behind the last and the buffer would grow.
    out.clear();
    if (!codec.encode(p, out).ok()) state.SkipWithError("encode failed");
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * size);
}

// A frame encoded into a buffer and handed out again by the decoder.
void BM_FrameEncodeDecode(benchmark::State& state) {
  const size_t size = state.range(0);
  const auto p = plaintext(size);
  BytesCodec codec;
  BytesMut buf(pvk_common::bytes_codec::kBufferCapacity);
  for (auto _ : state) {
    if (!codec.encode(p, buf).ok()) state.SkipWithError("encode failed");
    // Nothing clears buf in this loop: it relies on decode to take the frame out before the next
    // encode.
    auto f = codec.decode(buf);
    if (!f.ok() || !f->has_value()) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize((*f)->data());
  }
  state.SetBytesProcessed(state.iterations() * size);
}

// Starts with a bare Arg call, so it works only after an arrow. One shared list keeps the sizes
// equal across the pairs being compared.
#define SIZES Arg(64)->Arg(4096)->Arg(1 << 20)
BENCHMARK(BM_RawSeal)->SIZES;
BENCHMARK(BM_Seal)->SIZES;
BENCHMARK(BM_RawOpen)->SIZES;
BENCHMARK(BM_Open)->SIZES;
BENCHMARK(BM_Memcpy)->SIZES;
BENCHMARK(BM_FrameEncode)->SIZES;
BENCHMARK(BM_FrameEncodeDecode)->SIZES;

}  // namespace
