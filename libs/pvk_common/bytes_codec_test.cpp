#include "libs/pvk_common/bytes_codec.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <string>
#include <vector>

#include "libs/pvk_common/framed_io.h"
#include "tests/support/support.h"

namespace pvk_common::bytes_codec {
namespace {

// Hands out scripted chunks, one (or part of one) per read; 0 once they are gone.
struct ScriptedTransport {
  std::vector<std::string> chunks;
  size_t next = 0;
  int reads = 0;
  std::string written;
  size_t write_limit = SIZE_MAX;  // most bytes one write accepts
  int flushes = 0;

  Result<size_t> read_some(std::span<uint8_t> buf) {
    ++reads;
    if (next == chunks.size()) return size_t{0};
    std::string& c = chunks[next];
    const size_t n = std::min(c.size(), buf.size());
    std::memcpy(buf.data(), c.data(), n);
    if (n == c.size()) {
      ++next;
    } else {
      c.erase(0, n);
    }
    return n;
  }
  Result<size_t> write_some(std::span<const uint8_t> bytes) {
    const size_t n = std::min(bytes.size(), write_limit);
    written.append(reinterpret_cast<const char*>(bytes.data()), n);
    return n;
  }
  Status flush() {
    ++flushes;
    return ok();
  }
};

std::string payload_of(size_t n, unsigned seed = 1) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed * 7 + (i >> 8)) & 0xFF);
  return s;
}

std::string encoded(std::string_view payload) {
  BytesMut out;
  EXPECT_TRUE(BytesCodec().encode(payload, out).ok());
  return std::string(out.view());
}

// Reads every frame until the end or an error; the error text is appended last.
std::vector<std::string> read_all(ScriptedTransport& t, FrameReader& r) {
  std::vector<std::string> frames;
  for (;;) {
    auto f = read_frame(t, r);
    if (!f.ok()) {
      frames.push_back("error: " + f.error().message());
      return frames;
    }
    if (!f->has_value()) return frames;
    frames.push_back((*f)->to_string());
  }
}

