#include "src/ipc/endpoint/writer_turns.h"

#include <boost/asio/execution/context_as.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>

#include <utility>
#include <vector>

#include "src/ipc/endpoint/ipc_auth.h"

namespace libquendrix::ipc {

namespace {

namespace asio = boost::asio;

// The frames whose writers wait to be checked on one loop. The first frame of
// a turn posts the check, which runs once the handlers ready now have run: by
// then every connection readable in this turn has read its frames.
class WriterTurns : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit WriterTurns(asio::execution_context& ctx) : service(ctx) {}

  void check(const asio::any_io_executor& ex, std::span<const sys::PeerCred> writers, const std::string& postfix,
             Connection::SendersHeard done) {
    Pending& p = pending_.emplace_back(std::move(done));
    p.request.postfix = postfix;
    if (!spare_.empty()) {
      p.request.writers = std::move(spare_.back());
      spare_.pop_back();
    }
    p.request.writers.reserve(writers.size());
    for (const sys::PeerCred& w : writers) p.request.writers.push_back({w, std::nullopt});
    checks_.note(p.request);
    if (posted_) return;
    posted_ = true;
    asio::post(ex, [this] { run(); });
  }

 private:
  struct Pending {
    // (Made with its handler: moving one into an existing handler is broken in
    // some versions of Asio.)
    explicit Pending(Connection::SendersHeard d) : done(std::move(d)) {}
    auth::WriterChecks::Request request;
    Connection::SendersHeard done;
  };

  void run() {
    posted_ = false;
    batch_.swap(pending_);
    requests_.clear();
    for (Pending& p : batch_) requests_.push_back(&p.request);
    checks_.decide(requests_);
    // Each completion resumes its connection's task at once, which may read
    // its next frame into the next turn's list.
    for (Pending& p : batch_) std::move(p.done)(p.request.heard);
    for (Pending& p : batch_) {
      if (spare_.size() >= kMaxSpare) break;
      p.request.writers.clear();
      spare_.push_back(std::move(p.request.writers));
    }
    batch_.clear();
  }

  // The connections' tasks still waiting for a check end here, while the
  // loop's other services (the sockets they hold) still stand.
  void shutdown() override {
    pending_.clear();
    batch_.clear();
    spare_.clear();
  }

  auth::WriterChecks checks_;
  std::vector<Pending> pending_, batch_;
  // The writer lists of decided requests, emptied, for the next ones to fill
  // without an allocation each (at most as many as were ever waiting at once,
  // up to kMaxSpare).
  static constexpr size_t kMaxSpare = 1024;
  std::vector<std::vector<auth::WriterChecks::Writer>> spare_;
  std::vector<auth::WriterChecks::Request*> requests_;
  bool posted_ = false;
};

}  // namespace

Connection::SenderTurnCheck turn_sender_check(const asio::any_io_executor& ex, std::string postfix) {
  auto& ctx = asio::query(ex, asio::execution::context_as<asio::execution_context&>);
  WriterTurns& turns = asio::use_service<WriterTurns>(ctx);
  return [&turns, ex, postfix = std::move(postfix)](std::span<const sys::PeerCred> writers,
                                                     Connection::SendersHeard done) {
    turns.check(ex, writers, postfix, std::move(done));
  };
}

}  // namespace libquendrix::ipc
