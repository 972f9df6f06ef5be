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
//   ipc_client SOCKET hold [COUNT]
//       pulls once, prints "held" and keeps the connection open until killed;
//       with COUNT, opens COUNT connections in turn, pulls once on each, prints
//       "held N" after the Nth and keeps them all open; at the first that fails
//       it prints "failed N: ERROR" and keeps the others open
//   ipc_client SOCKET fork-pull [START_FILE]
//       connects, forks, and the child pulls on the inherited connection while
//       the parent keeps it too; prints "SyncConfig" when answered; exit 0 then.
//       With START_FILE, first prints "ready" and waits until that file exists,
//       and prints "connected" once its connection is made (queued)
//   ipc_client SOCKET hand-over PATH MILLISECONDS
//       connects, pulls once, then sends the connection's descriptor over the
//       local socket at PATH (SCM_RIGHTS, with one byte) and keeps its own copy
//       for MILLISECONDS; exit 0 once the descriptor was sent
//   ipc_client SOCKET pull-loop
//       pulls on a fresh connection each time, one after another, until killed
//       or a pull fails
//   ipc_client SOCKET idle MILLISECONDS
//       does nothing for MILLISECONDS and exits 0 (a stand-in that holds whatever
//       descriptors it inherited)
//   ipc_client SOCKET latency COUNT
//       pulls COUNT times on one connection and COUNT times on fresh ones;
//       prints "held|fresh p50 p99 max" in microseconds for each kind
//   ipc_client SOCKET connects COUNT
//       COUNT times: connects as the service's own clients do (a full listen
//       queue fails at once, EAGAIN) and pulls once; prints "failed F of COUNT",
//       then the first failure's error if any; exit 0 when every pull was answered
//
// Exit status 1 with a message on standard error when the socket refuses the
// connection or a step fails; 2 for a wrong command line.
#include <signal.h>
#include <sys/wait.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "libs/pvk_common/config/config.h"
#include "src/ipc/message/data.h"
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

