// ICE: the libnice agent and its callbacks, the local addresses it may use
// and the servers it is given.
#include "libs/pvk_common/webrtc/native/stack_core.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "libs/pvk_common/base/blocking.h"
#include "libs/pvk_common/log/log.h"

namespace pvk_common::webrtc::native::internal {

// ---- ICE ----

namespace {

// The user data of these callbacks is the connection's id packed into the pointer, not an address,
// so it cannot dangle. The shared_ptr from find keeps the connection alive until the handler
// returns.
void on_new_candidate(NiceAgent*, NiceCandidate* candidate, gpointer data) {
  if (auto pc = find(GPOINTER_TO_UINT(data))) pc->g_on_candidate(candidate);
}

void on_gathering_done(NiceAgent*, guint, gpointer data) {
  if (auto pc = find(GPOINTER_TO_UINT(data))) pc->g_on_gathering_done();
}

void on_component_state(NiceAgent*, guint, guint, guint state, gpointer data) {
  if (auto pc = find(GPOINTER_TO_UINT(data))) pc->g_on_component_state(state);
}

void on_datagram(NiceAgent*, guint, guint, guint len, gchar* buf, gpointer data) {
  if (auto pc = find(GPOINTER_TO_UINT(data))) pc->g_on_datagram(reinterpret_cast<const uint8_t*>(buf), len);
}

}  // namespace

void PcCore::g_on_candidate(NiceCandidate* candidate) {
  // Only component 1 over UDP is announced, in line with the single component and the disabled
  // ICE-TCP in make_agent.
  if (!candidate || candidate->component_id != 1 || candidate->transport != NICE_CANDIDATE_TRANSPORT_UDP) return;
  // Under the relay policy, host and reflexive candidates are withheld from the application, so
  // local addresses do not reach the peer this way.
  if (policy == IceTransportPolicy::Relay && candidate->type != NICE_CANDIDATE_TYPE_RELAYED) return;
  gchar* text = nice_agent_generate_local_candidate_sdp(wire->agent, candidate);
  if (!text) return;
  IceCandidate c;
  c.attribute = std::string(strip_candidate_prefix(text));
  g_free(text);
  {
    // The lock covers only the copy of local_mid and is released before the event is posted.
    std::lock_guard lock(mu);
    c.sdp_mid = local_mid;
  }
  c.sdp_mline_index = 0;
  post_event(candidate_event(std::move(c)));
}

void PcCore::g_on_gathering_done() {
  // The exchange lets one gathering run report its end once; a repeated signal finds the flag
  // false and is dropped. The empty candidate marks the end.
  if (!std::exchange(g_gathering, false)) return;
  post_event(candidate_event(std::nullopt));
}

void PcCore::g_set_udp_buffers() {
  GSocket* socket = nice_agent_get_selected_socket(wire->agent, wire->stream, 1);
  // Without a socket for the selected pair there is nothing to tune, and the connection goes on
  // with the system's buffer sizes.
  if (!socket) return;
  const int fd = g_socket_get_fd(socket);
  for (auto [force, plain] : {std::pair{SO_RCVBUFFORCE, SO_RCVBUF}, std::pair{SO_SNDBUFFORCE, SO_SNDBUF}}) {
    // Above the system's limit only with the privilege to force it.
    if (setsockopt(fd, SOL_SOCKET, force, &kUdpBuffer, sizeof kUdpBuffer) != 0)
      setsockopt(fd, SOL_SOCKET, plain, &kUdpBuffer, sizeof kUdpBuffer);
  }
  g_object_unref(socket);
}

void PcCore::g_on_component_state(guint state) {
  // State changes that arrive after the stop are ignored, so they neither report a state nor start
  // DTLS.
  if (g_stopped) return;
  switch (state) {
    case NICE_COMPONENT_STATE_CONNECTING: report(PeerConnectionState::Connecting); break;
    case NICE_COMPONENT_STATE_CONNECTED:
    // Both states can come in turn. The buffers are set each time, as the selected socket may have
    // changed, but the flag lets DTLS be started from here only once: CONNECTED then READY sets
    // the buffers twice and calls g_maybe_start_dtls once.
    case NICE_COMPONENT_STATE_READY:
      g_set_udp_buffers();
      if (!g_ice_connected) {
        g_ice_connected = true;
        report(PeerConnectionState::Connecting);
        g_maybe_start_dtls();
      }
      break;
    case NICE_COMPONENT_STATE_FAILED: fail("ICE failed"); break;
    default: break;
  }
}

// Adds every local address that passes the filter to the agent; libnice then
// gathers on those addresses only. False when none passed.
bool add_local_addresses(NiceAgent* agent, const std::function<bool(const asio::ip::address&)>& filter) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  std::vector<asio::ip::address> seen;
  for (ifaddrs* it = list; it; it = it->ifa_next) {
    // An interface may have no address at all, and one that is down is of no use for gathering.
    if (!it->ifa_addr || !(it->ifa_flags & IFF_UP)) continue;
    asio::ip::address address;
    if (it->ifa_addr->sa_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
      // address_v4 takes the number in host byte order, while the socket address holds it in
      // network order.
      address = asio::ip::address_v4(ntohl(sin->sin_addr.s_addr));
    } else if (it->ifa_addr->sa_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(it->ifa_addr);
      asio::ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), &sin6->sin6_addr, bytes.size());
      // The scope id is part of the address, so the same link-local address on two interfaces
      // counts as two.
      address = asio::ip::address_v6(bytes, sin6->sin6_scope_id);
    } else {
      continue;
    }
    // Duplicates are skipped before the filter is asked. Only accepted addresses enter the list,
    // which is why a non-empty list means success.
    if (std::find(seen.begin(), seen.end(), address) != seen.end() || !filter(address)) continue;
    seen.push_back(address);
    NiceAddress nice;
    nice_address_init(&nice);
    nice_address_set_from_sockaddr(&nice, it->ifa_addr);
    nice_agent_add_local_address(agent, &nice);
  }
  freeifaddrs(list);
  return !seen.empty();
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

