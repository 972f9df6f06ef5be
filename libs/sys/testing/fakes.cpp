/*
 * Answers from values held in each fake, after asking its FailPlan whether the call is to fail.
 * Asking also counts the call, so each method asks exactly once, before anything else: with
 * first(2) the first two calls fail and the third answers. The methods of FakeNetwork share one
 * plan and so one count, as do those of FakeSystemInfo.
 */
#include "libs/sys/testing/fakes.h"

namespace sys {

using pvk_common::Error;
using pvk_common::Result;

Result<std::string> FakeCurrentUser::effective_user_name() {
  if (plan_.fail_now()) return Error("user name unavailable");
  return name_;
}

Result<std::string> FakeHostName::read() {
  if (plan_.fail_now()) return Error("host name unavailable");
  return value_;
}

Result<std::string> FakeMachineId::read() {
  if (plan_.fail_now()) return Error("machine id unavailable");
  return value_;
}

Result<std::vector<LinkAddress>> FakeNetwork::link_addresses() {
  if (plan.fail_now()) return Error("interface list unavailable");
  return links;
}

Result<std::string> FakeNetwork::default_route_interface() {
  if (plan.fail_now()) return Error("route unavailable");
  // An unset route is an error even under a plan that never fails.
  if (!route_interface) return Error("interface not found");
  return *route_interface;
}

Result<std::string> FakeNetwork::hardware_address_text(const std::string& interface) {
  if (plan.fail_now()) return Error("hardware address unavailable");
  // Looked up with find, as operator[] would add an empty text for an unknown interface instead of
  // failing.
  auto it = hardware_texts.find(interface);
  if (it == hardware_texts.end()) return Error("no address for " + interface);
  return it->second;
}

Result<std::vector<Processor>> FakeSystemInfo::processors() {
  if (plan.fail_now()) return Error("processor list unavailable");
  return cpus;
}

Result<int32_t> FakeSystemInfo::physical_cores() {
  if (plan.fail_now()) return Error("physical core count unavailable");
  return physical;
}

Result<uint64_t> FakeSystemInfo::memory_total() {
  if (plan.fail_now()) return Error("memory size unavailable");
  return memory;
}

Result<std::string> FakeSystemInfo::os_product_version() {
  if (plan.fail_now()) return Error("product version unavailable");
  return os_version;
}

}  // namespace sys
