// The endpoint of an IPC channel on the file system: its socket directory,
// created or repaired without following symbolic links, the socket itself and
// the pid file beside it.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>

#include "libs/pvk_common/base/error.h"
#include "libs/sys/unique_fd.h"

namespace libquendrix::ipc {

// True for "_service" and every postfix beginning with "_uinput_".
bool is_protected_postfix(std::string_view postfix);

// A listening local socket (non-blocking, close-on-exec); closed with the object.
class Listener {
 public:
  Listener() = default;
  explicit Listener(int fd) : fd_(fd) {}
  int fd() const { return fd_.get(); }
  int release() { return fd_.release(); }

 private:
  sys::UniqueFd fd_;
};

// Prepares the channel's directory, detects a live server, removes a stale
// socket, binds and listens, sets the socket's mode and writes the pid file.
boost::asio::awaitable<pvk_common::Result<Listener>> prepare_socket(std::string postfix);

namespace fs {

// What a probe of the channel's socket found: a server that answered as a live
// one must; a socket that took the connection (or could not be reached for a
// reason other than "nothing listens") but gave no such answer; or nothing
// listening (the connection was refused or the entry is gone).
enum class Probe { Answered, Listening, Nothing };
boost::asio::awaitable<Probe> probe_server(std::string postfix);

// Whether a server answers on the channel (connect, and on "_service" a
// configuration pull that must be answered), each step within 1000 ms.
boost::asio::awaitable<bool> is_server_alive(std::string postfix);

// Removes the entry `name` of the open directory `dir_fd` without following a
// symbolic link; a missing entry is success. `dir_path` serves the messages only.
pvk_common::Status remove_entry_at(int dir_fd, std::string_view dir_path, std::string_view name);

// Removes a channel's socket entry through its directory, never following a
// symbolic link; a missing entry or directory is success.
pvk_common::Status remove_socket_file(const std::string& socket_path);

}  // namespace fs

}  // namespace libquendrix::ipc
