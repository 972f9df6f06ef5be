#include "src/ipc/endpoint/server.h"

#include <poll.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "libs/pvk_common/log/log.h"
#include "libs/pvk_common/log/throttle.h"
#include "libs/sys/local_socket.h"
#include "libs/sys/peer_cred.h"
#include "libs/sys/thread_name.h"
#include "libs/sys/thread_priority.h"
#include "libs/sys/unique_fd.h"
#include "src/ipc/endpoint/exec_log.h"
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
  // Each with the exec log's value it is checked against, held while the
  // connection lives (protected channels only).
  std::vector<std::pair<int, std::shared_ptr<auth::ExecLog::Hold>>> fds;
  bool closed = false;  // the accept loop is gone: nothing more is taken

  ~Handoff() {
    for (auto& one : fds) ::close(one.first);
  }

  // On the admission thread. The IPC thread is woken once for all the
  // descriptors that gather before it runs.
  void give(int fd, std::shared_ptr<auth::ExecLog::Hold> since, const std::shared_ptr<Handoff>& self) {
    std::lock_guard lock(mu);
    if (closed) {
      ::close(fd);
      return;
    }
    fds.emplace_back(fd, std::move(since));
    if (fds.size() == 1) asio::post(ex, [self] { self->start(); });
  }

  // The value a connection is checked against: 0 (none) without an exec log.
  static uint64_t since_of(const std::shared_ptr<auth::ExecLog::Hold>& hold) { return hold ? hold->since() : 0; }

  // On the IPC thread.
  void start() {
    std::vector<std::pair<int, std::shared_ptr<auth::ExecLog::Hold>>> taken;
    {
      std::lock_guard lock(mu);
      taken.swap(fds);
    }
    for (auto& [fd, since] : taken) {
      Connection conn(ex, fd);
      if (prot) conn.check_senders(turn_sender_check(ex, postfix, std::move(since)));
      asio::co_spawn(ex, task(std::move(conn), postfix), Detached{});
    }
  }
};