// Sends a pull and returns the two records of the answer.
Result<std::pair<pvk_common::config::Config, pvk_common::config::Config2>> pull_answer(Client& c) {
  if (auto st = c.send(Data(Data::SyncConfig{})); !st) return std::move(st).error();
  auto text = c.next_text();
  if (!text) return std::move(text).error();
  if (!*text) return Error("connection closed without an answer");
  auto answer = libquendrix::ipc::data_from_frame(**text);
  auto* sync = answer ? std::get_if<Data::SyncConfig>(&answer->v) : nullptr;
  if (!sync || !sync->value) return Error("unexpected answer: " + **text);
  return std::move(*sync->value);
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
               "       ipc_client SOCKET hold [COUNT]\n"
               "       ipc_client SOCKET fork-pull [START_FILE]\n"
               "       ipc_client SOCKET hand-over PATH MILLISECONDS\n"
               "       ipc_client SOCKET pull-loop\n"
               "       ipc_client SOCKET idle MILLISECONDS\n"
               "       ipc_client SOCKET latency COUNT\n"
               "       ipc_client SOCKET connects COUNT\n");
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
    auto records = pull_answer(c);
    if (!records) return fail(records.error());
    auto t1 = records->first.to_toml();
    auto t2 = records->second.to_toml();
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

  if (cmd == "hold" && (args.size() == 3 || args.size() == 4)) {
    const int count = args.size() == 4 ? std::atoi(args[3].c_str()) : 1;
    if (count <= 0) return usage();
    std::vector<std::unique_ptr<Client>> held;
    for (int i = 1; i <= count; ++i) {
      auto& one = held.emplace_back(std::make_unique<Client>());
      Status st = one->open(args[1]);
      if (st) {
        auto answer = pull_answer(*one);
        if (!answer) st = std::move(answer).error();
      }
      if (!st && count == 1) return fail(st.error());
      if (!st) {
        // The service ran out of descriptors: keep what is held.
        std::printf("failed %d: %s\n", i, st.error().message().c_str());
        std::fflush(stdout);
        break;
      }
      if (count == 1) {
        std::printf("held\n");
      } else {
        std::printf("held %d\n", i);
      }
      std::fflush(stdout);
    }
    for (;;) ::pause();
  }

  if (cmd == "fork-pull" && (args.size() == 3 || args.size() == 4)) {
    if (args.size() == 4) {
      std::printf("ready\n");
      std::fflush(stdout);
      while (::access(args[3].c_str(), F_OK) != 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (auto st = c.open(args[1]); !st) return fail(st.error());
    if (args.size() == 4) {
      std::printf("connected\n");
      std::fflush(stdout);
    }
    pid_t child = ::fork();
    if (child < 0) return fail(Error::from_errno(errno));
    if (child == 0) {
      auto answer = pull_answer(c);
      if (!answer) _exit(fail(answer.error()));
      std::printf("SyncConfig\n");
      std::fflush(stdout);
      _exit(0);
    }
    int st = 0;
    if (::waitpid(child, &st, 0) != child) return fail(Error::from_errno(errno));
    return WIFEXITED(st) ? WEXITSTATUS(st) : 1;
  }

  if (cmd == "hand-over" && args.size() == 5) {
    if (auto st = c.open(args[1]); !st) return fail(st.error());
    if (auto answer = pull_answer(c); !answer) return fail(answer.error());
    Client to;
    if (auto st = to.open(args[3]); !st) return fail(st.error());
    if (auto st = qx_tools::send_descriptor(to.fd(), c.fd()); !st) return fail(st.error());
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(args[4].c_str())));
    return 0;
  }

  if (cmd == "pull-loop" && args.size() == 3) {
    for (;;) {
      Client one;
      if (auto st = one.open(args[1]); !st) return fail(st.error());
      if (auto answer = pull_answer(one); !answer) return fail(answer.error());
    }
  }

  if (cmd == "idle" && args.size() == 4) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(args[3].c_str())));
    return 0;
  }

  if (cmd == "latency" && args.size() == 4) {
    const int count = std::atoi(args[3].c_str());
    if (count <= 0) return usage();
    auto report = [](const char* kind, std::vector<double>& us) {
      std::sort(us.begin(), us.end());
      auto at = [&](double q) { return us[std::min(us.size() - 1, size_t(q * double(us.size())))]; };
      std::printf("%s %.0f %.0f %.0f\n", kind, at(0.5), at(0.99), us.back());
    };
    using clock = std::chrono::steady_clock;
    std::vector<double> held, fresh;
    if (auto st = c.open(args[1]); !st) return fail(st.error());
    for (int i = 0; i < count; ++i) {
      auto t0 = clock::now();
      if (auto answer = pull_answer(c); !answer) return fail(answer.error());
      held.push_back(std::chrono::duration<double, std::micro>(clock::now() - t0).count());
    }
    for (int i = 0; i < count; ++i) {
      Client one;
      auto t0 = clock::now();
      if (auto st = one.open(args[1]); !st) return fail(st.error());
      if (auto answer = pull_answer(one); !answer) return fail(answer.error());
      fresh.push_back(std::chrono::duration<double, std::micro>(clock::now() - t0).count());
    }
    report("held", held);
    report("fresh", fresh);
    return 0;
  }

  if (cmd == "connects" && args.size() == 4) {
    const int count = std::atoi(args[3].c_str());
    if (count <= 0) return usage();
    int failed = 0;
    std::string first;
    for (int i = 0; i < count; ++i) {
      Client one;
      Status st = one.open(args[1], /*at_once=*/true);
      if (st) {
        if (auto answer = pull_answer(one); !answer) st = std::move(answer).error();
      }
      if (!st && failed++ == 0) first = st.error().message();
    }
    std::printf("failed %d of %d\n%s", failed, count, first.empty() ? "" : (first + "\n").c_str());
    return failed == 0 ? 0 : 1;
  }

  return usage();
}
