#include "src/ipc/endpoint/server.h"

#include <poll.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "libs/pvk_common/log/log.h"
#include "libs/pvk_common/log/throttle.h"
#include "libs/sys/local_socket.h"
#include "libs/sys/peer_cred.h"
#include "libs/sys/thread_name.h"
#include "libs/sys/unique_fd.h"
#include "src/ipc/endpoint/ipc_auth.h"
#include "src/ipc/endpoint/ipc_fs.h"
#include "src/ipc/endpoint/writer_turns.h"
#include "src/ipc/transport/os_error.h"
#include "src/ipc/transport/runtime.h"

namespace libquendrix::ipc {

namespace asio = boost::asio;

namespace {

// How long admission waits before accepting again when the process or the
// system is out of descriptors.
constexpr int kAcceptBackoffMs = 100;

// Admitted descriptors on their way from the admission thread to the IPC
// thread, where each becomes a connection with a task of its own.
struct Handoff {
  asio::any_io_executor ex;
  ConnectionTask task;
  std::string postfix;
  bool prot = false;
  std::mutex mu;
  std::vector<int> fds;
  bool closed = false;  // the accept loop is gone: nothing more is taken

  ~Handoff() {
    for (int fd : fds) ::close(fd);
  }

  // On the admission thread. The IPC thread is woken once for all the
  // descriptors that gather before it runs.
  void give(int fd, const std::shared_ptr<Handoff>& self) {
    std::lock_guard lock(mu);
    if (closed) {
      ::close(fd);
      return;
    }
    fds.push_back(fd);
    if (fds.size() == 1) asio::post(ex, [self] { self->start(); });
  }

  // On the IPC thread.
  void start() {
    std::vector<int> taken;
    {
      std::lock_guard lock(mu);
      taken.swap(fds);
    }
    for (int fd : taken) {
      Connection conn(ex, fd);
      if (prot) conn.check_senders(turn_sender_check(ex, postfix));
      asio::co_spawn(ex, task(std::move(conn), postfix), Detached{});
    }
  }
};

// The admission thread: accepts the listener's connections and decides on each
// peer, apart from the IPC thread, so that however fast refused peers connect,
// the admitted connections' work never waits behind them. A peer of a user
// that may not use the channel is refused from the connection's credentials
// alone, before anything is read about its process.
class Admission {
 public:
  // Starts the admission thread, which waits for the listener (`listen`) while
  // the channel is prepared.
  explicit Admission(std::shared_ptr<Handoff> handoff) : handoff_(std::move(handoff)) {
    int pair[2];
    if (sys::open_local_socket_pair(pair) == 0) {
      wake_read_.reset(pair[0]);
      wake_write_.reset(pair[1]);
    }
    thread_ = std::thread([this] { run(); });
  }
  ~Admission() {
    {
      std::lock_guard lock(handoff_->mu);
      handoff_->closed = true;
    }
    {
      std::lock_guard lock(listen_mu_);
      stop_ = true;
    }
    listen_cv_.notify_all();
    char byte = 0;
    (void)!::send(wake_write_.get(), &byte, 1, sys::local_send_flags());
    thread_.join();
  }
  Admission(const Admission&) = delete;
  Admission& operator=(const Admission&) = delete;

  // Gives the prepared listener: admission accepts from now on.
  void listen(int listener) {
    {
      std::lock_guard lock(listen_mu_);
      listener_.reset(listener);
    }
    listen_cv_.notify_all();
  }

 private:
  // Waits until the listener has a pending connection (or `ms` passed, with
  // `listen` false), or admission stops.
  void wait(bool listen, int ms) {
    pollfd fds[2] = {{wake_read_.get(), POLLIN, 0}, {listen ? listener_.get() : -1, POLLIN, 0}};
    // Without a wake-up pair (none could be opened) the stop is seen in turn.
    if (!wake_read_ && (ms < 0 || ms > kAcceptBackoffMs)) ms = kAcceptBackoffMs;
    (void)::poll(fds, 2, ms);
  }

  // A failed accept is logged throttled, so that a failure that repeats never
  // fills the log until rotation deletes its history. Out of descriptors or
  // memory, admission waits before trying again (the pending connection stays
  // queued) instead of spinning until one is released; returns whether it should.
  bool failed(int err) {
    QX_ERROR_THROTTLED(5, "libquendrix::ipc", "Couldn't get client: {}", os_debug(err));
    return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
  }

  void run() {
    sys::set_current_thread_name("ipc-admission");
    {
      std::unique_lock lock(listen_mu_);
      listen_cv_.wait(lock, [&] { return listener_ || stop_; });
    }
    while (!stop_) {
      const int fd = sys::accept_local_connection(listener_.get());
      if (fd < 0) {
        const int err = errno;
        if (err == EAGAIN || err == EWOULDBLOCK) {
          wait(true, -1);
        } else if (err != EINTR && failed(err)) {
          wait(false, kAcceptBackoffMs);
        }
        continue;
      }
      // The peer is decided on the bare descriptor: a rejected connection costs
      // no buffers and never reaches the IPC thread.
      const auto verdict = handoff_->prot ? auth::authorize_peer(fd, handoff_->postfix) : auth::Verdict::Accept;
      if (verdict == auth::Verdict::Accept) {
        handoff_->give(fd, handoff_);
        continue;
      }
      ::close(fd);
      // The check could not run for want of descriptors: as good as no accept.
      if (verdict == auth::Verdict::Unavailable && failed(EMFILE)) wait(false, kAcceptBackoffMs);
    }
  }

  std::mutex listen_mu_;
  std::condition_variable listen_cv_;
  sys::UniqueFd listener_;  // given once by `listen`
  std::shared_ptr<Handoff> handoff_;
  sys::UniqueFd wake_read_, wake_write_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace

awaitable<Error> accept_loop(std::string postfix, ConnectionTask task, ListeningHook listening) {
  const bool prot = is_protected_postfix(postfix);
  auto ex = co_await asio::this_coro::executor;
  auto handoff = std::make_shared<Handoff>();
  handoff->ex = ex;
  handoff->task = std::move(task);
  handoff->postfix = postfix;
  handoff->prot = prot;
  // Admission runs until this loop is dropped with its runtime.
  Admission admission(handoff);
  auto prepared = co_await prepare_socket(postfix);
  if (!prepared) co_return std::move(prepared).error();
  admission.listen(prepared->release());
  if (listening) listening(ex);
  asio::steady_timer forever(ex, asio::steady_timer::time_point::max());
  for (;;) (void)co_await forever.async_wait(asio::as_tuple(asio::use_awaitable));
}

Error serve(std::string postfix, ConnectionTask task, ListeningHook listening) {
  Runtime rt;
  return rt.block_on(accept_loop(std::move(postfix), std::move(task), std::move(listening)));
}

}  // namespace libquendrix::ipc
