/*
 * Downloads an update file and puts it at its target path only once its size and SHA-256 match the
 * expected ones. A file already at the target is reused if it passes the same checks, and
 * otherwise removed or refused. The body is streamed through callbacks into a temporary file
 * beside the target, under a speed floor and time limits, then verified through the same
 * descriptor and renamed into place. A callback can only stop the transfer, so the reason is left
 * in a variable that the main path reads after the request.
 */
#include "src/updater/download.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/core.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <optional>

#include "libs/pvk_common/base/utf8.h"
#include "libs/pvk_common/config/password_security.h"
#include "libs/pvk_common/log/log.h"
#include "src/pvks_http/http_client.h"

namespace libquendrix::updater {

namespace fs = std::filesystem;
using pvk_common::Error;
using pvk_common::Status;

namespace {

constexpr const char* kTarget = "libquendrix::updater::download";
constexpr size_t kChunk = 8192;

std::string shown(const fs::path& p) { return pvk_common::utf8_lossy(p.native()); }

Error errno_error(std::string_view context) { return Error::from_errno(errno, context); }

// `expected` holds the normalised text, `actual` is filled once the whole file has been hashed,
// and `error` is set only for Io.
struct Comparison {
  enum class Kind { Match, Malformed, Io, Mismatch } kind = Kind::Match;
  std::string expected;
  std::string actual;
  std::optional<Error> error;
};

// Trims ASCII white space at both ends and lower-cases A to Z without regard to the locale: "
// AB12\n" becomes "ab12", comparable with the hex made below.
std::string normalise(std::string_view expected) {
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!expected.empty() && is_space(expected.front())) expected.remove_prefix(1);
  while (!expected.empty() && is_space(expected.back())) expected.remove_suffix(1);
  std::string out(expected);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

// Hashes the file from its start wherever the offset stands, and rewinds it afterwards. A
// malformed digest is reported before the descriptor is touched.
Comparison compare_file_sha256(int fd, std::string_view expected_text) {
  Comparison c;
  c.expected = normalise(expected_text);
  // A SHA-256 digest is 32 bytes, hence exactly 64 hex digits.
  if (c.expected.size() != 64 || c.expected.find_first_not_of("0123456789abcdef") != std::string::npos) {
    c.kind = Comparison::Kind::Malformed;
    return c;
  }
  auto io = [&](Error e) {
    c.kind = Comparison::Kind::Io;
    c.error = std::move(e);
    return c;
  };
  if (::lseek(fd, 0, SEEK_SET) < 0) return io(errno_error("seek"));
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  char buf[kChunk];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Taken at once, since the calls that follow may overwrite errno.
      Error e = errno_error("read");
      EVP_MD_CTX_free(ctx);
      if (::lseek(fd, 0, SEEK_SET) < 0) return io(errno_error("seek"));
      return io(std::move(e));
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx, buf, size_t(n));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, digest, &len);
  EVP_MD_CTX_free(ctx);
  static constexpr char kHex[] = "0123456789abcdef";
  for (unsigned i = 0; i < len; ++i) {
    // High half first: the byte 0xA7 becomes "a7".
    c.actual.push_back(kHex[digest[i] >> 4]);
    c.actual.push_back(kHex[digest[i] & 15]);
  }
  if (::lseek(fd, 0, SEEK_SET) < 0) return io(errno_error("seek"));
  c.kind = c.actual == c.expected ? Comparison::Kind::Match : Comparison::Kind::Mismatch;
  return c;
}

// Writes all of `data`, retrying interrupted writes.
Status write_all(int fd, const char* data, size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, data, n);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return errno_error("write");
    // Taken as a failure, because retrying a write that accepts nothing could loop forever.
    if (w == 0) return Error("the update file write made no progress");
    // A write may accept fewer bytes than offered; the rest goes round again.
    data += w;
    n -= size_t(w);
  }
  return pvk_common::ok();
}

// The speed floor over a sliding window: samples of the running total, at most
// about a hundred per window, and the average since the newest sample that is
// at least one window old.
class SlidingFloor {
 public:
  using Clock = std::chrono::steady_clock;
  // A window of 60 s gives a step of 0.6 s between samples. The minimum of 1 ms keeps the step
  // from becoming zero for windows under 100 ms.
  explicit SlidingFloor(download::SpeedFloor floor, Clock::time_point start)
      : floor_(floor), step_(std::max<Clock::duration>(floor.window / 100, std::chrono::milliseconds(1))) {
    // This first sample means the deque is never empty: check() drops from the front only while
    // more than one is left.
    samples_.push_back({start, 0});
  }
  // The error once the last window carried too little; nothing while it is fine.
  std::optional<Error> check(uint64_t total, Clock::time_point now) {
    if (now - samples_.back().at >= step_) samples_.push_back({now, total});
    while (samples_.size() > 1 && samples_[1].at <= now - floor_.window) samples_.pop_front();
    // With a 60 s window, samples at 0, 30 and 70 s and the time at 95 s, the cutoff is 35 s: the
    // sample at 0 is dropped, the one at 30 becomes the base, and the average covers 65 s.
    const Sample& base = samples_.front();
    const auto span = now - base.at;
    // Until a full window has passed since the start there is no verdict, so a slow beginning is
    // tolerated.
    if (span < floor_.window) return std::nullopt;
    const double seconds = std::chrono::duration<double>(span).count();
    const uint64_t bytes = total - base.total;
    if (double(bytes) >= double(floor_.bytes_per_second) * seconds) return std::nullopt;
    return Error(fmt::format("Update download too slow: {} bytes in the last {:.0f} s, under the floor of {} bytes/s",
                             bytes, seconds, floor_.bytes_per_second));
  }

