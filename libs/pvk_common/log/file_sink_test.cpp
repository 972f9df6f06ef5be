/*
 * Checks the line format, rotation, restarts, the background writer and filtering against real
 * files in temporary directories. The rotation tests fix TZ and hand the sink a clock they move by
 * hand, so days pass without waiting; they then compare the rotated names and the messages read
 * back. The expected names depend on both the zone and the clock, so TzGuard has to be in place
 * before the sink is opened.
 */
#include "libs/pvk_common/log/file_sink.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include "tests/support/support.h"

namespace pvk_common::log {
namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;

// Checked at compile time: relative_source has to cut whatever path the build passes down to the
// one from the source root, so moving this file means changing the text.
static_assert(std::string_view(relative_source(__FILE__)) == "libs/pvk_common/log/file_sink_test.cpp");

// Sets TZ for the guard's lifetime and makes the C library read it.
class TzGuard {
 public:
  // env_ is initialised before the body runs, so tzset finds the new value.
  explicit TzGuard(const char* tz) : env_(std::in_place, "TZ", tz) { tzset(); }
  ~TzGuard() {
    // Reset by hand because members are destroyed after the destructor's body, which would be too
    // late for the tzset below.
    env_.reset();
    tzset();
  }

 private:
  std::optional<qx_test::EnvGuard> env_;
};

system_clock::time_point at(int64_t epoch_seconds, int64_t micros = 0) {
  return system_clock::time_point(std::chrono::seconds(epoch_seconds) + std::chrono::microseconds(micros));
}

std::string line_for(system_clock::time_point when, const Record& r) {
  fmt::memory_buffer buf;
  format_line(buf, when, r);
  return fmt::to_string(buf);
}

TEST(LogLine, Format) {
  {
    // POSIX zone offsets count westwards, so "-1" means one hour ahead of UTC, and 13:05:09 UTC
    // prints as 14:05:09.
    TzGuard tz("ABC-1");  // UTC+01:00
    // 2025-01-31 13:05:09 UTC
    EXPECT_EQ(line_for(at(1738328709, 123456), Record{Level::Warn, "t", "src/x.cpp", 12, "hello"}),
              "[2025-01-31 14:05:09.123456 +01:00] WARN [src/x.cpp:12] hello\n");
  }
  {
    // Behind UTC by a part hour: 17:35:09 less 3:30 is 14:05:09. The record also has 7
    // microseconds, to show the zero padding, and a null file name, to show its substitute.
    TzGuard tz("XYZ+3:30");  // UTC-03:30
    // 2024-02-29 17:35:09 UTC
    EXPECT_EQ(line_for(at(1709228109, 7), Record{Level::Trace, "t", nullptr, 0, "no site"}),
              "[2024-02-29 14:05:09.000007 -03:30] TRACE [<unnamed>:0] no site\n");
  }
  // The dot does not match a newline, so a full match also proves that the record is one line with
  // its newline at the end.
  const std::regex shape(
      R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{6} [+-]\d{2}:\d{2}\] (ERROR|WARN|INFO|DEBUG|TRACE) \[[^\]]+:\d+\] .*\n)");
  for (Level l : {Level::Error, Level::Warn, Level::Info, Level::Debug, Level::Trace}) {
    std::string line = line_for(system_clock::now(), Record{l, "t", "a.cpp", 3, "m"});
    EXPECT_TRUE(std::regex_match(line, shape)) << line;
  }
}

struct FakeClock {
  // Shared, because the sink keeps its own copy of the function; changing the time through `t` is
  // then seen by a sink already open.
  std::shared_ptr<system_clock::time_point> t = std::make_shared<system_clock::time_point>();
  WallClock fn() const {
    return [t = t] { return *t; };
  }
};

std::vector<std::string> names(const std::vector<std::filesystem::path>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) out.push_back(p.filename().string());
  return out;
}

void log_msg(FileSink& sink, const std::string& msg) { sink.write(Record{Level::Info, "t", "f.cpp", 1, msg}); }

std::vector<std::string> messages_in(const std::filesystem::path& p) {
  std::vector<std::string> out;
  std::istringstream in(qx_test::read_file(p));
  // Cuts at the last "] ", the end of the call site, so messages checked this way must not contain
  // that pair themselves.
  for (std::string line; std::getline(in, line);) out.push_back(line.substr(line.rfind("] ") + 2));
  return out;
}