namespace {

// An ICE server URL: scheme, host (resolved to an address), port, transport.
struct ServerUrl {
  std::string scheme;
  std::string address;
  uint16_t port = 0;
  std::string transport = "udp";
};

// Splits a URL and resolves its host: "turn:host:3479?transport=tcp" gives scheme turn, port 3479
// and transport tcp. Anything unusable, an unresolvable name included, gives nothing, and
// make_agent goes on to the next URL.
std::optional<ServerUrl> parse_server_url(std::string_view url) {
  const size_t colon = url.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  ServerUrl out;
  out.scheme = lower(url.substr(0, colon));
  std::string_view rest = url.substr(colon + 1);
  if (rest.starts_with("//")) rest.remove_prefix(2);
  // The query is cut off before the port is sought, so that it cannot end up in the port's text.
  const size_t query = rest.find('?');
  if (query != std::string_view::npos) {
    const std::string q = lower(rest.substr(query + 1));
    if (q.find("transport=tcp") != std::string::npos) out.transport = "tcp";
    rest = rest.substr(0, query);
  }
  std::string host;
  std::string port_text;
  // An IPv6 literal has colons of its own, so the brackets bound the host and only a colon right
  // after them starts a port.
  if (rest.starts_with("[")) {
    const size_t close = rest.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = std::string(rest.substr(1, close - 1));
    if (close + 1 < rest.size() && rest[close + 1] == ':') port_text = std::string(rest.substr(close + 2));
  } else {
    const size_t c = rest.rfind(':');
    host = std::string(rest.substr(0, c));
    if (c != std::string_view::npos) port_text = std::string(rest.substr(c + 1));
  }
  // The default port depends on TLS and also holds when the URL ends in a bare colon.
  int port = out.scheme == "turns" ? 5349 : 3478;
  if (!port_text.empty()) {
    // atoi gives 0 for text that does not begin with a number, so the range check refuses it too.
    // The check must precede the cast to 16 bits, where 65536 would wrap to 0.
    port = std::atoi(port_text.c_str());
    if (port <= 0 || port > 65535) return std::nullopt;
  }
  out.port = uint16_t(port);
  // libnice takes addresses: host names are resolved here, which may wait on
  // the network.
  assert_blocking_allowed("ICE server name resolution");
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // One socket type keeps the resolver from listing each address several times. Only the first
  // address is used, also for TCP and TLS servers, as the port is kept apart.
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  if (host.empty() || getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) return std::nullopt;
  char text[INET6_ADDRSTRLEN] = "";
  const void* raw = found->ai_family == AF_INET
                        ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr)
                        : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(found->ai_addr)->sin6_addr);
  // raw points into the resolver's list, so the text is made before the list is freed.
  inet_ntop(found->ai_family, raw, text, sizeof text);
  freeaddrinfo(found);
  out.address = text;
  return out;
}

}  // namespace

