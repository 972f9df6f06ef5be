// The SCTP association over DTLS: its socket and window, its notifications,
// the messages in and out, the stream resets, the tick and the transport's end.
#include "libs/pvk_common/webrtc/native/stack_core.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <sys/socket.h>

#include <fmt/core.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "libs/pvk_common/log/log.h"

namespace pvk_common::webrtc::native::internal {

// ---- SCTP ----

namespace {

// usrsctp's word that the socket has something to read or room to write. It
// comes from inside usrsctp (a packet, a timer), where nothing may call back
// into it: the work is posted.
void on_sctp_upcall(struct socket*, void* ulp, int) {
  if (auto pc = find(uint32_t(reinterpret_cast<uintptr_t>(ulp)))) pc->request_socket_event();
}

template <class T>
int sctp_option(struct socket* sock, int level, int name, const T& value) {
  return usrsctp_setsockopt(sock, level, name, &value, socklen_t(sizeof value));
}

// Sets the initial congestion window of associations made while it is in
// force, in packets (0: RFC 4960's).
class InitialWindow {
 public:
  explicit InitialWindow(bool large) : large_(large) {
    if (large_) usrsctp_sysctl_set_sctp_initial_cwnd(uint32_t(kSctpBuffer) / (kSctpMtu - 12) + 1);
  }
  ~InitialWindow() {
    if (large_) usrsctp_sysctl_set_sctp_initial_cwnd(3);
  }