TEST(FileSink, NamesAndSizeRotation) {
  TzGuard tz("UTC0");
  qx_test::TempDir dir;
  FakeClock clock;
  *clock.t = at(1738328709);  // 2025-01-31 13:05:09
  FileSinkOptions o;
  // Neither directory exists yet, so open has to create both levels.
  o.directory = dir.path() / "logs" / "service";
  o.base_name = "service";
  o.rotate_bytes = 200;
  o.clock = clock.fn();
  auto sink = FileSink::open(o, LogSpec::parse("info"));
  ASSERT_TRUE(sink.ok()) << sink.error().message();
  FileSink& s = **sink;
  EXPECT_EQ(s.current_path(), dir.path() / "logs/service/service_rCURRENT.log");

  // Each line is 58 bytes: the fourth passes 200 bytes and rotates at once.
  for (int i = 0; i < 4; ++i) log_msg(s, fmt::format("line {}", i));
  *clock.t += 2s;
  log_msg(s, "line 4");
  EXPECT_EQ(names(s.rotated_files()), std::vector<std::string>{"service_r2025-01-31_13-05-09.log"});
  EXPECT_EQ(messages_in(s.rotated_files()[0]), (std::vector<std::string>{"line 0", "line 1", "line 2", "line 3"}));
  EXPECT_EQ(messages_in(s.current_path()), std::vector<std::string>{"line 4"});

  // The next file was started in the same second: its rotated name moves on a second.
  for (int i = 5; i < 8; ++i) log_msg(s, fmt::format("line {}", i));
  EXPECT_EQ(names(s.rotated_files()),
            (std::vector<std::string>{"service_r2025-01-31_13-05-09.log", "service_r2025-01-31_13-05-10.log"}));
  EXPECT_EQ(messages_in(s.rotated_files()[1]), (std::vector<std::string>{"line 4", "line 5", "line 6", "line 7"}));
  // Rotation opens a new file at once, so the current file may exist but must hold no lines.
  EXPECT_FALSE(std::filesystem::exists(s.current_path()) && !messages_in(s.current_path()).empty());
}

TEST(FileSink, DailyRotationAndCleanup) {
  TzGuard tz("UTC0");
  qx_test::TempDir dir;
  // Files that are not rotated files of this base name are never touched.
  const std::vector<std::string> others = {"other_r2020-01-01_00-00-00.log", "service_r2020-01-01.log",
                                           "service_r2020-01-01_00-00-00.txt", "service_rCURRENTx.log"};
  // Each name misses by one detail: another base name, a stamp without a time, another suffix, and
  // no stamp at all.
  for (const auto& n : others) qx_test::write_file(dir.path() / n, "x");
  FakeClock clock;
  *clock.t = at(1738367998);  // 2025-01-31 23:59:58
  FileSinkOptions o;
  o.directory = dir.path();
  o.base_name = "service";
  o.keep_rotated = 3;
  o.clock = clock.fn();
  auto sink = FileSink::open(o, LogSpec::parse("info"));
  ASSERT_TRUE(sink.ok());
  FileSink& s = **sink;
  log_msg(s, "before midnight");
  *clock.t += 1s;  // 23:59:59: same day
  log_msg(s, "still the 31st");
  EXPECT_TRUE(s.rotated_files().empty());
  *clock.t += 2s;  // 00:00:01
  log_msg(s, "first of February");
  // The name carries the time the file was opened, 23:59:58, not the time of the rotation.
  ASSERT_EQ(names(s.rotated_files()), std::vector<std::string>{"service_r2025-01-31_23-59-58.log"});
  EXPECT_EQ(messages_in(s.rotated_files()[0]), (std::vector<std::string>{"before midnight", "still the 31st"}));

  // Four more days: only the three newest rotated files remain.
  for (int day = 1; day <= 4; ++day) {
    *clock.t += 24h;
    log_msg(s, fmt::format("day {}", day));
  }
  // Five files were rotated in all, started on January 31 and on February 1, 2, 3 and 4; the limit
  // of three removes the first two. The file started on February 5 is still being written.
  EXPECT_EQ(names(s.rotated_files()),
            (std::vector<std::string>{"service_r2025-02-02_00-00-01.log", "service_r2025-02-03_00-00-01.log",
                                      "service_r2025-02-04_00-00-01.log"}));
  EXPECT_EQ(messages_in(s.current_path()), std::vector<std::string>{"day 4"});
  for (const auto& n : others) EXPECT_TRUE(std::filesystem::exists(dir.path() / n)) << n;
}

TEST(FileSink, LeftoverCurrentFileIsRotatedAtOpen) {
  TzGuard tz("UTC0");
  qx_test::TempDir dir;
  qx_test::write_file(dir.path() / "svc_rCURRENT.log", "old line\n");
  // Access and modification time are both set back; open judges the file's day by the modification
  // time.
  struct timespec times[2] = {{1709228109, 0}, {1709228109, 0}};  // 2024-02-29 17:35:09
  ASSERT_EQ(utimensat(AT_FDCWD, (dir.path() / "svc_rCURRENT.log").c_str(), times, 0), 0);
  FakeClock clock;
  *clock.t = at(1738328709);
  FileSinkOptions o;
  o.directory = dir.path();
  o.base_name = "svc";
  o.clock = clock.fn();
  auto sink = FileSink::open(o, LogSpec::parse("info"));
  ASSERT_TRUE(sink.ok());
  log_msg(**sink, "new line");
  // No line of the old file is read for its date: the stamp is the modification time set above.
  EXPECT_EQ(qx_test::read_file(dir.path() / "svc_r2024-02-29_17-35-09.log"), "old line\n");
  EXPECT_EQ(messages_in((*sink)->current_path()), std::vector<std::string>{"new line"});
}