// The agent and its one stream.
Status make_agent(PcCore& pc, const Configuration& configuration) {
  // On an error return, what was made so far stays in the wire, and release_wire frees the agent
  // if there is one.
  Wire* w = pc.wire;
  // Consent is tracked by the connection itself (kConsentLimitUs): libnice's
  // own check gives up after 10 s, which a peer starved of CPU for a moment
  // misses. The agent still answers the peer's consent checks.
  w->agent = nice_agent_new_full(pc.loop->context(), NICE_COMPATIBILITY_RFC5245, NiceAgentOption(0));
  if (!w->agent) return Error("ICE agent could not be made");
  // libnice's retransmission limit counts every request of a check, the first
  // one included.
  const guint requests = pc.options.max_binding_requests.value_or(kDefaultMaxBindingRequests);
  // A configured 0 is raised to 1, so that each check sends at least its first request.
  g_object_set(w->agent, "stun-max-retransmissions", std::max(requests, 1u), "ice-tcp", FALSE, "upnp", FALSE,
               "force-relay", configuration.ice_transport_policy == IceTransportPolicy::Relay, nullptr);
  w->stream = nice_agent_add_stream(w->agent, 1);
  // Stream ids start at 1; libnice returns 0 for failure.
  if (!w->stream) return Error("ICE stream could not be made");
  bool have_stun = false;
  for (const IceServer& server : configuration.ice_servers) {
    for (const std::string& url : server.urls) {
      auto parsed = parse_server_url(url);
      if (!parsed) {
        QX_DEBUG(kTarget, "Unusable ICE server URL {}", url);
        continue;
      }
      if (parsed->scheme == "stun") {
        // libnice takes one STUN server.
        if (std::exchange(have_stun, true)) continue;
        g_object_set(w->agent, "stun-server", parsed->address.c_str(), "stun-server-port", guint(parsed->port),
                     nullptr);
      } else if (parsed->scheme == "turn" || parsed->scheme == "turns") {
        // The scheme outranks the transport parameter: turns means TLS whatever the query says,
        // and only plain turn chooses between TCP and UDP.
        const NiceRelayType type = parsed->scheme == "turns"   ? NICE_RELAY_TYPE_TURN_TLS
                                   : parsed->transport == "tcp" ? NICE_RELAY_TYPE_TURN_TCP
                                                                : NICE_RELAY_TYPE_TURN_UDP;
        // A refused relay is logged and skipped, since the other servers and the local addresses
        // may still connect.
        if (!nice_agent_set_relay_info(w->agent, w->stream, 1, parsed->address.c_str(), parsed->port,
                                       server.username.c_str(), server.credential.c_str(), type))
          QX_DEBUG(kTarget, "libnice refused the TURN server {}", url);
      } else {
        QX_DEBUG(kTarget, "Unsupported ICE server URL {}", url);
      }
    }
  }
  gchar* ufrag = nullptr;
  gchar* pwd = nullptr;
  if (!nice_agent_get_local_credentials(w->agent, w->stream, &ufrag, &pwd)) return Error("ICE credentials missing");
  pc.ice_ufrag = ufrag;
  pc.ice_pwd = pwd;
  g_free(ufrag);
  g_free(pwd);
  const gpointer data = GUINT_TO_POINTER(pc.id);
  // Datagrams are delivered on the loop's own context, that is on the GLib thread, where the
  // registry behind find may be used. Gathering is not started in this function, so the handlers
  // are connected before the first candidate can be reported.
  nice_agent_attach_recv(w->agent, w->stream, 1, pc.loop->context(), &on_datagram, data);
  g_signal_connect(w->agent, "new-candidate-full", G_CALLBACK(&on_new_candidate), data);
  g_signal_connect(w->agent, "candidate-gathering-done", G_CALLBACK(&on_gathering_done), data);
  g_signal_connect(w->agent, "component-state-changed", G_CALLBACK(&on_component_state), data);
  return ok();
}

}  // namespace pvk_common::webrtc::native::internal
