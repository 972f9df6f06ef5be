// Secrets carried by a configuration push must not outlive the message: every
// heap block released while a frame is read (the frame itself, the reader's
// scratch, held values, grown byte lists, rejected records) and the message's
// own blocks once wiped must be free of them. The test replaces the global
// allocation functions to look into each block as it is released.
#if defined(__GNUC__) && !defined(__clang__)
// The replaced allocation functions pair malloc with free on purpose.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <malloc.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "src/ipc/transport/connection.h"
#include "src/ipc/message/data.h"
#include "src/ipc/transport/runtime.h"
#include "libs/pvk_common/base/secret.h"

namespace {

std::atomic<bool> g_armed{false};
const std::vector<std::string>* g_markers = nullptr;
std::atomic<int> g_hits{0};

void inspect(void* p) {
  if (!p || !g_armed.load(std::memory_order_relaxed)) return;
  std::string_view block(static_cast<const char*>(p), malloc_usable_size(p));
  for (const auto& m : *g_markers) g_hits += block.find(m) != std::string_view::npos;
}

}  // namespace

void* operator new(size_t n) {
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t n) { return operator new(n); }
void operator delete(void* p) noexcept {
  inspect(p);
  std::free(p);
}
void operator delete[](void* p) noexcept {
  inspect(p);
  std::free(p);
}
void operator delete(void* p, size_t) noexcept {
  inspect(p);
  std::free(p);
}
void operator delete[](void* p, size_t) noexcept {
  inspect(p);
  std::free(p);
}

namespace libquendrix::ipc {
namespace {

// The secret key: 64 bytes no other value of the test holds.
std::vector<uint8_t> secret_key() {
  std::vector<uint8_t> k(64);
  for (size_t i = 0; i < k.size(); ++i) k[i] = uint8_t(0x80 + (i * 7 + 3) % 120);
  return k;
}

// What must not be found in a released block: the secret texts as written in
// the frame and as decoded, and the first bytes of the secret key.
const std::vector<std::string>& markers() {
  static const std::vector<std::string> m = [] {
    auto k = secret_key();
    return std::vector<std::string>{"0123456789abcdef", "fedcba9876543210", "13579bdf13579bdf",
                                    "2468ace02468ace0", std::string(k.begin(), k.begin() + 8)};
  }();
  return m;
}

// A configuration push whose secrets hold the markers; the password carries an
// escape so that it is decoded through the reader's scratch buffer.
std::string push_content(const std::string& config2_extra = "") {
  std::string key = "[";
  for (uint8_t b : secret_key()) {
    if (key.size() > 1) key += ',';
    key += std::to_string(b);
  }
  key += "]";
  return R"([{"id":"x","password":"pw\u0041-0123456789abcdef","salt":"salt-fedcba9876543210","key_pair":[)" + key +
         R"(,[1,2,3]]},{"unlock_pin":"pin-13579bdf13579bdf","socks":{"proxy":"p","username":"u",)"
         R"("password":"socks-2468ace02468ace0"})" +
         config2_extra + "}]";
}

// Runs `body` with released blocks inspected; returns how many held a marker.
template <class F>
int hits_during(F body) {
  g_markers = &markers();
  g_hits = 0;
  g_armed = true;
  body();
  g_armed = false;
  return g_hits.load();
}

TEST(SecretWipe, TheInspectionSeesAReleasedSecret) {
  EXPECT_EQ(hits_during([] { std::string leaked = "a copy of 0123456789abcdef left in the heap"; }), 1);
}

TEST(SecretWipe, NothingOfAPushOutlivesItsReadingOnEitherRoadAcceptedOrRejected) {
  struct Case {
    std::string text;
    bool accepted;
  };
  const std::string c = push_content();
  const Case cases[] = {
      {R"({"t":"SyncConfig","c":)" + c + "}", true},
      {R"({"c":)" + c + R"(,"t":"SyncConfig"})", true},
      {R"(["SyncConfig",)" + c + "]", true},
      {R"({"t":"SyncConfig","c":)" + c + "}x", false},                // trailing text
      {R"({"t":"SyncConfig","c":)" + c + R"(,"c":null})", false},     // repeated content
      {R"({"c":)" + c + R"(,"t":"SyncConfiG"})", false},              // unknown variant after the held content
      {R"({"t":"SyncConfig","c":)" + push_content(R"(,"socks":5)") + "}", false},  // strict field rejects late
      {R"({"c":)" + push_content(R"(,"socks":5)") + R"(,"t":"SyncConfig"})", false},
  };
  const std::vector<uint8_t> key = secret_key();  // made before the inspection starts
  for (const Case& tc : cases) {
    bool accepted = false;
    int hits = hits_during([&] {
      auto d = data_from_frame(tc.text);
      accepted = d.has_value();
      if (d) {
        auto& pair = *std::get<Data::SyncConfig>(d->v).value;
        EXPECT_EQ(pair.first.password, "pwA-0123456789abcdef");
        EXPECT_EQ(pair.first.key_pair.first, key);
        EXPECT_EQ(pair.second.socks->password, "socks-2468ace02468ace0");
        wipe_secrets(*d);  // what the handler does once it has used them
      }
    });
    EXPECT_EQ(accepted, tc.accepted) << tc.text;
    EXPECT_EQ(hits, 0) << tc.text;
  }
}

// A pushed frame read and answered on a connection, then the connection's end:
// neither the frame, nor the reply carrying the same records (a pull's answer),
// nor the connection's buffers leave a secret in a released block.
TEST(SecretWipe, NothingOfAPushOutlivesTheConnectionThatCarriedIt) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds), 0);
  const std::string text = R"({"t":"SyncConfig","c":)" + push_content() + "}";
  ASSERT_LT(text.size(), size_t(1) << 14);
  std::string frame{char(((text.size() << 2) | 1) & 0xFF), char((text.size() << 2) >> 8)};
  frame += text;
  ASSERT_EQ(::write(fds[0], frame.data(), frame.size()), ssize_t(frame.size()));
  Runtime rt;
  bool read_ok = false, sent_ok = false;
  // Armed from before the read until after the connection is gone.
  g_markers = &markers();
  g_hits = 0;
  g_armed = true;
  rt.block_on([&]() -> awaitable<int> {
    Connection conn(co_await boost::asio::this_coro::executor, fds[1]);
    auto r = co_await conn.next();
    if (r.ok() && *r) {
      Data got = std::move(**r);
      read_ok = true;
      // The answer a pull would give: the same records, secrets included.
      sent_ok = (co_await conn.send(got)).ok();
      wipe_secrets(got);
      wipe_secrets(**r);
    }
    co_return 0;  // the connection ends here
  }());
  g_armed = false;
  EXPECT_TRUE(read_ok);
  EXPECT_TRUE(sent_ok);
  EXPECT_EQ(g_hits.load(), 0);
  std::vector<char> sink(1 << 16);
  EXPECT_GT(::read(fds[0], sink.data(), sink.size()), ssize_t(text.size() / 2)) << "the reply was sent";
  pvk_common::wipe_bytes(sink.data(), sink.size());
  ::close(fds[0]);
}

}  // namespace
}  // namespace libquendrix::ipc