 private:
  struct Sample {
    Clock::time_point at;
    uint64_t total;
  };
  download::SpeedFloor floor_;
  Clock::duration step_;
  std::deque<Sample> samples_;
};

// The whole request may take one window plus the time the signed size needs at
// the floor's speed: this also bounds a server that trickles its headers, which
// the body's floor never sees.
uint64_t total_limit_ms(const download::SpeedFloor& floor, uint64_t size) {
  constexpr double kMost = 30.0 * 24 * 3600 * 1000;  // the request time limit's range
  // A window of 60,000 ms and 100,000,000 bytes at 10,000 bytes/s give 60,000 + 10,000,000 =
  // 10,060,000 ms. The minimum of 1 avoids dividing by a floor of zero.
  const double ms = double(floor.window.count()) + double(size) * 1000.0 / double(std::max<uint64_t>(floor.bytes_per_second, 1));
  // Capped while still a double, so a huge size cannot overflow the conversion to an integer.
  return uint64_t(std::min(ms, kMost));
}

}  // namespace

// Reads through the descriptor and uses the path just for messages, so the file checked is the one
// the caller opened, whatever the path names by now.
Status verify_file_sha256(int fd, const fs::path& path, std::string_view expected) {
  Comparison c = compare_file_sha256(fd, expected);
  switch (c.kind) {
    case Comparison::Kind::Match: return pvk_common::ok();
    case Comparison::Kind::Malformed: return Error(fmt::format("Expected update file SHA256 is malformed for {}", shown(path)));
    case Comparison::Kind::Io: return std::move(*c.error);
    case Comparison::Kind::Mismatch:
      return Error(fmt::format("SHA256 mismatch for {}: expected {}, got {}", shown(path), c.expected, c.actual));
  }
  return pvk_common::ok();
}

namespace download {

sys::Replaceable<DownloadEnv>& download_env() {
  static sys::Replaceable<DownloadEnv> slot(std::make_shared<DownloadEnv>());
  return slot;
}

// Judges the path by lstat, so a symlink is removed itself and its destination left alone. A
// missing path counts as success; directories and other special files are refused.
Status remove_cache_file(const fs::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return pvk_common::ok();
    return errno_error(shown(path));
  }
  if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode))
    return Error(fmt::format("Refusing to remove update cache path that is not a file: {}", shown(path)));
  if (::unlink(path.c_str()) != 0) return errno_error(shown(path));
  return pvk_common::ok();
}

// A failure is only logged, because the caller is already returning the error that matters.
void remove_temporary_file(const fs::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    QX_WARN(kTarget, "Failed to remove update file {}: {}", shown(path), std::strerror(errno));
}