// Restarts continue the file being written; only the day and size rules rotate it.
TEST(FileSink, RestartsAppendUntilTheDayOrSizeRuleRotates) {
  TzGuard tz("UTC0");
  qx_test::TempDir dir;
  // Set to the real time below, because open compares this clock with modification times that the
  // file system takes from the system clock.
  FakeClock clock;
  *clock.t = system_clock::now();
  FileSinkOptions o;
  o.directory = dir.path();
  o.base_name = "svc";
  o.rotate_bytes = 1000;
  o.clock = clock.fn();
  std::vector<std::string> want;
  // The sink is destroyed at the end of each pass, which plays the part of a restart. Ten lines of
  // 59 bytes make 590, below the limit of 1000, so no pass may rotate.
  for (int i = 0; i < 10; ++i) {
    auto sink = FileSink::open(o, LogSpec::parse("info"));
    ASSERT_TRUE(sink.ok());
    log_msg(**sink, fmt::format("start {}", i));
    want.push_back(fmt::format("start {}", i));
    EXPECT_TRUE((*sink)->rotated_files().empty()) << "start " << i;
  }
  const auto current = dir.path() / "svc_rCURRENT.log";
  EXPECT_EQ(messages_in(current), want);

  // Past the size limit: the next start rotates the file first.
  qx_test::write_file(current, std::string(1000, 'x') + "\n");
  {
    auto sink = FileSink::open(o, LogSpec::parse("info"));
    ASSERT_TRUE(sink.ok());
    log_msg(**sink, "after size");
    // The file holds 1001 bytes, so open itself rotates it, before a line is logged.
    ASSERT_EQ((*sink)->rotated_files().size(), 1u);
    EXPECT_EQ(qx_test::read_file((*sink)->rotated_files()[0]), std::string(1000, 'x') + "\n");
    EXPECT_EQ(messages_in(current), std::vector<std::string>{"after size"});
  }
  // A start on a later day rotates yesterday's file.
  *clock.t += 24h;
  auto sink = FileSink::open(o, LogSpec::parse("info"));
  ASSERT_TRUE(sink.ok());
  log_msg(**sink, "next day");
  // One from the size rule and one from the day rule. Should both files have been last written in
  // the same second, the later name moves on, so the count still holds.
  EXPECT_EQ((*sink)->rotated_files().size(), 2u);
  EXPECT_EQ(messages_in(current), std::vector<std::string>{"next day"});
}

TEST(FileSink, ConcurrencyAsyncWriterKeepsEveryLineWhole) {
  qx_test::TempDir dir;
  FileSinkOptions o;
  o.directory = dir.path();
  o.base_name = "a";
  o.async = true;
  auto sink = FileSink::open(o, LogSpec::parse("info"));
  ASSERT_TRUE(sink.ok());
  // Longer than the 200 bytes a buffer starts with but under the 4096 limit, so grown buffers go
  // back to the pool and are reused for short lines; leftovers of a long line would show up in the
  // comparison.
  const std::string long_text(1000, 'z');  // wider than a pooled buffer
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) log_msg(**sink, fmt::format("{}-{}{}", t, i, i % 100 == 0 ? long_text : ""));
    });
  for (auto& th : threads) th.join();
  (*sink)->flush();
  // Read only after the joins and the flush, when no line is still queued. The total is far below
  // the default 16 MiB, so the size rule does not split it.
  std::vector<std::string> got = messages_in((*sink)->current_path());
  ASSERT_EQ(got.size(), 2000u);
  // Threads interleave freely, but the queue is first in, first out, so each thread's own lines
  // must appear in counting order. The first character names the thread, which works while there
  // are at most ten.
  std::vector<int> next(4, 0);
  for (const auto& m : got) {
    int t = m[0] - '0';
    int i = next[t]++;
    EXPECT_EQ(m, fmt::format("{}-{}{}", t, i, i % 100 == 0 ? long_text : ""));
  }
}

TEST(FileSink, FiltersBySpecification) {
  qx_test::TempDir dir;
  FileSinkOptions o;
  o.directory = dir.path();
  o.base_name = "f";
  auto sink = FileSink::open(o, LogSpec::parse(kDefaultLogSpec));
  ASSERT_TRUE(sink.ok());
  // Only the sink's answers are tested here. write() does not filter, so callers have to ask
  // enabled() first.
  EXPECT_TRUE((*sink)->enabled(Level::Debug, "pvk_common::config"));
  EXPECT_FALSE((*sink)->enabled(Level::Info, "http_client"));
  EXPECT_EQ((*sink)->max_level(), Level::Debug);
}

TEST(FileSink, UnusableDirectoryFails) {
  qx_test::TempDir dir;
  qx_test::write_file(dir.path() / "file", "x");
  FileSinkOptions o;
  // The parent is a regular file, so creating the directory fails whatever rights the test runs
  // with, and open must report that as an error result.
  o.directory = dir.path() / "file" / "sub";
  o.base_name = "f";
  EXPECT_FALSE(FileSink::open(o, LogSpec()).ok());
}

}  // namespace
}  // namespace pvk_common::log
