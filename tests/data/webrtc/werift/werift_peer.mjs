// An independent WebRTC peer (werift, a WebRTC stack in TypeScript) for the
// transport's tests. It speaks the control protocol of ../aiortc_peer.py, so a
// test drives either peer by changing the command line only.
//
// Usage: node werift_peer.mjs PORT. Listens on 127.0.0.1:PORT; each TCP
// connection carries one JSON object per line each way. On connecting the peer
// says {"pid": N}. Requests (each answered by one line, events come in between):
//
//   {"cmd": "offer", "channels": [{"label": L, "ordered": B, "maxRetransmits": N,
//    "maxPacketLifeTime": N}, ...], "maxMessageSize": N}
//       A new peer connection (no ICE servers, loopback candidates only) that
//       opens the channels in the order given. Answer: {"endpoint": "webrtc://..."}
//       (the offer with its loopback candidates inside).
//   {"cmd": "answer", "endpoint": "webrtc://...", "candidates": ["candidate:...", ...]}
//       The remote answer with its loopback candidates. Answer: {"ok": true}.
//   {"cmd": "accept", "endpoint": "webrtc://...", "candidates": [...], "maxMessageSize": N}
//       A new peer connection that answers the remote offer (its candidates
//       inside the offer or listed). Answer: {"endpoint": "webrtc://...",
//       "candidates": ["candidate:...", ...]}: the answer without candidate
//       lines, and this side's loopback candidates.
//   {"cmd": "send", "label": L, "size": N, "pattern": B}
//       Sends N bytes as one binary message on channel L: zeros, or with
//       "pattern" byte i = i % 251. Answer: {"ok": true}, or {"ok": false,
//       "error": ...}.
//   {"cmd": "close"}
//       Closes the peer connection. Answer: {"ok": true}.
//   {"cmd": "flood", ...}, {"cmd": "buffered", "label": L}
//       As ../aiortc_peer.py has them: a flood of numbered messages kept under
//       8 MiB buffered; the buffered amount and the flood's progress.
//
// "offer" and "accept" take two optional members for the channels of the new
// connection: "echo": false stops the echo below, "report": true reports each
// message received as {"event": "message", "label": L, "size": N, "sha256": hex}.
// "maxMessageSize" (optional) is the a=max-message-size this side advertises;
// without it, werift's default (65536). This side sends messages of any size
// whatever the remote advertises, as the aiortc peer does.
// "receiveBuffer" (optional, in "offer" and "accept") is the receive buffer of
// the UDP sockets in bytes (4 MiB without it, see setReceiveBuffers).
// "receiveWindow" (optional, in "offer" and "accept") is the SCTP receive
// window in bytes; without it, werift's 1 MiB. A message being reassembled
// takes up window as it arrives, so a message larger than the window never
// arrives from a sender that keeps to the window.
//
// Events: {"event": "open", "label": L} when a channel opens (for an answerer:
// when the remote's channel arrives); at that moment the channel sends one
// binary message, the byte 0 followed by its label; every message a channel
// receives is sent back on it. {"event": "close", "label": L} when a channel
// closes; {"event": "state", "state": S} on connection state changes.
import { createHash } from "node:crypto";
import net from "node:net";
import process from "node:process";

import { RTCPeerConnection } from "werift";

// The payload protocol identifiers of an empty text and an empty binary message
// (RFC 8831): sent as one zero byte, since an SCTP DATA chunk cannot be empty.
const WEBRTC_STRING_EMPTY = 56;
const WEBRTC_BINARY_EMPTY = 57;

const PREFIX = "webrtc://";
const RECEIVE_BUFFER = 4 << 20;
const FLOOD_HIGH = 8 << 20;
const FLOOD_LOW = 1 << 20;

// Message i of a flood: the byte 0, i as four bytes (big-endian), the pattern.
function floodMessage(index, size) {
  const bytes = Buffer.concat([Buffer.from([0, 0, 0, 0, 0]), payload(size - 5, true)]);
  bytes.writeUInt32BE(index, 1);
  return bytes;
}

function encodeEndpoint(type, sdp) {
  // Members in name order, as the transport writes them.
  const text = JSON.stringify({ ice_policy: "all", sdp, type });
  return PREFIX + Buffer.from(text, "utf8").toString("base64");
}

function decodeEndpoint(endpoint) {
  if (!endpoint.startsWith(PREFIX)) throw new Error("not a webrtc:// endpoint");
  return JSON.parse(Buffer.from(endpoint.slice(PREFIX.length), "base64").toString("utf8"));
}

function isLoopbackCandidate(candidate) {
  return candidate.split(" ")[4] === "127.0.0.1";
}

// The SDP without candidates on other addresses than 127.0.0.1; without any
// candidate line at all when `dropAll`.
function loopbackOnly(sdp, dropAll = false) {
  return sdp
    .split("\r\n")
    .filter((line) => {
      if (line.startsWith("a=end-of-candidates")) return !dropAll;
      if (!line.startsWith("a=candidate:")) return true;
      return !dropAll && isLoopbackCandidate(line.slice(2));
    })
    .join("\r\n");
}