// Success means the target holds a file with the expected size and digest. After a failure the old
// target may be gone already, since an unusable one is removed before the download starts.
Status download_verified_file(std::string_view url, const fs::path& target, uint64_t expected_size,
                              std::string_view expected_sha256) {
  // 1. What is at the target already, the link itself when it is one.
  struct stat st;
  if (::lstat(target.c_str(), &st) != 0) {
    if (errno != ENOENT) return errno_error(shown(target));
  } else if (S_ISREG(st.st_mode) && uint64_t(st.st_size) == expected_size) {
    // O_NOFOLLOW makes the open fail if a symlink has taken the place of the file since the lstat.
    const int fd = ::open(target.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    // A file that cannot be opened is treated like one with a wrong digest: it is removed and
    // downloaded again.
    Status checked = fd < 0 ? Status(errno_error(shown(target))) : verify_file_sha256(fd, target, expected_sha256);
    if (fd >= 0) ::close(fd);
    if (checked) return checked;
    QX_WARN(kTarget, "Removing cached update file with invalid SHA256: {}", checked.error().message());
    if (auto rm = remove_cache_file(target); !rm) return rm;
  } else if (S_ISREG(st.st_mode)) {
    QX_WARN(kTarget, "Removing cached update file with size mismatch for {}: expected {}, got {}", shown(target),
            expected_size, uint64_t(st.st_size));
    if (auto rm = remove_cache_file(target); !rm) return rm;
  } else if (S_ISLNK(st.st_mode)) {
    QX_WARN(kTarget, "Removing cached update symlink: {}", shown(target));
    if (auto rm = remove_cache_file(target); !rm) return rm;
  } else {
    return Error(fmt::format("Refusing to use update cache path that is not a regular file: {}", shown(target)));
  }

  // 2-7. The download, streamed into the temporary file once the answer is good.
  auto client = pvks_http::http_client::create_strict_http_client(url);
  if (!client) return std::move(client).error();
  if (!target.has_parent_path()) return Error(fmt::format("Update file has no parent directory: {}", shown(target)));
  if (!target.has_filename()) return Error(fmt::format("Update file has no file name: {}", shown(target)));
  // One byte more than expected is let through, so an oversized body is noticed: for 100 bytes up
  // to 101 are written, and a total of 101 fails the size check. The largest value is kept as it
  // is, since adding one would wrap to zero.
  uint64_t remaining = expected_size == UINT64_MAX ? UINT64_MAX : expected_size + 1;
  uint64_t total = 0;
  int fd = -1;
  fs::path temporary;
  std::optional<Error> failure;
  auto create = [&]() -> bool {
    // Another random name is tried only when the name is taken; any other error ends the attempt
    // at once.
    for (int tries = 0; tries < 16; ++tries) {
      uint64_t random = 0;
      randombytes_buf(&random, sizeof random);
      // In the target's own directory, so the final rename stays within one file system and
      // replaces the name in one step.
      temporary = target.parent_path() /
                  fmt::format(".{}.{}.{}.download", target.filename().string(), ::getpid(), random);
      // O_EXCL refuses an existing file or link, and read access is needed because the digest is
      // computed through this same descriptor.
      fd = ::open(temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd >= 0) return true;
      if (errno != EEXIST) {
        failure = errno_error(shown(temporary));
        return false;
      }
    }
    failure = Error("Failed to create temporary update file");
    return false;
  };
  const auto env = download_env().get();
  std::optional<SlidingFloor> floor;
  pvks_http::http_client::BodySink sink;
  // Starts the floor's clock when the answer arrives, not at the request. A status outside 200 to
  // 299 stops here with no file made and no failure set; the status check after the request
  // reports it.
  sink.start = [&](long status) {
    floor.emplace(env->speed_floor, SlidingFloor::Clock::now());
    return status >= 200 && status <= 299 && create();
  };
  sink.data = [&](const char* data, size_t n) {
    // Runs when data arrives, so a connection that has gone quiet is left to the stall limit given
    // to the client.
    if (auto slow = floor->check(total + n, SlidingFloor::Clock::now())) {
      failure = std::move(*slow);
      return false;
    }
    const size_t take = size_t(std::min<uint64_t>(n, remaining));
    if (auto st = write_all(fd, data, take); !st) {
      failure = std::move(st).error();
      return false;
    }
    remaining -= take;
    total += take;
    return remaining > 0;  // one byte past the expected size is enough to know
  };
  // No total limit of its own: a disk image takes its time; a stalled or
  // trickling one is cut off.
  auto r = client->with_timeouts(30'000, total_limit_ms(env->speed_floor, expected_size), env->stall_seconds)
               .get_streamed(url, sink);
  // The way out for failures after the request: it closes the descriptor if open and removes the
  // temporary file if one was named.
  auto cleanup = [&](Error e) -> Status {
    if (fd >= 0) ::close(fd);
    if (!temporary.empty()) remove_temporary_file(temporary);
    return e;
  };
  // Looked at first, because a transfer stopped by a callback may also come back as a client
  // error, which would hide the real reason.
  if (failure) return cleanup(std::move(*failure));
  // An error is passed over when the sink itself stopped the transfer at the surplus byte, so that
  // the size check below can report the mismatch.
  if (auto* e = std::get_if<pvks_http::http_client::HttpError>(&r); e && !(fd >= 0 && remaining == 0))
    return cleanup(Error(e->message));
  if (auto* resp = std::get_if<pvks_http::http_client::Response>(&r); resp && (resp->status < 200 || resp->status > 299))
    return cleanup(Error(fmt::format("Failed to download the new version file: {}", resp->status_text())));
  if (fd < 0 && !create()) return cleanup(std::move(*failure));  // an empty body: the file is still made
  // 8-10. Size, digest, then into place.
  if (total != expected_size)
    return cleanup(Error(fmt::format("Update artifact size mismatch for {}: expected {}, got {}", shown(temporary),
                                     expected_size, total)));
  if (auto st = verify_file_sha256(fd, temporary, expected_sha256); !st) return cleanup(std::move(st).error());
  ::close(fd);
  // Marks the descriptor as closed, so that cleanup after a failed removal or rename does not
  // close the number again.
  fd = -1;
  // The rename could replace a file by itself; this step also refuses a target that has meanwhile
  // become something other than a file or link.
  if (auto rm = remove_cache_file(target); !rm) return cleanup(std::move(rm).error());
  if (::rename(temporary.c_str(), target.c_str()) != 0) return cleanup(errno_error(shown(target)));
  return pvk_common::ok();
}

}  // namespace download
}  // namespace libquendrix::updater
