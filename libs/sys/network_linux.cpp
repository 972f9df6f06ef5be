/*
 * Answers three questions about network interfaces, each from its own kernel source: getifaddrs
 * for raw link addresses, /proc/net/route for the default route, and /sys/class/net for one
 * address as text. The route lookup is split into a file read and a parser that works on text
 * alone. No result is kept between calls, and network_source hands every caller the same slot.
 */
#include "libs/sys/network.h"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/route.h>
#include <sys/socket.h>

#include <cerrno>
#include <sstream>

#include "libs/sys/file_bytes.h"

namespace sys {

using pvk_common::Error;
using pvk_common::Result;

Result<std::vector<LinkAddress>> LinuxNetwork::link_addresses() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return Error::from_errno(errno, "getifaddrs");
  std::vector<LinkAddress> out;
  for (ifaddrs* it = list; it; it = it->ifa_next) {
    // An interface has an entry for each address it holds, and ifa_addr may be null; the AF_PACKET
    // entries carry the hardware address.
    if (!it->ifa_addr || it->ifa_addr->sa_family != AF_PACKET) continue;
    const auto* ll = reinterpret_cast<const sockaddr_ll*>(it->ifa_addr);
    // sll_addr is declared with 8 bytes, so a reported length of 20 yields the first 8.
    size_t len = std::min<size_t>(ll->sll_halen, sizeof ll->sll_addr);
    out.push_back({it->ifa_name ? it->ifa_name : "", std::vector<uint8_t>(ll->sll_addr, ll->sll_addr + len)});
  }
  freeifaddrs(list);
  return out;
}

std::optional<std::string> default_route_from_table(std::string_view table) {
  std::istringstream in{std::string(table)};
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string iface, dest, gateway, flags_hex;
    if (!(fields >> iface >> dest >> gateway >> flags_hex)) continue;
    // The flags are hexadecimal: 0003 has the RTF_UP bit (1) set, while 0002 lacks it and its row
    // is passed over.
    unsigned long flags = std::strtoul(flags_hex.c_str(), nullptr, 16);
    if (dest == "00000000" && (flags & RTF_UP)) return iface;
  }
  return std::nullopt;
}

Result<std::string> LinuxNetwork::default_route_interface() {
  FileBytes table = read_file_bytes("/proc/net/route");
  if (table.open_failed()) return Error::from_errno(table.err, "/proc/net/route");
  auto iface = default_route_from_table(table.text);
  if (!iface) return Error("interface not found");
  return *iface;
}

Result<std::string> LinuxNetwork::hardware_address_text(const std::string& interface) {
  // The name becomes a path component: refuse anything that could leave the folder.
  if (interface.empty() || interface == "." || interface == ".." ||
      interface.find('/') != std::string::npos || interface.find('\0') != std::string::npos)
    return Error("invalid interface name");
  FileBytes address = read_file_bytes(("/sys/class/net/" + interface + "/address").c_str());
  if (address.open_failed()) return Error::from_errno(address.err, "no address for " + interface);
  // Without a newline, find gives npos and substr keeps the whole text.
  return address.text.substr(0, address.text.find('\n'));
}

Replaceable<NetworkSource>& network_source() {
  static Replaceable<NetworkSource> slot(std::make_shared<LinuxNetwork>());
  return slot;
}

}  // namespace sys
