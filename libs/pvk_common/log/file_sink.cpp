/*
 * Appends log lines to a current file and renames that file away when the local day ends or the
 * size limit is reached. A record is formatted on the calling thread, then either written at once
 * or queued for a background thread; both ways end in write_line, which also decides on rotation.
 * mu_ guards the file and q_mu_ the queue, and the writer thread lets go of q_mu_ before it takes
 * mu_, so callers can queue lines during slow disk writes. Destruction drains the queue before the
 * descriptor is closed.
 */
#include "libs/pvk_common/log/file_sink.h"
#include "libs/sys/thread_name.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <optional>
#include <iterator>

namespace pvk_common::log {

namespace {

using std::chrono::system_clock;

constexpr size_t kPoolSize = 50;      // reusable buffers of the background writer
constexpr size_t kBufferSize = 200;   // initial capacity of each
constexpr size_t kBufferLimit = 4096; // larger buffers are not kept in the pool

struct LocalTime {
  std::tm tm{};
  bool ok = false;
};

LocalTime local_time(time_t t) {
  LocalTime lt;
  // localtime_r fills the caller's struct, so threads logging at the same time do not share a
  // result buffer.
  lt.ok = localtime_r(&t, &lt.tm) != nullptr;
  return lt;
}

// "YYYY-MM-DD HH:MM:SS" and "+hh:mm" of one second, cached per thread because
// consecutive records mostly fall into the same second.
struct SecondText {
  time_t sec = 0;
  // Needed because second 0 is a real time and could not mark an empty cache by itself.
  bool valid = false;
  char datetime[32] = {};
  size_t datetime_len = 0;
  char offset[16] = {};
  size_t offset_len = 0;
};

// The returned reference points into the calling thread's cache and is overwritten by that
// thread's next call for another second, so use it before calling again.
const SecondText& second_text(time_t sec) {
  thread_local SecondText cache;
  if (cache.valid && cache.sec == sec) return cache;
  LocalTime lt = local_time(sec);
  if (!lt.ok) lt.tm = std::tm{};
  cache.datetime_len = std::strftime(cache.datetime, sizeof cache.datetime, "%Y-%m-%d %H:%M:%S", &lt.tm);
  long off = lt.ok ? lt.tm.tm_gmtoff : 0;
  char sign = off < 0 ? '-' : '+';
  // The sign is taken off first so that quotient and remainder are both positive: -12600 seconds
  // gives '-', 3 and 30, hence "-03:30".
  if (off < 0) off = -off;
  auto r = fmt::format_to_n(cache.offset, sizeof cache.offset - 1, "{}{:02}:{:02}", sign, off / 3600,
                            (off % 3600) / 60);
  cache.offset_len = r.size;
  cache.sec = sec;
  cache.valid = true;
  return cache;
}

system_clock::time_point next_local_midnight(system_clock::time_point t) {
  LocalTime lt = local_time(system_clock::to_time_t(t));
  // When the local time cannot be worked out, the latest possible time is returned, so the daily
  // rule simply does not fire.
  if (!lt.ok) return system_clock::time_point::max();
  lt.tm.tm_hour = 0;
  lt.tm.tm_min = 0;
  lt.tm.tm_sec = 0;
  // mktime normalises an overflowing day, so January 32 becomes February 1.
  lt.tm.tm_mday += 1;
  // Lets mktime find out whether summer time applies at that midnight, which may differ from the
  // state at `t`.
  lt.tm.tm_isdst = -1;
  time_t m = mktime(&lt.tm);
  if (m == static_cast<time_t>(-1)) return system_clock::time_point::max();
  return system_clock::from_time_t(m);
}

system_clock::time_point to_time_point(const timespec& ts) {
  return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(
      std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
}

// When the file was created, where the file system records it.
std::optional<system_clock::time_point> file_birth(const std::filesystem::path& p) {
  struct statx sx {};
  // statx can succeed without supplying a creation time, so the returned mask has to be checked as
  // well.
  if (::statx(AT_FDCWD, p.c_str(), 0, STATX_BTIME, &sx) != 0 || !(sx.stx_mask & STATX_BTIME)) return std::nullopt;
  return to_time_point(timespec{static_cast<time_t>(sx.stx_btime.tv_sec), static_cast<long>(sx.stx_btime.tv_nsec)});
}

// Tests the shape only, not the ranges: "2025-99-99_99-99-99" passes.
bool is_stamp(std::string_view s) {
  // "%Y-%m-%d_%H-%M-%S"
  static constexpr std::string_view kShape = "dddd-dd-dd_dd-dd-dd";
  if (s.size() != kShape.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (kShape[i] == 'd' ? (s[i] < '0' || s[i] > '9') : s[i] != kShape[i]) return false;
  }
  return true;
}

}  // namespace

void format_line(fmt::memory_buffer& out, system_clock::time_point when, const Record& record) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(when.time_since_epoch()).count();
  time_t sec = static_cast<time_t>(us / 1000000);
  long frac = static_cast<long>(us % 1000000);
  // Division truncates towards zero, so times before 1970 leave a negative remainder. One
  // microsecond before the epoch gives sec 0 and frac -1, corrected here to sec -1 and frac
  // 999999.
  if (frac < 0) {
    frac += 1000000;
    sec -= 1;
  }
  const SecondText& st = second_text(sec);
  fmt::format_to(std::back_inserter(out), "[{}.{:06} {}] {} [{}:{}] {}\n",
                 std::string_view(st.datetime, st.datetime_len), frac,
                 std::string_view(st.offset, st.offset_len), level_name(record.level),
                 record.file ? record.file : "<unnamed>", record.line, record.message);
}

std::string rotation_stamp(system_clock::time_point when) {
  LocalTime lt = local_time(system_clock::to_time_t(when));
  char buf[32];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d_%H-%M-%S", &lt.tm);
  return std::string(buf, n);
}

Result<std::shared_ptr<FileSink>> FileSink::open(FileSinkOptions options, LogSpec spec) {
  if (options.base_name.empty()) return Error("log file base name is empty");
  auto sink = std::make_shared<FileSink>(Private{}, std::move(options), std::move(spec));
  {
    std::lock_guard lock(sink->mu_);
    std::error_code ec;
    std::filesystem::create_directories(sink->opts_.directory, ec);
    if (ec) return Error(fmt::format("cannot create log directory {}: {}", sink->opts_.directory.string(), ec.message()));
    // A file being written that an earlier process left behind is continued; it
    // is rotated only by the day and size rules, so restarts in a loop never
    // rotate the history away.
    struct stat st;
    std::filesystem::path current = sink->current_path();
    if (::stat(current.c_str(), &st) == 0) {
      const system_clock::time_point last_write = to_time_point(st.st_mtim);
      // The day rule asks whether a midnight has passed since the last write: a file last written
      // at 23:50 yesterday has its next midnight at 00:00 today, which is not after now, so it is
      // rotated.
      if (static_cast<uint64_t>(st.st_size) >= sink->opts_.rotate_bytes ||
          next_local_midnight(last_write) <= sink->now()) {
        // rotate() builds the new name from started_, so this must be set first.
        sink->started_ = last_write;
        sink->rotate();
      } else {
        sink->remove_old_rotated();
        if (Status s = sink->open_current(); !s.ok()) return s.error();
        // Must follow open_current(), which sets started_ to the present; a continued file should
        // carry its own start in its rotated name.
        sink->started_ = file_birth(current).value_or(last_write);
      }
    } else {
      sink->remove_old_rotated();
      if (Status s = sink->open_current(); !s.ok()) return s.error();
    }
    // rotate() drops the result of reopening, so a failure on that path shows only in the
    // descriptor.
    if (sink->fd_ < 0) return Error(fmt::format("cannot open log file {}", current.string()));
  }
  // Started last, so the error returns above leave no thread behind. The thread gets a raw pointer
  // because a shared_ptr would keep the sink alive and its destructor, which stops the thread,
  // would not run.
  if (sink->opts_.async) sink->writer_ = std::thread([raw = sink.get()] {
      sys::set_current_thread_name("log-writer");
      raw->writer_loop();
    });
  return sink;
}

FileSink::FileSink(Private, FileSinkOptions options, LogSpec spec) : opts_(std::move(options)), spec_(std::move(spec)) {}

FileSink::~FileSink() {
  if (writer_.joinable()) {
    {
      // Setting the flag under the lock keeps the writer from missing the wake-up between testing
      // its condition and going to sleep.
      std::lock_guard lock(q_mu_);
      stop_ = true;
    }
    q_cv_.notify_all();
    writer_.join();
  }
  if (fd_ >= 0) ::close(fd_);
}

system_clock::time_point FileSink::now() const { return opts_.clock ? opts_.clock() : system_clock::now(); }

std::filesystem::path FileSink::current_path() const {
  return opts_.directory / (opts_.base_name + "_rCURRENT." + opts_.suffix);
}

std::vector<std::filesystem::path> FileSink::rotated_files() const {
  std::vector<std::filesystem::path> out;
  const std::string head = opts_.base_name + "_r";
  const std::string tail = "." + opts_.suffix;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(opts_.directory, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    // Ensures that head and tail do not overlap and that the offsets used below stay inside the
    // name.
    if (name.size() <= head.size() + tail.size()) continue;
    if (name.compare(0, head.size(), head) != 0) continue;
    if (name.compare(name.size() - tail.size(), tail.size(), tail) != 0) continue;
    if (!is_stamp(std::string_view(name).substr(head.size(), name.size() - head.size() - tail.size()))) continue;
    out.push_back(it->path());
  }
  // The names differ only in a fixed-width stamp with the year first, so sorting them as text
  // sorts them by time.
  std::sort(out.begin(), out.end());
  return out;
}

Status FileSink::open_current() {
  std::filesystem::path p = current_path();
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return Error::from_errno(errno, fmt::format("cannot open log file {}", p.string()));
  struct stat st;
  // A continued file already has content, which must count towards the size limit.
  size_ = ::fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
  fd_ = fd;
  started_ = now();
  next_midnight_ = next_local_midnight(started_);
  return ok();
}

void FileSink::rotate() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  const std::string head = opts_.base_name + "_r";
  const std::string tail = "." + opts_.suffix;
  system_clock::time_point stamp_time = started_;
  std::filesystem::path target;
  for (int i = 0; i < 100000; ++i) {
    target = opts_.directory / (head + rotation_stamp(stamp_time) + tail);
    struct stat st;
    // lstat does not follow links, so even a dangling symbolic link counts as a taken name.
    if (::lstat(target.c_str(), &st) != 0) break;
    stamp_time += std::chrono::seconds(1);
  }
  std::error_code ec;
  std::filesystem::rename(current_path(), target, ec);
  // Runs after the rename, so the file just rotated counts towards the number kept.
  remove_old_rotated();
  (void)open_current();
}

