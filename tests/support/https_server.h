// An HTTP(S) server for tests (Boost.Beast, OpenSSL): fixed answers per method
// and path, a count of the requests each got, the last request's body, and
// answers that hang or close early. Runs on a thread of its own; one request per
// connection.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qx_test {

class HttpsServer {
 public:
  struct Reply {
    // Trickle: the head, then the body one byte at a time, `trickle_ms` apart.
    enum class Mode { Answer, Hang, CloseEarly, StallMidBody, Trickle };
    int status = 200;
    std::string body;
    std::string reason;  // empty: the standard phrase
    Mode mode = Mode::Answer;
    std::string location = "";  // sent as the Location header when not empty
    int trickle_ms = 100;
  };

  // TLS with the certificate and key files when given, plain HTTP otherwise.
  explicit HttpsServer(const std::string& cert = "", const std::string& key = "");
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  uint16_t port() const;
  // The answer to `method` on `path` (without the query); anything else gets 404.
  void set(const std::string& method, const std::string& path, Reply reply);
  int count(const std::string& method, const std::string& path) const;
  std::string last_body(const std::string& method, const std::string& path) const;
  // Every body `method` on `path` received, in order.
  std::vector<std::string> bodies(const std::string& method, const std::string& path) const;
  std::string last_header(const std::string& method, const std::string& path, const std::string& name) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace qx_test
