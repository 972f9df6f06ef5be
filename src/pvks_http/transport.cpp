/*
 * Holds the HTTP transport currently in use in a replaceable slot, and provides one that gets its
 * implementation from a module on demand. Checks and requests both pass through the same lazy
 * load: a success is kept for later calls, while a failure is turned into an error and the next
 * call tries again.
 */
#include "src/pvks_http/transport.h"

#include <fmt/format.h>

#include <mutex>

#include "libs/pvk_common/plugin.h"
#include "libs/sys/replaceable.h"

namespace libquendrix::pvks_http::http_client {

namespace {

sys::Replaceable<Transport>& slot() {
  static sys::Replaceable<Transport> s(nullptr);
  return s;
}

HttpError not_sent(const Request& request, std::string_view why) {
  return HttpError{false, fmt::format("error sending request for url ({}): {}", request.url, why)};
}

class ModuleTransport final : public Transport {
 public:
  explicit ModuleTransport(std::vector<std::string> candidates) : candidates_(std::move(candidates)) {}

  std::optional<std::string> check(const Request& request) override {
    auto transport = loaded();
    if (!transport) return std::nullopt;  // the request itself reports it
    return (*transport)->check(request);
  }

  HttpResult perform(const Request& request) override {
    // By the time this returns, the lock is released and a shared reference is held, so a slow
    // request does not block others here.
    auto transport = loaded();
    if (!transport) return not_sent(request, transport.error().message());
    return (*transport)->perform(request);
  }

 private:
  // Loads under the lock, so that simultaneous first requests load the module once. An error
  // leaves `transport_` empty.
  pvk_common::Result<std::shared_ptr<Transport>> loaded() {
    std::lock_guard lock(mu_);
    if (transport_) return transport_;
    auto transport = pvk_common::plugin::make<Transport>(candidates_, kTransportModuleEntry, "HTTP");
    if (!transport) return std::move(transport).error();
    transport_ = std::move(*transport);
    return transport_;
  }

  const std::vector<std::string> candidates_;
  std::mutex mu_;
  std::shared_ptr<Transport> transport_;
};

}  // namespace

void set_transport(std::shared_ptr<Transport> transport) { slot().replace(std::move(transport)); }

std::shared_ptr<Transport> transport() { return slot().get(); }

std::shared_ptr<Transport> make_module_transport(std::vector<std::string> candidates) {
  return std::make_shared<ModuleTransport>(std::move(candidates));
}

}  // namespace libquendrix::pvks_http::http_client
