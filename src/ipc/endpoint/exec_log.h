// The execs of the admitted programs that this process has learnt of, so that
// a process that became an admitted program only after its connection was made
// is refused, though it runs that program when it is checked.
//
// Each exec is tagged, as it is read, with the next value of a counter. A
// connection is given the counter's value `since` read at a moment before it
// was queued (QueueMarks): any exec by its writers after connecting is read
// later, and tagged above `since`. A check reads the program
// a process runs first and the events second, so it never misses the exec that
// led to what it saw. An exec read late only refuses, never admits.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>

#include "libs/pvk_common/base/error.h"
#include "libs/sys/exec_watch.h"
#include "libs/sys/unique_fd.h"

namespace libquendrix::ipc::auth {

class ExecLog {
 public:
  // Opens the system's watch; where the system refuses it, the log stays
  // inactive (said once in the log) and checks are as without it.
  ExecLog();
  bool active() const { return watch_ != nullptr; }
  // Readable while events wait; -1 when inactive.
  int fd() const { return watch_ ? watch_->fd() : -1; }

  // Watches every file of the folder at `path`, present or added later (as
  // reached through the folder), when the log is active.
  pvk_common::Status watch_folder(const std::string& path);
  // The identity of the regular file that the entry `name` of the folder `dir`
  // is (links not followed), watched from now on when the log is active (also
  // when reached by another name).
  pvk_common::Result<sys::FileId> watch(int dir, const char* name);
  // The same for this process's own executable.
  pvk_common::Result<sys::FileId> watch_own_image();

  // Reads the events waiting now; returns the counter's value after them.
  uint64_t read();
  // Readable once a read (by any thread) has taken events, until drained: a
  // thread that waits for events on fd() alone would miss those another thread
  // took first. -1 when inactive or when no signal could be opened.
  int taken_fd() const { return taken_read_.get(); }
  void drain_taken();
  // Whether the process `pid` may have exec'd a watched file after the counter
  // showed `since`, as far as the events read so far tell.
  bool execd_since(pid_t pid, uint64_t since);

  // A connection's `since`, held for as long as the connection may be checked:
  // only execs that some held value could refuse are remembered.
  class Hold {
   public:
    Hold(ExecLog& log, uint64_t since);
    ~Hold();
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    uint64_t since() const { return since_; }

   private:
    ExecLog& log_;
    uint64_t since_;
  };

 private:
  void read_locked();
  void forget_locked();
  void lost_locked() { lost_at_ = ++counter_; }

  std::unique_ptr<sys::ExecWatch> watch_;
  sys::UniqueFd taken_read_, taken_write_;
  std::mutex mu_;
  uint64_t counter_ = 0;
  uint64_t lost_at_ = 0;  // events were lost when the counter showed this
  std::unordered_map<pid_t, uint64_t> last_exec_;  // by process: the tag of its last exec
  std::deque<std::pair<uint64_t, pid_t>> order_;   // the same, oldest first
  std::multiset<uint64_t> held_;
  sys::ExecWatch::Events scratch_;
};

// The process's one log.
ExecLog& exec_log();

// The value of the exec log that each connection accepted from one listener is
// checked against: a value read before the connection was queued, as recent as
// can be told, so that a program started before it connected is admitted.
//
// The listen queue is first in, first out, and only the one accepting thread
// takes from it. When an accept made after a read of the log finds the queue
// empty, every later connection was queued after that read. Under a flood the
// queue may never be empty, so now and then its length L is counted after a
// read: the connection accepted L + 1 accepts later, and every one after it,
// was queued after the read too.
class QueueMarks {
 public:
  // `initial` was read before the listener listened.
  QueueMarks(ExecLog& log, uint64_t initial);

  // Whether the queue should be counted before the next accept: every
  // kCountEvery accepts that did not find it empty.
  bool count_due() const { return accepts_ - counted_at_ >= kCountEvery; }
  // The queue held `pending` connections after the log showed `now`.
  void counted(uint64_t now, size_t pending);
  // An accept found the queue empty after the log showed `now`.
  void found_empty(uint64_t now) { counted(now, 0); }
  // An accept returned a connection: the value it is checked against, held
  // for as long as the connection may be checked.
  std::shared_ptr<ExecLog::Hold> accepted();

  // A count costs the kernel a walk over the system's local sockets; between
  // counts the mark lags by at most this many accepts.
  static constexpr uint64_t kCountEvery = 32;

 private:
  std::shared_ptr<ExecLog::Hold> hold(uint64_t value);

  ExecLog& log_;
  std::shared_ptr<ExecLog::Hold> current_;
  // Counts not yet reached: the number of accepts after which each one's value
  // applies, oldest first, both rising.
  std::deque<std::pair<uint64_t, std::shared_ptr<ExecLog::Hold>>> staged_;
  uint64_t accepts_ = 0;
  uint64_t counted_at_ = 0;  // accepts_ at the last count or empty queue
};

}  // namespace libquendrix::ipc::auth