void FileSink::remove_old_rotated() {
  std::vector<std::filesystem::path> files = rotated_files();
  if (files.size() <= opts_.keep_rotated) return;
  size_t excess = files.size() - opts_.keep_rotated;
  std::error_code ec;
  // The list is oldest first: with five files and three to keep, entries 0 and 1 go.
  for (size_t i = 0; i < excess; ++i) std::filesystem::remove(files[i], ec);
}

void FileSink::write_line(const char* data, size_t size) {
  std::lock_guard lock(mu_);
  system_clock::time_point t = now();
  // The day is checked before writing, so the line goes to the new day's file. Without an open
  // file, each line tries again to open one, so logging resumes once that works.
  if (fd_ < 0 || t >= next_midnight_) {
    if (fd_ >= 0)
      rotate();
    else
      (void)open_current();
    if (fd_ < 0) return;
  }
  // write may accept only part of the line; the loop carries on with the rest.
  while (size > 0) {
    ssize_t n = ::write(fd_, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere to report a failing log file
    }
    data += n;
    size -= static_cast<size_t>(n);
    size_ += static_cast<uint64_t>(n);
  }
  // The size is checked after writing, so a line is not split between files and a file may exceed
  // the limit by part of its last line.
  if (size_ >= opts_.rotate_bytes) rotate();
}

