// A blocking client of a local IPC socket: frames over plain read and write
// calls, messages as Data JSON. Used by the test client and the service benchmark.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "libs/pvk_common/framed_io.h"
#include "src/ipc/message/data.h"

namespace qx_tools {

using pvk_common::Error;
using pvk_common::Result;
using pvk_common::Status;

// A connected local socket read and written with plain blocking calls.
struct FdTransport {
  int fd = -1;
  Result<size_t> read_some(std::span<uint8_t> buf) {
    for (;;) {
      ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n >= 0) return size_t(n);
      if (errno != EINTR) return Error::from_errno(errno);
    }
  }
  Result<size_t> write_some(std::span<const uint8_t> buf) {
    for (;;) {
      ssize_t n = ::write(fd, buf.data(), buf.size());
      if (n >= 0) return size_t(n);
      if (errno != EINTR) return Error::from_errno(errno);
    }
  }
  Status flush() { return pvk_common::ok(); }
};

// A one-byte message with room for one descriptor (SCM_RIGHTS): the set-up
// that sending and receiving a descriptor share. It points into itself, so it
// is used where it was made.
struct DescriptorMessage {
  char byte = 'c';
  iovec iov{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  DescriptorMessage() {
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
  }
  DescriptorMessage(const DescriptorMessage&) = delete;
  DescriptorMessage& operator=(const DescriptorMessage&) = delete;
};

// Sends the descriptor `fd` over the connected local socket `via` (SCM_RIGHTS,
// with one byte).
inline Status send_descriptor(int via, int fd) {
  DescriptorMessage m;
  cmsghdr* cm = CMSG_FIRSTHDR(&m.msg);
  cm->cmsg_level = SOL_SOCKET;
  cm->cmsg_type = SCM_RIGHTS;
  cm->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(cm), &fd, sizeof fd);
  if (::sendmsg(via, &m.msg, 0) != 1) return Error::from_errno(errno);
  return pvk_common::ok();
}

// Receives one descriptor sent by send_descriptor (close-on-exec).
inline Result<int> receive_descriptor(int via) {
  DescriptorMessage m;
  if (::recvmsg(via, &m.msg, MSG_CMSG_CLOEXEC) != 1) return Error("no descriptor received");
  cmsghdr* cm = CMSG_FIRSTHDR(&m.msg);
  if (!cm || cm->cmsg_level != SOL_SOCKET || cm->cmsg_type != SCM_RIGHTS) return Error("no descriptor received");
  int fd = -1;
  std::memcpy(&fd, CMSG_DATA(cm), sizeof fd);
  return fd;
}

class Client {
 public:
  Client() = default;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client() { close(); }

  // Connects to the socket at `path`. With `at_once`, as the service's own
  // clients connect: a full listen queue (EAGAIN) fails at once instead of
  // waiting for room.
  Status open(const std::string& path, bool at_once = false) {
    close();
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) return Error("socket path too long");
    std::memcpy(addr.sun_path, path.data(), path.size());
    t_.fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (at_once ? SOCK_NONBLOCK : 0), 0);
    if (t_.fd < 0) return Error::from_errno(errno);
    if (::connect(t_.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      Error e = Error::from_errno(errno);
      close();
      return e;
    }
    if (at_once) ::fcntl(t_.fd, F_SETFL, ::fcntl(t_.fd, F_GETFL) & ~O_NONBLOCK);
    // A service that never answers must not hold a caller forever.
    timeval tv{30, 0};
    ::setsockopt(t_.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return pvk_common::ok();
  }
  void close() {
    if (t_.fd >= 0) ::close(t_.fd);
    t_.fd = -1;
    reader_ = pvk_common::bytes_codec::FrameReader();
    writer_ = pvk_common::bytes_codec::FrameWriter();
  }

  int fd() const { return t_.fd; }

  // Closes with a reset instead of an orderly end (SO_LINGER with time 0).
  void reset() {
    if (t_.fd >= 0) {
      linger l{1, 0};
      ::setsockopt(t_.fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    close();
  }

  Status send_text(std::string_view text) {
    return pvk_common::bytes_codec::write_frame(
        t_, writer_, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  }
  Status send(const libquendrix::ipc::Data& message) {
    std::string text;
    if (auto st = message.write_json(text); !st) return st;
    return send_text(text);
  }
  // The next frame's text; nullopt when the peer closed the connection.
  Result<std::optional<std::string>> next_text() {
    auto frame = pvk_common::bytes_codec::read_frame(t_, reader_);
    if (!frame) return std::move(frame).error();
    if (!*frame) return std::optional<std::string>();
    return std::optional<std::string>((*frame)->to_string());
  }

 private:
  FdTransport t_;
  pvk_common::bytes_codec::FrameReader reader_;
  pvk_common::bytes_codec::FrameWriter writer_;
};

}  // namespace qx_tools
