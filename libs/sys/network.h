// Network facts: link-level addresses of the interfaces in the system's list
// order, the interface of the default route, and an interface's hardware address
// as the system shows it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "libs/pvk_common/base/error.h"
#include "libs/sys/replaceable.h"

namespace sys {

struct LinkAddress {
  std::string interface;
  std::vector<uint8_t> address;  // as long as the link layer says (6 bytes for Ethernet)
};

class NetworkSource {
 public:
  virtual ~NetworkSource() = default;
  virtual pvk_common::Result<std::vector<LinkAddress>> link_addresses() = 0;
  // Fails with "interface not found" when there is no default route.
  virtual pvk_common::Result<std::string> default_route_interface() = 0;
  // "aa:bb:cc:dd:ee:ff" in the case the system prints it.
  virtual pvk_common::Result<std::string> hardware_address_text(const std::string& interface) = 0;
};

// getifaddrs (AF_PACKET entries), /proc/net/route and /sys/class/net.
class LinuxNetwork : public NetworkSource {
 public:
  pvk_common::Result<std::vector<LinkAddress>> link_addresses() override;
  pvk_common::Result<std::string> default_route_interface() override;
  pvk_common::Result<std::string> hardware_address_text(const std::string& interface) override;
};

// The interface of the default route in the text of /proc/net/route.
std::optional<std::string> default_route_from_table(std::string_view table);

Replaceable<NetworkSource>& network_source();

}  // namespace sys