// The loopback candidates of the SDP, in the form "candidate:...".
function candidatesOf(sdp) {
  return sdp
    .split("\r\n")
    .filter((line) => line.startsWith("a=candidate:"))
    .map((line) => line.slice(2))
    .filter(isLoopbackCandidate);
}

// The SDP with the loopback candidates appended to its (single) media section.
function withCandidates(sdp, candidates) {
  const body = sdp.replace(/(\r\n)+$/, "");
  const extra = (candidates || [])
    .filter(isLoopbackCandidate)
    .map((c) => "\r\na=" + c)
    .join("");
  return body + extra + "\r\na=end-of-candidates\r\n";
}

function payload(size, pattern) {
  const bytes = Buffer.alloc(size);
  if (pattern) for (let i = 0; i < size; ++i) bytes[i] = i % 251;
  return bytes;
}

// Sends one message (a Buffer: binary, a string: text). werift drops an empty
// one without a word (and skips its stream sequence number, stalling an
// ordered channel), so an empty message goes out as RFC 8831 has it.
function sendMessage(channel, message) {
  if (message.length > 0) {
    channel.send(message);
    return;
  }
  if (channel.readyState !== "open") throw new Error(`channel is ${channel.readyState}`);
  const ppid = typeof message === "string" ? WEBRTC_STRING_EMPTY : WEBRTC_BINARY_EMPTY;
  // The flush takes the byte off the channel's buffered amount once it is sent.
  channel.addBufferedAmount(1);
  channel.sctp.dataChannelQueue.push([channel, ppid, Buffer.from([0])]);
  channel.sctp.dataChannelFlush();
}

function newPeerConnection(request) {
  const options = {
    iceServers: [],
    // Gather on loopback only: every packet of the test stays on 127.0.0.1.
    iceUseIpv4: false,
    iceUseIpv6: false,
    iceAdditionalHostAddresses: ["127.0.0.1"],
    iceInterfaceAddresses: { udp4: "127.0.0.1" },
  };
  if (request.maxMessageSize !== undefined) options.maxMessageSize = request.maxMessageSize;
  return new RTCPeerConnection(options);
}

// werift refuses to send a message over the remote's a=max-message-size (65536
// when the remote gives none); the test peer sends what it is asked to.
function liftRemoteLimit(pc) {
  if (pc.sctpTransport) pc.sctpTransport.remoteMaxMessageSize = 0;
}

// The receive window the association will advertise from its INIT on.
function setReceiveWindow(pc, request) {
  if (request.receiveWindow !== undefined && pc.sctpTransport) {
    pc.sctpTransport.sctp.advertisedRwnd = request.receiveWindow;
  }
}

// The UDP sockets' receive buffers: "receiveBuffer" bytes, 4 MiB without it (as
// much as the kernel allows below that). werift reads them on Node's one
// thread; while that thread reassembles or sends a large message, a burst of
// the remote's fills the default buffer (about 200 KiB) and the kernel drops
// the rest, which SCTP then recovers slowly. Called once gathering is done.
function setReceiveBuffers(pc, request) {
  for (const ice of pc.iceTransports) {
    for (const protocol of ice.connection.protocols) {
      const socket = protocol.transport?.socket;
      if (!socket) continue;
      try {
        socket.setRecvBufferSize(request.receiveBuffer ?? RECEIVE_BUFFER);
      } catch {
        // Past the kernel's limit: the socket keeps its own size.
      }
    }
  }
}

