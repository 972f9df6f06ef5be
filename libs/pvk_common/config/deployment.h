// Values fixed for the whole deployment: every installation, and every service
// that talks to it, uses the same ones.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace pvk_common::config {

// The deployment's own rendezvous server, used when nothing else names one (no port).
inline constexpr std::string_view kDefaultRendezvousHost = "rs.quendrix.net";

// The API server's port, and the default API server (the default rendezvous host).
inline constexpr int kApiPort = 21114;

// The product's public web domain; its subdomains count as public servers.
inline constexpr std::string_view kPublicWebDomain = "quendrix.net";

// The version API (an HTTPS POST to "/version/latest").
inline constexpr std::string_view kVersionApiHost = "api.quendrix.net";

// The HTTPS host that publishes releases, and its name in messages.
inline constexpr std::string_view kReleaseHost = "releases.quendrix.net";
inline constexpr std::string_view kReleaseServiceName = "Quendrix release server";

// The public STUN servers of the deployment, as ICE server URLs.
inline constexpr std::array<std::string_view, 4> kBuiltinStunServers = {
    "stun:stun1.quendrix.net:3478", "stun:stun2.quendrix.net:3478", "stun:stun3.quendrix.net:3478",
    "stun:stun4.quendrix.net:3478"};

// A public DNS resolver's IPv6 address: the local route towards it shows the
// source address the system would use for the Internet (no datagram is sent).
inline constexpr std::string_view kRouteProbeIpv6 = "2606:4700:4700::1111";

// The version of this build.
inline constexpr std::string_view kBuildVersion = "1.5.1";

// The AES-128 key of the machine fingerprint's encrypted blocks.
inline constexpr std::array<uint8_t, 16> kFingerprintKey = {0xe0, 0x2c, 0x51, 0xe7, 0x72, 0x69, 0x5d, 0xf2,
                                                            0xb1, 0x49, 0x56, 0x7a, 0x43, 0xcb, 0x53, 0x49};

}  // namespace pvk_common::config
