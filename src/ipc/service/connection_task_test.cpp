#include "src/ipc/service/connection_task.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "libs/pvk_common/log/log.h"
#include "src/ipc/transport/runtime.h"

namespace libquendrix::ipc {
namespace {

const std::string kPull = R"({"t":"SyncConfig"})";  // handled as {"t":"SyncConfig","c":null}
const std::string kPullHandled = R"({"t":"SyncConfig","c":null})";
const std::string kClose = R"({"t":"Close"})";

std::string frame_of(std::string_view payload) {
  std::string out(1, char(payload.size() << 2));
  out += payload;
  return out;
}

struct Outcome {
  std::vector<std::string> handled;
  std::string peer_read;  // everything the peer read until end of stream
  std::vector<pvk_common::log::Capture::Line> lines;
};

// Runs the task for `postfix` while a peer sends `frames` (then keeps its end
// open unless `close_after`); returns what the handler saw and the peer read.
// The handler sees each message as its JSON text.
Outcome drive(const std::string& postfix, const std::vector<std::string>& frames, bool close_after = false) {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  fcntl(fds[1], F_SETFL, fcntl(fds[1], F_GETFL) | O_NONBLOCK);
  for (const auto& f : frames) {
    std::string w = frame_of(f);
    EXPECT_EQ(::write(fds[0], w.data(), w.size()), ssize_t(w.size()));
  }
  if (close_after) ::shutdown(fds[0], SHUT_WR);
  Outcome out;
  pvk_common::log::Capture cap;
  {
    Runtime rt;
    rt.block_on([&]() -> awaitable<int> {
      Connection conn(co_await boost::asio::this_coro::executor, fds[1]);
      co_await run_connection(std::move(conn), postfix, [&](Connection& c, Data m) -> awaitable<void> {
        out.handled.push_back(m.to_json());
        (void)co_await c.send_frame(std::string_view("ok"));
      });
      co_return 0;
    }());
  }
  // The task has ended and closed its end: read what it sent, up to end of stream.
  char buf[256];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.peer_read.append(buf, size_t(n));
  ::close(fds[0]);
  out.lines = cap.lines();
  return out;
}

size_t count_containing(const Outcome& o, std::string_view needle) {
  size_t n = 0;
  for (const auto& l : o.lines) n += l.message.find(needle) != std::string::npos;
  return n;
}

TEST(ConnectionTask, ServiceChannelAdmitsOnlySyncConfig) {
  auto o = drive("_service", {kPull, kPull, kClose, kPull});
  EXPECT_EQ(o.handled, (std::vector<std::string>{kPullHandled, kPullHandled}));
  EXPECT_EQ(o.peer_read, frame_of("ok") + frame_of("ok"));  // then end of stream
  EXPECT_EQ(count_containing(o, fmt::format("Rejected non-sync data on protected _service IPC channel: "
                                            "postfix=_service, data_kind=Discriminant(7), peer_uid=Some({})",
                                            ::geteuid())),
            1u);
}

TEST(ConnectionTask, UndecodableFrameClosesOnlyTheServiceChannel) {
  struct Case {
    std::string postfix;
    std::vector<std::string> handled;
  };
  for (const Case& c : {Case{"_service", {}},
                        Case{"", {kClose}},
                        Case{"_service_x", {kClose}},  // a longer postfix is not filtered
                        Case{"_SERVICE", {kClose}}}) {
    auto o = drive(c.postfix, {"not a message", kClose}, /*close_after=*/true);
    EXPECT_EQ(o.handled, c.handled) << c.postfix;
    EXPECT_EQ(count_containing(o, "Rejected"), 0u) << c.postfix;
    if (c.postfix == "_service") {
      EXPECT_TRUE(o.lines.empty()) << o.lines.front().message;  // silent close
    } else {
      EXPECT_EQ(count_containing(o, fmt::format("ipc '{}' connection closed: reset by the peer", c.postfix)), 1u);
    }
  }
}

TEST(ConnectionTask, RealMessagesThroughTheFilter) {
  const std::string pull = R"({"t":"SyncConfig"})";
  const std::string push = R"({"t":"SyncConfig","c":[{},{}]})";
  const std::string push_written =
      R"({"t":"SyncConfig","c":[{"enc_id":"","password":"","salt":"","key_pair":[[],[]],"key_confirmed":false,)"
      R"("keys_confirmed":{}},{"rendezvous_server":"","nat_type":0,"serial":0,"unlock_pin":"","socks":null,)"
      R"("options":{}}]})";
  {
    // "_service": the pull and the push are handled in order; Close ends the task.
    auto o = drive("_service", {pull, push, R"({"t":"Close"})", pull});
    EXPECT_EQ(o.handled, (std::vector<std::string>{R"({"t":"SyncConfig","c":null})", push_written}));
    EXPECT_EQ(o.peer_read, frame_of("ok") + frame_of("ok"));
    EXPECT_EQ(count_containing(o, "postfix=_service, data_kind=Discriminant(7), peer_uid=Some("), 1u);
  }
  {
    // An undecodable frame closes "_service" silently and is skipped elsewhere.
    auto svc = drive("_service", {"{\"t\":", pull}, true);
    EXPECT_TRUE(svc.handled.empty());
    EXPECT_TRUE(svc.lines.empty());
    auto user = drive("", {"{\"t\":", "\xff", R"({"t":"Close"})"}, true);
    EXPECT_EQ(user.handled, (std::vector<std::string>{R"({"t":"Close"})"}));
    EXPECT_EQ(count_containing(user, "ipc '' connection closed: reset by the peer"), 1u);
  }
}

}  // namespace
}  // namespace libquendrix::ipc