function serve(socket) {
  let pc = null;
  const channels = new Map();
  const flooded = new Map();
  let echo = true;
  let report = false;
  let queue = Promise.resolve();

  const say = (obj) => {
    if (!socket.destroyed) socket.write(JSON.stringify(obj) + "\n");
  };

  const watch = (channel) => {
    channels.set(channel.label, channel);
    const opened = () => {
      say({ event: "open", label: channel.label });
      sendMessage(channel, Buffer.concat([Buffer.from([0]), Buffer.from(channel.label, "utf8")]));
    };
    channel.stateChanged.subscribe((state) => {
      if (state === "open") opened();
      if (state === "closed") say({ event: "close", label: channel.label });
    });
    channel.onMessage.subscribe((message) => {
      const data = Buffer.isBuffer(message) ? message : Buffer.from(message, "utf8");
      if (report) {
        const sha256 = createHash("sha256").update(data).digest("hex");
        say({ event: "message", label: channel.label, size: data.length, sha256 });
      }
      if (!echo) return;
      try {
        sendMessage(channel, message);
      } catch {
        // The channel closed meanwhile.
      }
    });
    return opened;
  };

  const start = (request) => {
    echo = request.echo ?? true;
    report = request.report ?? false;
    const made = newPeerConnection(request);
    made.connectionStateChange.subscribe((state) => say({ event: "state", state }));
    return made;
  };

  // werift's close ends DTLS before SCTP and sends no DTLS close_notify, so
  // the remote would learn of the close only when consent fails. The
  // association is aborted first here, as other stacks do on close; the UDP
  // socket is closed on a later turn of the event loop, once the datagram with
  // the ABORT has left (a send still queued on a closed socket is dropped).
  // The ABORT goes twice: werift's DTLS gives one early application record the
  // record number of its own Finished message, and a peer on OpenSSL drops
  // that record as a replay.
  const close = async () => {
    if (pc !== null) {
      const closing = pc;
      pc = null;
      if (closing.sctpTransport) {
        await closing.sctpTransport.sctp.abort().catch(() => {});
        await closing.sctpTransport.stop().catch(() => {});
      }
      await new Promise((resolve) => setImmediate(resolve));
      await closing.close();
    }
  };

  const flood = async (channel, count, size) => {
    channel.bufferedAmountLowThreshold = FLOOD_LOW;
    for (let i = 0; i < count; ++i) {
      while (channel.bufferedAmount > FLOOD_HIGH) {
        if (channel.readyState !== "open") return;
        await new Promise((resolve) => {
          const sub = channel.bufferedAmountLow.subscribe(() => {
            sub.unSubscribe();
            resolve();
          });
        });
      }
      if (channel.readyState !== "open") return;
      channel.send(floodMessage(i, size));
      flooded.set(channel.label, i + 1);
      if (i % 16 === 15) await new Promise((resolve) => setImmediate(resolve));
    }
    say({ event: "flooded", label: channel.label });
  };

  const handle = async (request) => {
    switch (request.cmd) {
      case "offer": {
        await close();
        channels.clear();
        pc = start(request);
        for (const wanted of request.channels) {
          const channel = pc.createDataChannel(wanted.label, {
            ordered: wanted.ordered ?? true,
            maxRetransmits: wanted.maxRetransmits ?? undefined,
            maxPacketLifeTime: wanted.maxPacketLifeTime ?? undefined,
          });
          watch(channel);
        }
        setReceiveWindow(pc, request);
        await pc.setLocalDescription(await pc.createOffer());
        setReceiveBuffers(pc, request);
        say({ endpoint: encodeEndpoint("offer", loopbackOnly(pc.localDescription.sdp)) });
        break;
      }
      case "answer": {
        const desc = decodeEndpoint(request.endpoint);
        await pc.setRemoteDescription({ type: desc.type, sdp: withCandidates(desc.sdp, request.candidates) });
        liftRemoteLimit(pc);
        say({ ok: true });
        break;
      }
      case "accept": {
        await close();
        channels.clear();
        pc = start(request);
        const current = pc;
        current.onDataChannel.subscribe((channel) => {
          // A channel the remote opened is open when it arrives (werift marks
          // it open right after this event).
          const opened = watch(channel);
          if (channel.readyState === "open") opened();
        });
        const desc = decodeEndpoint(request.endpoint);
        const sdp = request.candidates ? withCandidates(desc.sdp, request.candidates) : desc.sdp;
        await current.setRemoteDescription({ type: desc.type, sdp });
        liftRemoteLimit(current);
        setReceiveWindow(current, request);
        await current.setLocalDescription(await current.createAnswer());
        setReceiveBuffers(current, request);
        const local = current.localDescription.sdp;
        say({ endpoint: encodeEndpoint("answer", loopbackOnly(local, true)), candidates: candidatesOf(local) });
        break;
      }
      case "send": {
        const channel = channels.get(request.label);
        try {
          if (!channel) throw new Error(`no channel ${request.label}`);
          sendMessage(channel, payload(request.size, request.pattern));
          say({ ok: true });
        } catch (e) {
          say({ ok: false, error: String(e.message ?? e) });
        }
        break;
      }
      case "flood": {
        const channel = channels.get(request.label);
        if (!channel) {
          say({ ok: false, error: `no channel ${request.label}` });
          break;
        }
        flood(channel, request.count, request.size);
        say({ ok: true });
        break;
      }
      case "buffered": {
        const channel = channels.get(request.label);
        say({ buffered: channel?.bufferedAmount ?? 0, sent: flooded.get(request.label) ?? 0 });
        break;
      }
      case "close":
        await close();
        say({ ok: true });
        break;
      default:
        say({ ok: false, error: `unknown command ${request.cmd}` });
    }
  };

  say({ pid: process.pid });
  let buffered = "";
  socket.setEncoding("utf8");
  socket.on("data", (chunk) => {
    buffered += chunk;
    let newline;
    while ((newline = buffered.indexOf("\n")) >= 0) {
      const line = buffered.slice(0, newline);
      buffered = buffered.slice(newline + 1);
      if (!line.trim()) continue;
      // Requests run one after another, in the order they came.
      queue = queue.then(() => handle(JSON.parse(line))).catch((e) => {
        say({ ok: false, error: String(e.message ?? e) });
      });
    }
  });
  const end = () => {
    queue = queue.then(close).catch(() => {});
  };
  socket.on("end", () => {
    end();
    socket.end();
  });
  socket.on("error", end);
}

const server = net.createServer(serve);
server.listen(Number(process.argv[2]), "127.0.0.1");
