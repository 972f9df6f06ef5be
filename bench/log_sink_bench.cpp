// The file logger's per-record cost against the bare operation beneath it, same
// run: FileSink::write (format the line, check rotation, one write(2)) beside a
// write(2) of an already formatted line of the same length. Both files are cut
// back every 16 MiB. Read the results as a ratio of times per record.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "libs/pvk_common/log/file_sink.h"

namespace {

using namespace pvk_common::log;

std::filesystem::path bench_dir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "qxlogbench-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) std::abort();
  return tmpl;
}

const Record kRecord{Level::Info, "libquendrix::ipc", "src/ipc/endpoint/server.cpp", 123,
                     "Accepted connection from peer uid=501 pid=4242 postfix=_service"};

void BM_BareWrite(benchmark::State& state) {
  auto dir = bench_dir();
  int fd = ::open((dir / "bare.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  fmt::memory_buffer line;
  format_line(line, std::chrono::system_clock::now(), kRecord);
  uint64_t size = 0;
  for (auto _ : state) {
    if (::write(fd, line.data(), line.size()) < 0) std::abort();
    size += line.size();
    if (size >= (16u << 20)) {
      if (::ftruncate(fd, 0) != 0) std::abort();
      size = 0;
    }
  }
  ::close(fd);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_BareWrite);

void BM_FileSinkWrite(benchmark::State& state) {
  auto dir = bench_dir();
  {
    FileSinkOptions o;
    o.directory = dir;
    o.base_name = "bench";
    o.keep_rotated = 1;
    o.async = state.range(0) != 0;
    auto sink = FileSink::open(o, LogSpec::parse(kDefaultLogSpec));
    if (!sink.ok()) std::abort();
    for (auto _ : state) (*sink)->write(kRecord);
    (*sink)->flush();
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_FileSinkWrite)->Arg(0)->ArgName("async");
BENCHMARK(BM_FileSinkWrite)->Arg(1)->ArgName("async");

// A record below the filter's level is dropped before it is formatted.
void BM_FilteredCheck(benchmark::State& state) {
  LogSpec spec = LogSpec::parse(kDefaultLogSpec);
  for (auto _ : state) benchmark::DoNotOptimize(spec.enabled(Level::Info, "http_client_util::pool"));
}
BENCHMARK(BM_FilteredCheck);

}  // namespace