void FileSink::write(const Record& record) {
  fmt::memory_buffer line;
  // Formatted before q_mu_ is taken, which keeps the lock short; what is queued is the finished
  // text, with no reference to the record.
  format_line(line, now(), record);
  if (!opts_.async) {
    write_line(line.data(), line.size());
    return;
  }
  std::unique_lock lock(q_mu_);
  if (stop_) return;
  std::string buf;
  if (!pool_.empty()) {
    buf = std::move(pool_.back());
    pool_.pop_back();
  } else {
    buf.reserve(kBufferSize);
  }
  buf.assign(line.data(), line.size());
  queue_.push_back(std::move(buf));
  lock.unlock();
  q_cv_.notify_one();
}

void FileSink::flush() {
  if (!opts_.async) return;
  std::unique_lock lock(q_mu_);
  // An empty queue is not enough: the writer empties it in one swap before the lines reach the
  // file, and writing_ covers that gap.
  idle_cv_.wait(lock, [&] { return queue_.empty() && !writing_; });
}

void FileSink::writer_loop() {
  std::deque<std::string> batch;
  std::unique_lock lock(q_mu_);
  while (true) {
    q_cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
    // The queue is tested rather than stop_, so lines queued before the stop are still written.
    if (queue_.empty()) break;  // stopping, and everything is written
    // Takes all waiting lines at once and leaves an empty queue for callers to fill meanwhile.
    batch.swap(queue_);
    writing_ = true;
    lock.unlock();
    for (const std::string& line : batch) write_line(line.data(), line.size());
    lock.lock();
    for (std::string& s : batch) {
      // Bounds idle memory: at most 50 buffers of up to 4096 bytes stay, about 200 KB; the others
      // are freed with the batch.
      if (pool_.size() >= kPoolSize || s.capacity() > kBufferLimit) continue;
      s.clear();
      pool_.push_back(std::move(s));
    }
    // The batch must be empty before the next swap, or its old entries would go back into the
    // queue.
    batch.clear();
    writing_ = false;
    idle_cv_.notify_all();
  }
  writing_ = false;
  idle_cv_.notify_all();
}

}  // namespace pvk_common::log