// Header bytes at every length boundary, as the frame format defines them;
// each length up to 4 MiB also makes a full round trip.
TEST(BytesCodec, HeaderBoundaries) {
  struct Case {
    size_t n;
    const char* header_hex;  // nullptr: refused
  };
  const Case cases[] = {
      {0, "00"},          {5, "14"},          {63, "fc"},         {64, "0101"},
      {100, "9101"},      {16383, "fdff"},    {16384, "020001"},  {4194303, "feffff"},
      {4194304, "03000001"}, {0x3FFFFFFF, "ffffffff"}, {0x40000000, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    uint8_t h[4];
    const size_t len = encode_header(c.n, h);
    if (c.header_hex == nullptr) {
      EXPECT_EQ(len, 0u);
      continue;
    }
    EXPECT_EQ(qx_test::to_hex(std::string(reinterpret_cast<char*>(h), len)), c.header_hex);
    if (c.n > 4194304) continue;
    const std::string payload = payload_of(c.n);
    const std::string wire = encoded(payload);
    EXPECT_EQ(qx_test::to_hex(wire.substr(0, len)), c.header_hex);
    EXPECT_EQ(wire.substr(len), payload);
    BytesMut in;
    in.append(wire);
    BytesCodec codec;
    auto f = codec.decode(in);
    ASSERT_TRUE(f.ok());
    ASSERT_TRUE(f->has_value());
    EXPECT_EQ((*f)->view(), payload);
    EXPECT_TRUE(in.empty());
  }
}

// A payload one byte over the largest frame is refused before it is touched:
// the span points at reserved, inaccessible address space.
TEST(BytesCodec, OverflowAppendsNothing) {
  const size_t n = kMaxFrameLength + 1;
  void* p = mmap(nullptr, n, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(p, MAP_FAILED);
  BytesMut out;
  out.append(std::string_view("x"));
  Status s = BytesCodec().encode(std::span(static_cast<const uint8_t*>(p), n), out);
  munmap(p, n);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "Overflow");
  EXPECT_EQ(s.error().kind(), IoKind::InvalidInput);
  EXPECT_EQ(out.view(), "x");

  // The writer passes the error on and writes nothing.
  ScriptedTransport t;
  FrameWriter w;
  void* q = mmap(nullptr, n, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(q, MAP_FAILED);
  Status ws = write_frame(t, w, std::span(static_cast<const uint8_t*>(q), n));
  munmap(q, n);
  ASSERT_FALSE(ws.ok());
  EXPECT_EQ(ws.error().message(), "Overflow");
  EXPECT_TRUE(t.written.empty());
}

// Headers longer than needed are accepted, and a header split across reads
// is neither consumed nor decoded until it is whole.
TEST(BytesCodec, DecodesLongHeadersAndWaitsForPartialOnes) {
  struct Case {
    std::string hex;
    std::string payload;
  };
  const Case cases[] = {
      {"14", "hello"},              // 1-byte header, 5 bytes
      {"1500", "hello"},            // the same length in 2 bytes
      {"160000", "hello"},          // 3 bytes
      {"17000000", "hello"},        // 4 bytes
      {"00", ""},                   // empty frame
      {"03000000", ""},             // empty frame, 4-byte header
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    const std::string wire = qx_test::from_hex(c.hex) + c.payload;
    BytesCodec codec;
    BytesMut in;
    // One byte at a time: nothing until the last byte, nothing consumed of a partial header.
    for (size_t i = 0; i + 1 < wire.size(); ++i) {
      in.append(std::string_view(wire).substr(i, 1));
      auto f = codec.decode(in);
      ASSERT_TRUE(f.ok());
      EXPECT_FALSE(f->has_value());
      if (!codec.in_body()) {
        EXPECT_EQ(in.size(), i + 1);
      }
    }
    in.append(std::string_view(wire).substr(wire.size() - 1));
    auto f = codec.decode(in);
    ASSERT_TRUE(f.ok());
    ASSERT_TRUE(f->has_value());
    EXPECT_EQ((*f)->view(), c.payload);
    EXPECT_TRUE(in.empty());
    EXPECT_FALSE(codec.in_body());
  }
}

// Several frames of different header lengths, cut into two reads at every byte
// boundary, and also fed one byte per read: the same frames come out.
TEST(FrameReader, FramesSplitAtEveryBoundary) {
  const std::vector<std::string> payloads = {"", "a", payload_of(63, 2), payload_of(64, 3),
                                             payload_of(300, 4), "", payload_of(16384, 5)};
  std::string wire;
  for (const auto& p : payloads) wire += encoded(p);
  for (size_t cut = 0; cut <= wire.size(); ++cut) {
    ScriptedTransport t;
    if (cut > 0) t.chunks.push_back(wire.substr(0, cut));
    if (cut < wire.size()) t.chunks.push_back(wire.substr(cut));
    FrameReader r;
    ASSERT_EQ(read_all(t, r), payloads) << "cut at " << cut;
  }
  ScriptedTransport t;
  for (char c : wire) t.chunks.emplace_back(1, c);
  FrameReader r;
  EXPECT_EQ(read_all(t, r), payloads);
}

// Two frames in one read come out one after the other without another read.
TEST(FrameReader, TwoFramesInOneRead) {
  ScriptedTransport t;
  t.chunks = {encoded("first") + encoded("second")};
  FrameReader r;
  auto a = read_frame(t, r);
  auto b = read_frame(t, r);
  ASSERT_TRUE(a.ok() && a->has_value() && b.ok() && b->has_value());
  EXPECT_EQ((*a)->view(), "first");
  EXPECT_EQ((*b)->view(), "second");
  EXPECT_EQ(t.reads, 1);
}

// How each way of ending the stream is reported, and that the end sticks.
TEST(FrameReader, EndOfStream) {
  struct Case {
    const char* name;
    std::string wire;
    std::vector<std::string> expect;
  };
  const std::string two = encoded("ab");
  const Case cases[] = {
      {"between frames", two + two, {"ab", "ab"}},
      {"nothing at all", "", {}},
      {"inside a 3-byte header", two + qx_test::from_hex("0200"), {"ab", "error: bytes remaining on stream"}},
      {"inside a body", two + qx_test::from_hex("14") + "hel", {"ab", "error: bytes remaining on stream"}},
      // The header was consumed and no body byte arrived: still a cut frame.
      {"after a header alone", two + qx_test::from_hex("14"), {"ab", "error: bytes remaining on stream"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedTransport t;
    if (!c.wire.empty()) t.chunks = {c.wire};
    FrameReader r;
    EXPECT_EQ(read_all(t, r), c.expect);
    const int reads = t.reads;
    auto again = read_frame(t, r);
    ASSERT_TRUE(again.ok());
    EXPECT_FALSE(again->has_value());
    EXPECT_EQ(t.reads, reads);
  }
  // The error's kind.
  ScriptedTransport t;
  t.chunks = {qx_test::from_hex("14")};
  FrameReader r;
  auto f = read_frame(t, r);
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error().kind(), IoKind::Other);
}

// A read error is returned once; the reader then reports the end.
TEST(FrameReader, ReadErrorFailsTheReader) {
  struct FailingTransport {
    Result<size_t> read_some(std::span<uint8_t>) { return Error::io(IoKind::ConnectionReset, "reset"); }
  } t;
  FrameReader r;
  auto f = read_frame(t, r);
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error().message(), "reset");
  auto g = read_frame(t, r);
  ASSERT_TRUE(g.ok());
  EXPECT_FALSE(g->has_value());
}

// With a maximum set, a length equal to it passes and one above is refused
// without consuming the header; the reader then reports the end.
TEST(FrameReader, TooBigPacket) {
  struct Case {
    size_t max;
    size_t n;
    bool accepted;
  };
  const Case cases[] = {{100, 100, true}, {100, 101, false}, {0, 0, true}, {0, 1, false},
                        {16384, 16385, false}, {70000, 70000, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.max << " " << c.n);
    const std::string wire = encoded(payload_of(c.n));
    BytesCodec codec(c.max);
    BytesMut in;
    in.append(wire);
    auto f = codec.decode(in);
    if (c.accepted) {
      ASSERT_TRUE(f.ok());
      ASSERT_TRUE(f->has_value());
      EXPECT_EQ((*f)->size(), c.n);
      continue;
    }
    ASSERT_FALSE(f.ok());
    EXPECT_EQ(f.error().message(), "Too big packet");
    EXPECT_EQ(f.error().kind(), IoKind::InvalidData);
    EXPECT_EQ(in.size(), wire.size());
    EXPECT_FALSE(codec.in_body());

    ScriptedTransport t;
    t.chunks = {wire};
    FrameReader r(BytesCodec{c.max});
    EXPECT_EQ(read_all(t, r), std::vector<std::string>{"error: Too big packet"});
    auto again = read_frame(t, r);
    ASSERT_TRUE(again.ok());
    EXPECT_FALSE(again->has_value());
  }
}

// A header announcing 1 GiB, followed by a closed stream, allocates nothing
// near that: memory grows only with the bytes that arrive.
TEST(FrameReader, AnnouncedLengthIsNotReservedUpFront) {
  {
    ScriptedTransport t;
    t.chunks = {qx_test::from_hex("ffffffff")};
    FrameReader r;
    auto f = read_frame(t, r);
    ASSERT_FALSE(f.ok());
    EXPECT_EQ(f.error().message(), "bytes remaining on stream");
    EXPECT_LE(r.buffer().capacity(), kMaxBodyReserve + kBufferCapacity);
  }
  // The body trickles in: the buffer stays within twice what arrived, plus one reserve step.
  ScriptedTransport t;
  t.chunks = {qx_test::from_hex("ffffffff")};
  size_t arrived = 0;
  const std::string piece = payload_of(64 * 1024);
  for (int i = 0; i < 48; ++i) t.chunks.push_back(piece);
  FrameReader r;
  for (;;) {
    auto step = r.poll();
    if (!step.need_read()) {
      ASSERT_EQ(step.kind, FrameReader::Step::Failed);
      break;
    }
    auto n = t.read_some(r.read_buffer());
    ASSERT_TRUE(n.ok());
    r.on_read(*n);
    arrived += *n;
    EXPECT_LE(r.buffer().capacity(), 2 * arrived + kMaxBodyReserve + kBufferCapacity);
  }
  EXPECT_EQ(arrived, 4 + 48 * piece.size());
}

// Raw mode: no header written, whatever arrived is one frame.
TEST(BytesCodec, RawMode) {
  BytesCodec codec = BytesCodec::raw_mode();
  BytesMut out;
  ASSERT_TRUE(codec.encode(std::string_view("\x14hello"), out).ok());
  EXPECT_EQ(out.view(), "\x14hello");
  auto f = codec.decode(out);
  ASSERT_TRUE(f.ok() && f->has_value());
  EXPECT_EQ((*f)->view(), "\x14hello");
  auto none = codec.decode(out);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
}

// Large frames leave the buffer with its allocation (no payload copy); small
// ones are copied; the bytes after a frame stay in the buffer either way.
TEST(BytesMut, SplitKeepsFollowingBytes) {
  for (size_t n : {size_t{10}, size_t{5000}, size_t{200000}}) {
    SCOPED_TRACE(n);
    const std::string wire = encoded(payload_of(n)) + encoded("next");
    BytesMut in;
    in.append(wire);
    BytesCodec codec;
    const uint8_t* body = in.data() + header_length(n);
    auto f = codec.decode(in);
    ASSERT_TRUE(f.ok() && f->has_value());
    EXPECT_EQ((*f)->view(), payload_of(n));
    if (n >= 5000) {
      EXPECT_EQ((*f)->data(), body);
    }
    auto g = codec.decode(in);
    ASSERT_TRUE(g.ok() && g->has_value());
    EXPECT_EQ((*g)->view(), "next");
  }
}

// The writer writes the whole frame through short writes, flushes, and
// reports a write of zero bytes.
TEST(FrameWriter, WritesCompletelyAndReportsWriteZero) {
  ScriptedTransport t;
  t.write_limit = 3;
  FrameWriter w;
  const std::string p = payload_of(1000);
  ASSERT_TRUE(write_frame(t, w, std::span(reinterpret_cast<const uint8_t*>(p.data()), p.size())).ok());
  EXPECT_EQ(t.written, encoded(p));
  EXPECT_EQ(t.flushes, 1);
  EXPECT_TRUE(w.pending().empty());

  ScriptedTransport z;
  z.write_limit = 0;
  Status s = write_frame(z, w, std::span(reinterpret_cast<const uint8_t*>(p.data()), p.size()));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "failed to write frame to transport");
  EXPECT_EQ(s.error().kind(), IoKind::WriteZero);
}

}  // namespace
}  // namespace pvk_common::bytes_codec
