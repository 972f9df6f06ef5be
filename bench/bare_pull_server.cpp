// The bare operation beneath the service's answer to a pull, in the service's
// shape, for the service benchmark: binds and listens on a Unix stream socket
// and serves any number of connections from one polling thread. Every whole
// frame received is answered by a second thread, which reads the identity and
// settings files whole, parses both as TOML (toml++, as the service does) and
// writes the two tables as JSON into the answer's text; the polling thread is
// woken through an eventfd and writes the answer as one frame. The polling
// thread never touches the disk, as the service's IPC thread does not.
//
// Usage: bare_pull_server SOCKET IDENTITY_FILE SETTINGS_FILE
//
// A connection has one request with the worker at a time; frames it sends
// meanwhile wait in its buffer. A missing or unparsable file gives an empty
// table (the answer is still made and sent).
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <toml++/toml.h>

#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace {

std::string g_identity, g_settings;

// The whole file, or the empty text when it cannot be read.
std::string read_whole(const std::string& path) {
  std::string out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(size_t(st.st_size));
  char buf[65536];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
  ::close(fd);
  return out;
}

toml::table parse_file(const std::string& path) {
  try {
    return toml::parse(read_whole(path));
  } catch (const toml::parse_error&) {
    return {};
  }
}

// The answer to a pull: both files read and parsed now, written out as JSON.
std::string pull_answer() {
  const toml::table identity = parse_file(g_identity);
  const toml::table settings = parse_file(g_settings);
  std::ostringstream out;
  out << "{\"identity\":" << toml::json_formatter(identity, toml::format_flags::none)
      << ",\"settings\":" << toml::json_formatter(settings, toml::format_flags::none) << "}";
  return std::move(out).str();
}

bool write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w <= 0) return false;
    p += w;
    n -= size_t(w);
  }
  return true;
}

// The shortest header for a payload of `n` bytes (n < 2^30): the two low bits
// give the header's length less one, the rest the payload length, little-endian.
size_t encode_header(size_t n, unsigned char (&out)[4]) {
  const size_t h = n < (1u << 6) ? 1 : n < (1u << 14) ? 2 : n < (1u << 22) ? 3 : 4;
  const uint32_t v = uint32_t(n << 2) | uint32_t(h - 1);
  for (size_t i = 0; i < h; ++i) out[i] = (unsigned char)(v >> (8 * i));
  return h;
}

// Writes `payload` as one frame: header and payload in one call where the
// socket takes them at once.
bool write_frame(int fd, const std::string& payload) {
  unsigned char header[4];
  const size_t h = encode_header(payload.size(), header);
  iovec iov[2] = {{header, h}, {const_cast<char*>(payload.data()), payload.size()}};
  const ssize_t w = ::writev(fd, iov, 2);
  if (w < 0) return false;
  if (size_t(w) < h) return write_all(fd, reinterpret_cast<const char*>(header) + w, h - size_t(w)) &&
                            write_all(fd, payload.data(), payload.size());
  return write_all(fd, payload.data() + (size_t(w) - h), payload.size() - (size_t(w) - h));
}

// Length of the whole frame at the start of `p` (header and payload), or 0
// while it has not all arrived.
size_t whole_frame(const unsigned char* p, size_t n) {
  if (n == 0) return 0;
  const size_t h = size_t(p[0] & 3) + 1;
  if (n < h) return 0;
  size_t v = 0;
  for (size_t i = 0; i < h; ++i) v |= size_t(p[i]) << (8 * i);
  v >>= 2;
  return n < h + v ? 0 : h + v;
}

// The worker thread and the requests handed to it, by connection number.
struct Worker {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<uint64_t> requests;
  std::vector<std::pair<uint64_t, std::string>> answers;
  int done_fd = -1;  // eventfd signalled when answers are ready

  void run() {
    for (;;) {
      uint64_t id;
      {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return !requests.empty(); });
        id = requests.front();
        requests.pop_front();
      }
      std::string answer = pull_answer();
      {
        std::lock_guard lock(mu);
        answers.emplace_back(id, std::move(answer));
      }
      const uint64_t one = 1;
      if (::write(done_fd, &one, sizeof one) != sizeof one) std::abort();
    }
  }
};

struct Connection {
  int fd = -1;
  std::vector<unsigned char> buf;  // bytes received and not yet answered
  bool busy = false;               // a request is with the worker
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 || std::strlen(argv[1]) >= sizeof(sockaddr_un::sun_path)) return 2;
  g_identity = argv[2];
  g_settings = argv[3];
  static Worker worker;
  worker.done_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (worker.done_fd < 0) return 1;
  std::thread([] { worker.run(); }).detach();

  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, argv[1]);
  const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return 1;
  ::unlink(argv[1]);
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s, 1024) != 0) return 1;

  std::unordered_map<uint64_t, Connection> conns;
  uint64_t next_id = 0;
  // Hands the connection's next whole frame, if any, to the worker.
  auto hand_over = [&](uint64_t id, Connection& c) {
    if (c.busy) return;
    const size_t whole = whole_frame(c.buf.data(), c.buf.size());
    if (whole == 0) return;
    c.buf.erase(c.buf.begin(), c.buf.begin() + ptrdiff_t(whole));
    c.busy = true;
    std::lock_guard lock(worker.mu);
    worker.requests.push_back(id);
    worker.cv.notify_one();
  };
  auto drop = [&](uint64_t id) {
    ::close(conns[id].fd);
    conns.erase(id);
  };

  std::vector<pollfd> fds;
  std::vector<uint64_t> ids;  // the connection of each entry of fds after the first two
  for (;;) {
    fds.assign({{s, POLLIN, 0}, {worker.done_fd, POLLIN, 0}});
    ids.clear();
    for (auto& [id, c] : conns) {
      fds.push_back({c.fd, POLLIN, 0});
      ids.push_back(id);
    }
    if (::poll(fds.data(), fds.size(), -1) < 0) continue;
    for (size_t i = 0; i < ids.size(); ++i) {
      if (!fds[i + 2].revents) continue;
      Connection& c = conns[ids[i]];
      unsigned char buf[65536];
      const ssize_t n = ::read(c.fd, buf, sizeof buf);
      if (n <= 0) {
        drop(ids[i]);
        continue;
      }
      c.buf.insert(c.buf.end(), buf, buf + n);
      hand_over(ids[i], c);
    }
    if (fds[1].revents & POLLIN) {
      uint64_t count;
      if (::read(worker.done_fd, &count, sizeof count) != sizeof count) std::abort();
      std::vector<std::pair<uint64_t, std::string>> answers;
      {
        std::lock_guard lock(worker.mu);
        answers.swap(worker.answers);
      }
      for (auto& [id, text] : answers) {
        auto it = conns.find(id);
        if (it == conns.end()) continue;  // gone meanwhile
        Connection& c = it->second;
        c.busy = false;
        if (!write_frame(c.fd, text)) {
          drop(id);
          continue;
        }
        hand_over(id, c);
      }
    }
    if (fds[0].revents & POLLIN) {
      const int fd = ::accept4(s, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) conns[next_id++].fd = fd;
    }
  }
}
