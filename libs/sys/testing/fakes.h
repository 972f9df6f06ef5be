// Test doubles of the system sources in libs/sys: each answers with values the
// test sets and fails as its FailPlan says. For test targets only: production code
// reads the real sources, and the build keeps it that way (QX_TESTING is defined
// for test targets alone).
#pragma once

#ifndef QX_TESTING
#error "libs/sys/testing is for test targets only"
#endif

#include <atomic>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "libs/sys/current_user.h"
#include "libs/sys/hostname.h"
#include "libs/sys/machine_id.h"
#include "libs/sys/network.h"
#include "libs/sys/system_info.h"
#include "libs/sys/trust_roots.h"

namespace sys {

// When a test double fails: never, on its first k calls, or always.
class FailPlan {
 public:
  static FailPlan never() { return FailPlan(0); }
  static FailPlan first(int k) { return FailPlan(k); }
  static FailPlan always() { return FailPlan(-1); }
  FailPlan(const FailPlan& o) : k_(o.k_), calls_(o.calls_.load()) {}
  FailPlan& operator=(const FailPlan& o) {
    k_ = o.k_;
    calls_ = o.calls_.load();
    return *this;
  }

  // Counts a call; true when this call is to fail.
  bool fail_now() {
    int n = calls_.fetch_add(1);
    return k_ < 0 || n < k_;
  }
  int calls() const { return calls_.load(); }

 private:
  explicit FailPlan(int k) : k_(k) {}
  int k_;
  std::atomic<int> calls_{0};
};

class FakeCurrentUser : public CurrentUserSource {
 public:
  FakeCurrentUser(std::string name, FailPlan plan = FailPlan::never()) : name_(std::move(name)), plan_(plan) {}
  pvk_common::Result<std::string> effective_user_name() override;

 private:
  std::string name_;
  FailPlan plan_;
};

class FakeHostName : public HostNameSource {
 public:
  FakeHostName(std::string value, FailPlan plan = FailPlan::never()) : value_(std::move(value)), plan_(plan) {}
  pvk_common::Result<std::string> read() override;
  int calls() const { return plan_.calls(); }

 private:
  std::string value_;
  FailPlan plan_;
};

class FakeMachineId : public MachineIdSource {
 public:
  FakeMachineId(std::string value, FailPlan plan = FailPlan::never()) : value_(std::move(value)), plan_(plan) {}
  pvk_common::Result<std::string> read() override;
  int calls() const { return plan_.calls(); }

 private:
  std::string value_;
  FailPlan plan_;
};

class FakeNetwork : public NetworkSource {
 public:
  std::vector<LinkAddress> links;
  std::optional<std::string> route_interface;         // none: no default route
  std::map<std::string, std::string> hardware_texts;  // interface -> text
  FailPlan plan = FailPlan::never();                  // applies to every call

  pvk_common::Result<std::vector<LinkAddress>> link_addresses() override;
  pvk_common::Result<std::string> default_route_interface() override;
  pvk_common::Result<std::string> hardware_address_text(const std::string& interface) override;
};

class FakeSystemInfo : public SystemInfoSource {
 public:
  std::vector<Processor> cpus;
  int32_t physical = 1;
  uint64_t memory = 0;
  std::string os_version = "14.4.1";
  FailPlan plan = FailPlan::never();  // applies to every call

  pvk_common::Result<std::vector<Processor>> processors() override;
  pvk_common::Result<int32_t> physical_cores() override;
  pvk_common::Result<uint64_t> memory_total() override;
  pvk_common::Result<std::string> os_product_version() override;
};

// Trust stores the test sets: the system's roots (seen by the TLS with its own
// verification) and the platform TLS's store, each on its own.
class FakeTrustRoots : public TrustRootSource {
 public:
  RootCertificates system;
  RootCertificates platform;

  RootCertificates system_roots() override { return system; }
  RootCertificates platform_roots() override { return platform; }
};

}  // namespace sys