// The admission thread: accepts the listener's connections and decides on each
// peer, apart from the IPC thread, so that however fast refused peers connect,
// the admitted connections' work never waits behind them. It runs at a raised
// priority where the process may raise it: a flood of processes at the default
// priority then cannot out-schedule the refusals and fill the listen queue.
//
// On a protected channel it also gives each connection a value of the exec
// log read before the connection was queued (QueueMarks): an exec by its
// writers after connecting is read later and refused, even one done while the
// connection waited in the queue. The value advances when the queue is found
// empty and, under a flood that keeps it full, through counts of the queue's
// length.
class Admission {
 public:
  // Starts the admission thread, which waits for the listener (`listen`) while
  // the channel is prepared. When the listener comes, a thread already running
  // at its priority takes it at once: a client started once the channel is
  // ready finds admission watching the exec log before it can connect.
  // `log` (protected channels with an active exec log) read `initial` before
  // the channel listened.
  Admission(std::shared_ptr<Handoff> handoff, auth::ExecLog* log, uint64_t initial)
      : handoff_(std::move(handoff)), log_(log), initial_(initial) {
    int pair[2];
    if (sys::open_local_socket_pair(pair) == 0) {
      wake_read_.reset(pair[0]);
      wake_write_.reset(pair[1]);
    }
    // A protected channel's admission runs raised from its first turn on.
    thread_ = handoff_->prot ? sys::start_raised_thread([this] { run(); }) : std::thread([this] { run(); });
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
  // `listen` false), exec events wait or were taken by another thread's read of
  // the log, or admission stops. Returns whether exec events wait or were taken.
  bool wait(bool listen, int ms) {
    const int taken = log_ ? log_->taken_fd() : -1;
    pollfd fds[4] = {{wake_read_.get(), POLLIN, 0},
                     {listen_fd(listen), POLLIN, 0},
                     {log_ ? log_->fd() : -1, POLLIN, 0},
                     {taken, POLLIN, 0}};
    // Without a wake-up pair or a signal of taken events (none could be
    // opened), the stop and those events are seen in turn.
    if ((!wake_read_ || (log_ && taken < 0)) && (ms < 0 || ms > kAcceptBackoffMs)) ms = kAcceptBackoffMs;
    if (::poll(fds, 4, ms) <= 0) return false;
    // Drained before the log is read again: a later take signals anew.
    if (fds[3].revents & POLLIN) log_->drain_taken();
    return ((fds[2].revents | fds[3].revents) & POLLIN) != 0;
  }
  int listen_fd(bool listen) const { return listen ? listener_.get() : -1; }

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
    // At first connections are checked against the log's value before the
    // channel listened (the admitted executables were watched before).
    std::optional<auth::QueueMarks> marks;
    std::optional<sys::ListenQueue> queue;
    if (log_) {
      marks.emplace(*log_, initial_);
      queue.emplace(listener_.get());
    }
    // The log is read before every accept, so that an accept that finds the
    // queue empty knows every later connection was queued after that read. An
    // exec read since the last read is counted with the queue at once (as every
    // kCountEvery accepts): a client started while admission is busy with the
    // connections in front of it is checked, once it connects, against a value
    // from after its start.
    uint64_t now = initial_;
    auto count = [&](uint64_t value) {
      now = value;
      // A count that fails leaves the value as it was: older, so stricter.
      const long pending = queue->pending();
      if (pending >= 0) marks->counted(now, size_t(pending));
    };
    // Accepts that fail tell nothing of the queue. So while admission backs off,
    // exec events are read as they come and the queue counted, as when it waits
    // for a connection: the connections accepted once descriptors are free again
    // get a value that is as recent, and a client started meanwhile is served.
    auto back_off = [&] {
      const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kAcceptBackoffMs);
      for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
        if (left <= 0 || stop_) break;
        if (wait(false, int(left)) && marks) count(log_->read());
      }
      if (marks) count(log_->read());
    };
    while (!stop_) {
      if (marks) {
        const uint64_t read = log_->read();
        if (read != now || marks->count_due()) count(read);
      }
      const int fd = sys::accept_local_connection(listener_.get());
      if (fd < 0) {
        const int err = errno;
        if (err == EAGAIN || err == EWOULDBLOCK) {
          if (marks) marks->found_empty(now);
          wait(true, -1);
        } else if (err != EINTR && failed(err)) {
          back_off();
        }
        continue;
      }
      std::shared_ptr<auth::ExecLog::Hold> since = marks ? marks->accepted() : nullptr;
      // The peer is decided on the bare descriptor: a rejected connection costs
      // no buffers and never reaches the IPC thread.
      const auto verdict = handoff_->prot ? auth::authorize_peer(fd, handoff_->postfix, Handoff::since_of(since))
                                          : auth::Verdict::Accept;
      if (verdict == auth::Verdict::Accept) {
        handoff_->give(fd, std::move(since), handoff_);
        continue;
      }
      ::close(fd);
      // The check could not run for want of descriptors: as good as no accept.
      if (verdict == auth::Verdict::Unavailable && failed(EMFILE)) back_off();
    }
  }

  std::mutex listen_mu_;
  std::condition_variable listen_cv_;
  sys::UniqueFd listener_;  // given once by `listen`
  std::shared_ptr<Handoff> handoff_;
  auth::ExecLog* log_;
  uint64_t initial_;
  sys::UniqueFd wake_read_, wake_write_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace

awaitable<Error> accept_loop(std::string postfix, ConnectionTask task, ListeningHook listening) {
  const bool prot = is_protected_postfix(postfix);
  // Execs of the admitted executables are watched before the channel listens,
  // so none after a connection was made goes unseen.
  auth::ExecLog* log = nullptr;
  uint64_t initial = 0;
  if (prot) {
    auth::watch_admitted_executables(postfix);
    if (auth::exec_log().active()) {
      log = &auth::exec_log();
      initial = log->read();
    }
  }
  auto ex = co_await asio::this_coro::executor;
  auto handoff = std::make_shared<Handoff>();
  handoff->ex = ex;
  handoff->task = std::move(task);
  handoff->postfix = postfix;
  handoff->prot = prot;
  // Admission runs until this loop is dropped with its runtime.
  Admission admission(handoff, log, initial);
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
