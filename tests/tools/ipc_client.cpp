// A small blocking client of the service's "_service" channel, for the
// whole-program tests and the benchmark. The tests copy it into the bundle under
// the application's name so that the service admits it.
//
//   ipc_client SOCKET push IDENTITY.toml SETTINGS.toml
//       pushes the two records; prints the answer's variant name (and the error
//       text of SecurityConfigError); exit 0 only when the push was acknowledged
//   ipc_client SOCKET pull IDENTITY_OUT.toml SETTINGS_OUT.toml
//       pulls the records and writes them as TOML; exit 0 on success
//   ipc_client SOCKET push-loop IDENTITY1 SETTINGS1 [IDENTITY2 SETTINGS2 ...]
//       pushes the pairs in turn, over and over, on one connection; prints
//       "ack N" (N counts from 0 over the list) after each acknowledged push and
//       ends when the connection fails
//   ipc_client SOCKET send JSON
//       sends the text as one frame; prints the answer's JSON text, or "closed"
//       when the service ends the connection without one
//   ipc_client SOCKET send-and-drop JSON COUNT
//       COUNT times: connects, sends the text and resets the connection at once,
//       without reading, so that the service's answer meets a vanished peer
//   ipc_client SOCKET hold
//       pulls once, prints "held" and keeps the connection open until killed
//
// Exit status 1 with a message on standard error when the socket refuses the
// connection or a step fails; 2 for a wrong command line.
#include <signal.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "libs/pvk_common/config/config.h"
#include "src/ipc/data.h"
#include "tests/tools/blocking_client.h"

namespace {

using libquendrix::ipc::Data;
using qx_tools::Client;
using pvk_common::Error;
using pvk_common::Result;
using pvk_common::Status;

Result<std::string> read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error("cannot read " + path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

Status write_text(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) return Error("cannot write " + path);
  return pvk_common::ok();
}

Result<Data> push_message(const std::string& identity_path, const std::string& settings_path) {
  auto t1 = read_text(identity_path);
  if (!t1) return std::move(t1).error();
  auto t2 = read_text(settings_path);
  if (!t2) return std::move(t2).error();
  auto c1 = pvk_common::config::Config::from_toml(*t1);
  if (!c1) return Error(fmt::format("{}: {}", identity_path, c1.error()));
  auto c2 = pvk_common::config::Config2::from_toml(*t2);
  if (!c2) return Error(fmt::format("{}: {}", settings_path, c2.error()));
  return Data(Data::SyncConfig{std::make_pair(std::move(c1).value(), std::move(c2).value())});
}

// The answer to a push: its variant name, with the error text of SecurityConfigError.
Result<std::string> push_answer(Client& c) {
  auto text = c.next_text();
  if (!text) return std::move(text).error();
  if (!*text) return Error("connection closed without an answer");
  auto answer = libquendrix::ipc::data_from_frame(**text);
  if (!answer) return Error("answer is no message: " + **text);
  std::string name(answer->name());
  if (auto* err = std::get_if<Data::SecurityConfigError>(&answer->v)) name += ": " + err->value;
  return name;
}

int fail(const Error& e) {
  std::fprintf(stderr, "ipc_client: %s\n", fmt::format("{:#}", e).c_str());
  return 1;
}

int usage() {
  std::fprintf(stderr,
               "usage: ipc_client SOCKET push|pull IDENTITY SETTINGS\n"
               "       ipc_client SOCKET push-loop IDENTITY SETTINGS [IDENTITY SETTINGS ...]\n"
               "       ipc_client SOCKET send JSON\n"
               "       ipc_client SOCKET send-and-drop JSON COUNT\n"
               "       ipc_client SOCKET hold\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv, argv + argc);
  if (args.size() < 3) return usage();
  const std::string& cmd = args[2];
  Client c;

  if (cmd == "push" && args.size() == 5) {
    auto msg = push_message(args[3], args[4]);
    if (!msg) return fail(msg.error());
    if (auto st = c.open(args[1]); !st) return fail(st.error());
    if (auto st = c.send(*msg); !st) return fail(st.error());
    auto answer = push_answer(c);
    if (!answer) return fail(answer.error());
    std::printf("%s\n", answer->c_str());
    return *answer == "SyncConfig" ? 0 : 1;
  }

  if (cmd == "pull" && args.size() == 5) {
    if (auto st = c.open(args[1]); !st) return fail(st.error());
    if (auto st = c.send(Data(Data::SyncConfig{})); !st) return fail(st.error());
    auto text = c.next_text();
    if (!text) return fail(text.error());
    if (!*text) return fail(Error("connection closed without an answer"));
    auto answer = libquendrix::ipc::data_from_frame(**text);
    auto* sync = answer ? std::get_if<Data::SyncConfig>(&answer->v) : nullptr;
    if (!sync || !sync->value) return fail(Error("unexpected answer: " + **text));
    auto t1 = sync->value->first.to_toml();
    auto t2 = sync->value->second.to_toml();
    if (!t1) return fail(t1.error());
    if (!t2) return fail(t2.error());
    if (auto st = write_text(args[3], *t1); !st) return fail(st.error());
    if (auto st = write_text(args[4], *t2); !st) return fail(st.error());
    std::printf("SyncConfig\n");
    return 0;
  }

  if (cmd == "push-loop" && args.size() >= 5 && args.size() % 2 == 1) {
    std::vector<Data> pushes;
    for (size_t i = 3; i < args.size(); i += 2) {
      auto msg = push_message(args[i], args[i + 1]);
      if (!msg) return fail(msg.error());
      pushes.push_back(std::move(msg).value());
    }
    if (auto st = c.open(args[1]); !st) return fail(st.error());
    for (size_t n = 0;; n = (n + 1) % pushes.size()) {
      if (auto st = c.send(pushes[n]); !st) return fail(st.error());
      auto answer = push_answer(c);
      if (!answer) return fail(answer.error());
      if (*answer != "SyncConfig") return fail(Error("push refused: " + *answer));
      std::printf("ack %zu\n", n);
      std::fflush(stdout);
    }
  }

  if (cmd == "send" && args.size() == 4) {
    if (auto st = c.open(args[1]); !st) return fail(st.error());
    if (auto st = c.send_text(args[3]); !st) return fail(st.error());
    auto text = c.next_text();
    if (!text) return fail(text.error());
    std::printf("%s\n", *text ? (*text)->c_str() : "closed");
    return 0;
  }

  if (cmd == "send-and-drop" && args.size() == 5) {
    const int count = std::atoi(args[4].c_str());
    for (int i = 0; i < count; ++i) {
      if (auto st = c.open(args[1]); !st) return fail(st.error());
      if (auto st = c.send_text(args[3]); !st) return fail(st.error());
      c.reset();
    }
    return 0;
  }

  if (cmd == "hold" && args.size() == 3) {
    if (auto st = c.open(args[1]); !st) return fail(st.error());
    if (auto st = c.send(Data(Data::SyncConfig{})); !st) return fail(st.error());
    auto text = c.next_text();
    if (!text || !*text) return fail(Error("no answer"));
    std::printf("held\n");
    std::fflush(stdout);
    for (;;) ::pause();
  }

  return usage();
}