 private:
  bool large_;
};

}  // namespace

void Loop::start_sctp() {
  usrsctp_init_nothreads(0, &conn_output, nullptr);
  // DTLS guards every packet's integrity: usrsctp checks no incoming checksum
  // and leaves the outgoing one to conn_output (peers check it).
  usrsctp_enable_crc32c_offload();
  usrsctp_sysctl_set_sctp_ecn_enable(0);
  usrsctp_sysctl_set_sctp_asconf_enable(0);
  usrsctp_sysctl_set_sctp_auth_enable(0);
  usrsctp_sysctl_set_sctp_pr_enable(1);
  usrsctp_sysctl_set_sctp_reconfig_enable(1);
  // The default of 512 chunks stalls a window of a few megabytes.
  usrsctp_sysctl_set_sctp_max_chunks_on_queue(10240);
  usrsctp_sysctl_set_sctp_sendspace(kSctpBuffer);
  usrsctp_sysctl_set_sctp_recvspace(kSctpBuffer);
  usrsctp_sysctl_set_sctp_nr_outgoing_streams_default(kSctpStreams);
  // A SACK for every fourth packet rather than every second: fewer packets
  // back, each of which costs a DTLS record and a datagram.
  usrsctp_sysctl_set_sctp_sack_freq_default(4);
}

void PcCore::g_start_sctp() {
  void* addr = reinterpret_cast<void*>(uintptr_t(id));
  usrsctp_register_address(addr);
  wire->address_registered = true;
  // No receive callback: usrsctp would take every message off the socket as it
  // arrives, whether its reader keeps up or not. We read (g_drain) only while
  // the channels have room, so an unread socket closes the peer's window.
  struct socket* sock = usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, nullptr, nullptr, 0, nullptr);
  if (!sock) return fail("SCTP socket could not be made");
  wire->sock = sock;
  usrsctp_set_non_blocking(sock, 1);
  usrsctp_set_upcall(sock, &on_sctp_upcall, addr);
  linger lg{1, 0};
  sctp_option(sock, SOL_SOCKET, SO_LINGER, lg);
  sctp_option(sock, SOL_SOCKET, SO_RCVBUF, kSctpBuffer);
  sctp_option(sock, SOL_SOCKET, SO_SNDBUF, kSctpBuffer);
  sctp_assoc_value reset{};
  reset.assoc_id = SCTP_FUTURE_ASSOC;
  reset.assoc_value = SCTP_ENABLE_RESET_STREAM_REQ;
  sctp_option(sock, IPPROTO_SCTP, SCTP_ENABLE_STREAM_RESET, reset);
  const int on = 1;
  sctp_option(sock, IPPROTO_SCTP, SCTP_NODELAY, on);
  sctp_option(sock, IPPROTO_SCTP, SCTP_RECVRCVINFO, on);
  for (uint16_t type : {SCTP_ASSOC_CHANGE, SCTP_STREAM_RESET_EVENT, SCTP_SENDER_DRY_EVENT, SCTP_PARTIAL_DELIVERY_EVENT}) {
    sctp_event event{};
    event.se_assoc_id = SCTP_ALL_ASSOC;
    event.se_type = type;
    event.se_on = 1;
    sctp_option(sock, IPPROTO_SCTP, SCTP_EVENT, event);
  }
  // Messages are handed over once whole (g_drain still reads them in pieces
  // of our maximum): usrsctp's partial delivery, once begun, holds up every
  // later message when the peer abandons the one being delivered.
  const uint32_t whole = uint32_t(kSctpBuffer);
  sctp_option(sock, IPPROTO_SCTP, SCTP_PARTIAL_DELIVERY_POINT, whole);
  sctp_initmsg init{};
  init.sinit_num_ostreams = kSctpStreams;
  init.sinit_max_instreams = kSctpStreams;
  sctp_option(sock, IPPROTO_SCTP, SCTP_INITMSG, init);
  if (!congestion_control) {
    sctp_assoc_value burst{};
    burst.assoc_id = SCTP_FUTURE_ASSOC;
    burst.assoc_value = 0;
    sctp_option(sock, IPPROTO_SCTP, SCTP_MAX_BURST, burst);
  }
  sockaddr_conn local{};
  local.sconn_family = AF_CONN;
  local.sconn_port = htons(kSctpPort);
  local.sconn_addr = addr;
  if (usrsctp_bind(sock, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
    return fail("SCTP socket could not be bound");
  sockaddr_conn peer = local;
  peer.sconn_port = htons(g_remote_port);
  {
    InitialWindow window(!congestion_control);
    const int r = usrsctp_connect(sock, reinterpret_cast<sockaddr*>(&peer), sizeof peer);
    if (r != 0 && errno != EINPROGRESS) return fail(fmt::format("SCTP connect failed: {}", std::strerror(errno)));
  }
  // The path to the peer (usrsctp takes these per address, and refuses an
  // address of no family): a fixed MTU, and heartbeats every few seconds.
  sctp_paddrparams params{};
  params.spp_assoc_id = 0;
  std::memcpy(&params.spp_address, &peer, sizeof peer);
  params.spp_flags = SPP_PMTUD_DISABLE | SPP_HB_ENABLE;
  params.spp_pathmtu = kSctpMtu;
  params.spp_hbinterval = kHeartbeatMs;
  if (sctp_option(sock, IPPROTO_SCTP, SCTP_PEER_ADDR_PARAMS, params) != 0)
    return fail(fmt::format("SCTP path parameters refused: {}", std::strerror(errno)));
}

std::optional<uint32_t> PcCore::g_cwnd() {
  if (!wire->sock || !g_assoc_up) return std::nullopt;
  sctp_status status{};
  socklen_t len = sizeof status;
  if (usrsctp_getsockopt(wire->sock, IPPROTO_SCTP, SCTP_STATUS, &status, &len) != 0) return std::nullopt;
  return status.sstat_primary.spinfo_cwnd;
}

// Without congestion control: a window shrunk by a loss reaction goes back to
// where the association started (choosing the module again sets its initial
// window). Runs after every batch of packets and every run of the timers, the
// only places where usrsctp reacts to a loss.
void PcCore::g_restore_window() {
  if (congestion_control || !g_cwnd_target) return;
  auto cwnd = g_cwnd();
  if (!cwnd || *cwnd >= g_cwnd_target) return;
  g_reset_window();
}

void PcCore::g_reset_window() {
  InitialWindow window(true);
  sctp_assoc_value cc{};
  cc.assoc_id = 0;
  cc.assoc_value = SCTP_CC_RFC2581;
  sctp_option(wire->sock, IPPROTO_SCTP, kSctpPluggableCc, cc);
}

void PcCore::g_notification(const uint8_t* data, size_t n) {
  if (n < sizeof(sctp_notification::sn_header)) return;
  const auto* note = reinterpret_cast<const sctp_notification*>(data);
  switch (note->sn_header.sn_type) {
    case SCTP_ASSOC_CHANGE: {
      if (n < sizeof(sctp_assoc_change)) return;
      switch (note->sn_assoc_change.sac_state) {
        case SCTP_COMM_UP: g_association_up(); break;
        case SCTP_COMM_LOST:
        case SCTP_CANT_STR_ASSOC:
          // The peer stopped answering (or aborted): the connection failed.
          g_assoc_up = false;
          fail(fmt::format("SCTP association lost (state {})", note->sn_assoc_change.sac_state));
          break;
        case SCTP_SHUTDOWN_COMP:
          g_assoc_up = false;
          end_channels();
          break;
        default: break;
      }
      break;
    }
    case SCTP_STREAM_RESET_EVENT: {
      const auto& ev = note->sn_strreset_event;
      if (n < sizeof(sctp_stream_reset_event) || ev.strreset_length > n) return;
      const size_t count = (ev.strreset_length - sizeof(sctp_stream_reset_event)) / sizeof(uint16_t);
      std::vector<uint16_t> list(count);
      std::memcpy(list.data(), data + sizeof(sctp_stream_reset_event), count * sizeof(uint16_t));
      g_stream_reset(list.data(), list.size(), ev.strreset_flags);
      break;
    }
    case SCTP_PARTIAL_DELIVERY_EVENT: {
      // The peer abandoned a message we had begun to take (a partially
      // reliable channel): its pieces go, the stream's next message starts afresh.
      if (n < sizeof(sctp_pdapi_event)) return;
      const auto& ev = note->sn_pdapi_event;
      if (ev.pdapi_indication == SCTP_PARTIAL_DELIVERY_ABORTED) g_assembly.erase(uint16_t(ev.pdapi_stream));
      break;
    }
    case SCTP_SENDER_DRY_EVENT: request_flush(); break;
    default: break;
  }
}

void PcCore::g_association_up() {
  if (g_stopped || g_assoc_up) return;
  g_assoc_up = true;
  // Stream ids: even for the DTLS client, odd for the server (RFC 8832).
  g_next_sid = g_dtls_client ? 0 : 1;
  // The window a reset gives (the path's MTU is set after the association's
  // first window was sized), and so the one every loss reaction returns to.
  if (!congestion_control) {
    g_reset_window();
    if (auto cwnd = g_cwnd()) g_cwnd_target = *cwnd;
  }
  g_open_local_channels();
}

// Announces every local channel that has no stream yet.
void PcCore::g_open_local_channels() {
  g_unannounced = false;
  if (!g_assoc_up || g_stopped) return;
  std::vector<std::shared_ptr<ChannelCore>> all;
  {
    std::lock_guard lock(mu);
    all = channels;
  }
  for (auto& ch : all) {
    if (!ch->local || ch->sid >= 0) continue;
    {
      std::lock_guard lock(ch->mu);
      if (ch->ended) continue;
    }
    while (g_next_sid < kSctpStreams && g_by_sid.count(uint16_t(g_next_sid))) g_next_sid += 2;
    if (g_next_sid >= kSctpStreams) {
      QX_DEBUG(kTarget, "WebRTC data channel left without a stream: all are in use");
      continue;
    }
    ch->sid = g_next_sid;
    g_next_sid += 2;
    g_by_sid[uint16_t(ch->sid)] = ch;
    const auto message = encode_open(ch->open);
    bool would_block = false;
    if (!g_send(uint16_t(ch->sid), kPpidControl, message.data(), message.size(), nullptr, &would_block)) {
      // With no room now, the channel gets its stream once SCTP has room again.
      g_by_sid.erase(uint16_t(ch->sid));
      g_next_sid = ch->sid;
      ch->sid = -1;
      if (would_block) {
        g_unannounced = true;
        return;
      }
      QX_DEBUG(kTarget, "WebRTC data channel open message could not be sent: {}", std::strerror(errno));
      continue;
    }
    // Data may follow the open message at once: it goes ordered until the
    // acknowledgement.
    channel_open(ch);
  }
}

bool PcCore::g_send(uint16_t sid, uint32_t ppid, const uint8_t* data, size_t n, const ChannelCore* ch,
                    bool* would_block) {
  sctp_sendv_spa spa{};
  spa.sendv_flags = SCTP_SEND_SNDINFO_VALID;
  spa.sendv_sndinfo.snd_sid = sid;
  spa.sendv_sndinfo.snd_ppid = htonl(ppid);
  spa.sendv_sndinfo.snd_flags = SCTP_EOR;
  if (ch && ch->acked) {
    if (!ch->open.ordered) spa.sendv_sndinfo.snd_flags |= SCTP_UNORDERED;
    if (ch->open.max_retransmits) {
      spa.sendv_flags |= SCTP_SEND_PRINFO_VALID;
      spa.sendv_prinfo.pr_policy = SCTP_PR_SCTP_RTX;
      spa.sendv_prinfo.pr_value = *ch->open.max_retransmits;
    } else if (ch->open.max_packet_lifetime_ms) {
      spa.sendv_flags |= SCTP_SEND_PRINFO_VALID;
      spa.sendv_prinfo.pr_policy = SCTP_PR_SCTP_TTL;
      spa.sendv_prinfo.pr_value = *ch->open.max_packet_lifetime_ms;
    }
  }
  const ssize_t r = usrsctp_sendv(wire->sock, data, n, nullptr, 0, &spa, socklen_t(sizeof spa), SCTP_SENDV_SPA, 0);
  if (r >= 0) return true;
  *would_block = errno == EWOULDBLOCK || errno == EAGAIN;
  return false;
}

void PcCore::g_flush() {
  flush_posted.store(false);
  if (g_stopped || !wire->sock || !g_assoc_up) return;
  std::vector<std::shared_ptr<ChannelCore>> all;
  all.reserve(g_by_sid.size());
  for (auto& [sid, ch] : g_by_sid) all.push_back(ch);
  for (auto& ch : all) {
    bool wake = false;
    bool blocked = false;
    for (;;) {
      Outgoing out;
      {
        std::lock_guard lock(ch->mu);
        if (ch->outgoing.empty()) break;
        out = std::move(ch->outgoing.front());
        ch->outgoing.pop_front();
      }
      bool would_block = false;
      const bool sent = g_send(uint16_t(ch->sid), out.ppid, out.bytes.data(), out.bytes.size(), ch.get(), &would_block);
      if (!sent && would_block) {
        std::lock_guard lock(ch->mu);
        if (!ch->ended) ch->outgoing.push_front(std::move(out));
        blocked = true;
        break;
      }
      if (!sent) QX_DEBUG(kTarget, "WebRTC data channel on stream {}: a message could not be sent: {}", ch->sid,
                          std::strerror(errno));
      std::lock_guard lock(ch->mu);
      const size_t size = out.ppid == kPpidBinaryEmpty ? 0 : out.bytes.size();
      ch->queued_bytes -= std::min(ch->queued_bytes, size);
      if (ch->send_blocked && ch->queued_bytes <= kSendLowWater) {
        ch->send_blocked = false;
        wake = true;
      }
    }
    if (wake) wake_all(*ch);
    if (blocked) return;  // usrsctp calls back when it has room
  }
}

void PcCore::g_socket_event() {
  socket_event_posted.store(false);
  if (g_stopped || !wire->sock) return;
  const int events = usrsctp_get_events(wire->sock);
  if (events & SCTP_EVENT_READ) g_drain();
  if ((events & SCTP_EVENT_WRITE) && g_unannounced) g_open_local_channels();
  if ((events & SCTP_EVENT_WRITE) && !flush_posted.load()) g_flush();
}

// A channel whose reader has not made room since its queue passed the high
// mark holds up reading (SCTP gives no way to read one stream and not another).
bool PcCore::g_receive_paused() {
  for (auto& [sid, ch] : g_by_sid) {
    std::lock_guard lock(ch->mu);
    if (ch->receive_paused && !ch->ended) return true;
  }
  return false;
}

// Takes messages and notifications off the SCTP socket, in the order they
// came, until it is empty or a channel's queue is full.
void PcCore::g_drain() {
  if (g_receive_paused()) return;
  std::unique_ptr<uint8_t, Message::Free> buffer;
  while (!g_stopped && wire->sock) {
    if (!buffer) {
      buffer.reset(static_cast<uint8_t*>(std::malloc(kMaxMessageSize)));
      if (!buffer) std::abort();
    }
    sctp_rcvinfo info{};
    socklen_t info_len = sizeof info;
    unsigned int info_type = 0;
    int flags = 0;
    sockaddr_conn from{};
    socklen_t from_len = sizeof from;
    const ssize_t n = usrsctp_recvv(wire->sock, buffer.get(), kMaxMessageSize, reinterpret_cast<sockaddr*>(&from),
                                    &from_len, &info, &info_len, &info_type, &flags);
    if (n <= 0) return;  // nothing more now; the end of the association comes as a notification
    if (flags & MSG_NOTIFICATION) {
      g_notification(buffer.get(), size_t(n));
      continue;
    }
    if (info_type != SCTP_RECVV_RCVINFO) continue;
    Message piece;
    piece.size = size_t(n);
    // A small message gives back what it does not use (glibc shrinks in place).
    if (piece.size < kMaxMessageSize) {
      if (auto* shrunk = static_cast<uint8_t*>(std::realloc(buffer.get(), piece.size))) {
        (void)buffer.release();
        buffer.reset(shrunk);
      }
    }
    piece.data = std::move(buffer);
    if (g_receive(info.rcv_sid, info.rcv_tsn, ntohl(info.rcv_ppid), std::move(piece), (flags & MSG_EOR) != 0)) return;
  }
}

// A piece of a message, `tsn` the first TSN of the message it belongs to;
// true when the channel it went to is now full.
bool PcCore::g_receive(uint16_t sid, uint32_t tsn, uint32_t ppid, Message piece, bool end) {
  auto it = g_assembly.find(sid);
  // A piece of another message: the one begun on this stream was abandoned by
  // the peer (a partially reliable channel), and usrsctp does not always say
  // so. What arrived of it goes; it never reaches the reader.
  if (it != g_assembly.end() && it->second.tsn != tsn) {
    g_assembly.erase(it);
    it = g_assembly.end();
  }
  if (it == g_assembly.end()) {
    if (end) return g_deliver(sid, ppid, std::move(piece));
    it = g_assembly.emplace(sid, Assembly{}).first;
    it->second.ppid = ppid;
    it->second.tsn = tsn;
  }
  Assembly& a = it->second;
  a.total += piece.size;
  if (a.total > kMaxMessageSize) {
    a.message = Message{};
  } else if (!a.message.data) {
    a.message = std::move(piece);
  } else if (piece.size) {
    auto* grown = static_cast<uint8_t*>(std::realloc(a.message.data.get(), a.total));
    if (!grown) std::abort();
    (void)a.message.data.release();
    a.message.data.reset(grown);
    std::memcpy(grown + a.message.size, piece.data.get(), piece.size);
    a.message.size = a.total;
  }
  if (!end) return false;
  Assembly done = std::move(a);
  g_assembly.erase(it);
  if (done.total > kMaxMessageSize) {
    Message marker;
    marker.size = done.total;
    marker.too_large = true;
    return g_deliver(sid, done.ppid, std::move(marker));
  }
  return g_deliver(sid, done.ppid, std::move(done.message));
}

// A whole message to its channel; true when that channel is now full.
bool PcCore::g_deliver(uint16_t sid, uint32_t ppid, Message message) {
  if (ppid == kPpidControl) {
    if (message.too_large) {
      QX_DEBUG(kTarget, "WebRTC data channel control message of {} bytes on stream {}: dropped", message.size, sid);
      return false;
    }
    g_control(sid, std::move(message));
    return false;
  }
  auto it = g_by_sid.find(sid);
  if (it == g_by_sid.end()) return false;
  auto& ch = it->second;
  if (!ch->detachable) return false;  // nobody can read it
  ch->acked = true;  // data from the peer implies it took our open
  switch (ppid) {
    case kPpidStringEmpty:
    case kPpidBinaryEmpty:
      if (!message.too_large) message = Message{};
      break;
    case kPpidString:
    case kPpidStringPartial:
    case kPpidBinary:
    case kPpidBinaryPartial: break;
    default: return false;
  }
  bool full = false;
  {
    std::lock_guard lock(ch->mu);
    if (ch->ended) return false;
    ch->received_bytes += message.charge();
    ch->messages.push_back(std::move(message));
    if (ch->received_bytes > kRecvHighWater) ch->receive_paused = true;
    full = ch->receive_paused;
  }
  wake_all(*ch);
  return full;
}

void PcCore::g_control(uint16_t sid, Message message) {
  if (message.size == 0) return;
  const std::span<const uint8_t> bytes(message.data.get(), message.size);
  if (bytes[0] == kDcepAck) {
    auto it = g_by_sid.find(sid);
    if (it != g_by_sid.end()) it->second->acked = true;
    return;
  }
  auto open = decode_open(bytes);
  if (!open) {
    QX_DEBUG(kTarget, "WebRTC data channel control message on stream {} is unreadable", sid);
    return;
  }
  if (auto it = g_by_sid.find(sid); it != g_by_sid.end()) {
    // The peer may open a stream again once it has reset it: what is left of
    // the old channel goes. An open on a stream still in use is not ours to take.
    if (!it->second->reset_in) {
      QX_DEBUG(kTarget, "WebRTC data channel open on stream {}, which is in use: ignored", sid);
      return;
    }
    g_forget(sid);
  }
  g_peer_reset_pending.erase(sid);  // reopened: the peer is done with the old channel
  bool offered = false;
  {
    std::lock_guard lock(mu);
    if (failed || closing || closed) return;
    offered = local_type == SdpType::Offer;
  }
  const size_t held = open->label.size() + open->protocol.size();
  if (offered || g_peer_open_bytes + held > kPeerOpenBudget) {
    // The offerer takes up no channel of the peer's, and no peer may hold more
    // than the budget in open channels: the stream is reset at once, and what
    // arrives on it is dropped (no channel takes it).
    QX_DEBUG(kTarget, "WebRTC data channel open on stream {} refused ({})", sid,
             offered ? "this side offered" : "too many open channels");
    g_resets.push_back(sid);
    g_retry_resets();
    return;
  }
  g_peer_open_bytes += held;
  auto ch = std::make_shared<ChannelCore>(weak_from_this(), options.detach_data_channels, std::move(*open), false);
  ch->sid = sid;
  ch->acked = true;
  g_by_sid[sid] = ch;
  {
    std::lock_guard lock(mu);
    channels.push_back(ch);
  }
  const uint8_t ack = kDcepAck;
  bool would_block = false;
  g_send(sid, kPpidControl, &ack, 1, nullptr, &would_block);
  post_event(data_channel_event(ch));
  channel_open(ch);
}

void PcCore::g_reset_stream(const std::shared_ptr<ChannelCore>& ch) {
  if (ch->sid < 0 || ch->reset_out) return;
  ch->reset_out = true;
  g_resets.push_back(uint16_t(ch->sid));
  g_retry_resets();
}

// Sends the outgoing stream resets waiting; one already under way makes them
// wait for the next tick.
void PcCore::g_retry_resets() {
  if (g_resets.empty() || g_stopped || !wire->sock || !g_assoc_up) return;
  std::vector<uint8_t> buffer(sizeof(sctp_reset_streams) + g_resets.size() * sizeof(uint16_t));
  auto* srs = reinterpret_cast<sctp_reset_streams*>(buffer.data());
  srs->srs_assoc_id = SCTP_ALL_ASSOC;
  srs->srs_flags = SCTP_STREAM_RESET_OUTGOING;
  srs->srs_number_streams = uint16_t(g_resets.size());
  std::memcpy(buffer.data() + sizeof(sctp_reset_streams), g_resets.data(), g_resets.size() * sizeof(uint16_t));
  if (usrsctp_setsockopt(wire->sock, IPPROTO_SCTP, SCTP_RESET_STREAMS, buffer.data(), socklen_t(buffer.size())) ==
      0)
    g_resets.clear();
}

void PcCore::g_stream_reset(const uint16_t* list, size_t count, uint16_t flags) {
  if (flags & (SCTP_STREAM_RESET_DENIED | SCTP_STREAM_RESET_FAILED)) return;
  for (size_t i = 0; i < count; ++i) {
    const uint16_t sid = list[i];
    if (flags & SCTP_STREAM_RESET_INCOMING_SSN) g_peer_reset_pending.erase(sid);
    auto it = g_by_sid.find(sid);
    if (it == g_by_sid.end()) continue;
    auto ch = it->second;
    if ((flags & SCTP_STREAM_RESET_OUTGOING_SSN) && ch->reset_out && !ch->reset_in) {
      // Our side of a closed channel is reset. Not every peer resets its own
      // side in turn: the channel goes now, and its stream is only marked as
      // waiting for the peer's reset (or a new open on it).
      g_peer_reset_pending.insert(sid);
      g_forget(sid);
      continue;
    }
    if (flags & SCTP_STREAM_RESET_INCOMING_SSN) {
      // The peer closed the channel: reads end, and our side closes too.
      ch->reset_in = true;
      g_assembly.erase(sid);  // a message cut short by the reset never arrives
      {
        std::lock_guard lock(ch->mu);
        ch->end_locked(true);
      }
      wake_all(*ch);
      g_reset_stream(ch);
    }
    g_forget_if_done(sid);
  }
  g_fulfil_if_all_reset();
}

void PcCore::g_fulfil_if_all_reset() {
  if (g_by_sid.empty() && g_peer_reset_pending.empty()) fulfil(all_reset, true);
}

void PcCore::g_forget_if_done(uint16_t sid) {
  auto it = g_by_sid.find(sid);
  if (it != g_by_sid.end() && it->second->reset_in && it->second->reset_out) g_forget(sid);
  g_fulfil_if_all_reset();
}

// Lets go of the channel on `sid`: our side of it is reset (the peer's reset,
// if it comes, only clears the stream's mark), or both are, or the peer opens
// the stream again; nothing more is read or written on it.
void PcCore::g_forget(uint16_t sid) {
  auto it = g_by_sid.find(sid);
  if (it == g_by_sid.end()) return;
  auto ch = std::move(it->second);
  g_by_sid.erase(it);
  g_assembly.erase(sid);
  if (!ch->local) g_peer_open_bytes -= std::min(g_peer_open_bytes, ch->open.label.size() + ch->open.protocol.size());
  {
    std::lock_guard lock(ch->mu);
    ch->end_locked(true);
  }
  wake_all(*ch);
  std::lock_guard lock(mu);
  std::erase(channels, ch);
}

void PcCore::g_tick(int64_t now) {
  if (g_stopped) return;
  if (wire->ssl && g_handshake_started && !g_handshake_done) {
    if (now > g_handshake_deadline) return fail("DTLS handshake timed out");
    if (DTLSv1_handle_timeout(wire->ssl) < 0) return fail("DTLS handshake failed");
  }
  if (g_handshake_done && now - g_last_heard > kConsentLimitUs)
    return fail(fmt::format("consent expired: nothing heard from the peer for {} s", kConsentLimitUs / 1000000));
  if (!g_assoc_up) return;
  // usrsctp does not always wake the socket when messages become readable (a
  // forward TSN that frees messages held behind an abandoned one): the tick
  // looks for itself.
  if (!socket_event_posted.load() && (usrsctp_get_events(wire->sock) & SCTP_EVENT_READ)) g_drain();
  g_retry_resets();
  g_restore_window();
  if (!flush_posted.load()) {
    for (auto& [sid, ch] : g_by_sid) {
      std::lock_guard lock(ch->mu);
      if (!ch->outgoing.empty()) {
        loop->post([self = shared_from_this()] { self->g_flush(); });
        flush_posted.store(true);
        break;
      }
    }
  }
}

// Ends the transport: when `graceful`, the channels' streams are reset (the
// peer sees each channel close) and the DTLS close alert goes out (the peer
// sees the connection end).
void PcCore::g_reset_all() {
  if (g_stopped) return;
  for (auto& [sid, ch] : g_by_sid)
    if (!ch->reset_out) {
      ch->reset_out = true;
      g_resets.push_back(sid);
    }
  g_retry_resets();
  g_fulfil_if_all_reset();
}

void PcCore::g_close(bool graceful) {
  if (!g_stopped) {
    if (graceful) g_reset_all();
    // The close alert goes out on a failure too, while DTLS still can send:
    // the peer learns at once that the connection is over.
    if (wire->ssl && g_handshake_done && SSL_shutdown(wire->ssl) < 0) ERR_clear_error();
  }
  g_stopped = true;
  g_assoc_up = false;
  g_by_sid.clear();
  g_assembly.clear();
  g_peer_reset_pending.clear();
  // The association goes now (its abort is not sent: DTLS has stopped); the
  // ICE agent and the DTLS session stay until the connection is released.
  if (wire->sock) {
    usrsctp_close(std::exchange(wire->sock, nullptr));
    usrsctp_deregister_address(reinterpret_cast<void*>(uintptr_t(id)));
    wire->address_registered = false;
  }
}

}  // namespace pvk_common::webrtc::native::internal
