#!/usr/bin/python3
"""An independent WebRTC peer (Debian's python3-aiortc) for the transport's tests.

Usage: aiortc_peer.py PORT. Listens on 127.0.0.1:PORT; each TCP connection
carries one JSON object per line each way. On connecting the peer says
{"pid": N}. Requests (each answered by one line, events come in between):

  {"cmd": "offer", "channels": [{"label": L, "ordered": B, "maxRetransmits": N,
   "maxPacketLifeTime": N}, ...]}
      A new peer connection (no ICE servers, loopback candidates only) that opens the channels in the order given. Answer:
      {"endpoint": "webrtc://..."}.
  {"cmd": "answer", "endpoint": "webrtc://...", "candidates": ["candidate:...", ...]}
      The remote answer with its loopback candidates. Answer: {"ok": true}.
  {"cmd": "accept", "endpoint": "webrtc://...", "candidates": ["candidate:...", ...]}
      A new peer connection that answers the remote offer (its candidates
      inside the offer or listed). Answer: {"endpoint": "webrtc://...",
      "candidates": ["candidate:...", ...]}: the answer without candidate lines,
      and this side's loopback candidates.
  {"cmd": "send", "label": L, "size": N, "pattern": B}
      Sends N bytes as one binary message on channel L: zeros, or with "pattern"
      byte i = i % 251. Answer: {"ok": true}.
  {"cmd": "close"}
      Closes the peer connection. Answer: {"ok": true}.
  {"cmd": "flood", "label": L, "count": N, "size": S}
      Sends N messages of S bytes on channel L as fast as the channel takes
      them, never more than 8 MiB buffered: message i is the byte 0, i as four
      bytes (big-endian), then the pattern. Answer: {"ok": true} at once; the
      event {"event": "flooded", "label": L} once every message is handed over.
  {"cmd": "buffered", "label": L}
      Answer: {"buffered": N, "sent": M}: the channel's buffered amount and how
      many messages of the flood it has taken so far.

"offer" and "accept" take optional members for the new connection: "echo":
false stops the echo below, "report": true reports each message received as
{"event": "message", "label": L, "size": N, "sha256": hex}, "receiveWindow": N
is the SCTP receive window in bytes (aiortc's own: 1 MiB; a message being
reassembled takes up window as it arrives, so a larger message never arrives
from a sender that keeps to the window), "receiveBuffer": N the receive buffer
of the UDP sockets in bytes (SO_RCVBUF; the system's default otherwise: a burst
over it is dropped by the kernel and recovered slowly by SCTP).

Events: {"event": "open", "label": L} when a channel opens (for an answerer:
when the remote's channel arrives); at that moment the channel sends one binary
message, the byte 0 followed by its label (one whole framed message of the
transport); every message a channel receives is sent back on it.
{"event": "close", "label": L} when a channel closes; {"event": "state",
"state": S} on connection state changes.
"""
import asyncio
import base64
import hashlib
import json
import os
import socket
import sys

import aioice.ice
from aiortc import RTCConfiguration, RTCPeerConnection, RTCSessionDescription

# Gather on loopback only: every packet of the test stays on 127.0.0.1.
aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"]


def loopback_only(sdp, drop_all=False):
    """The SDP without candidates on other addresses than 127.0.0.1; without any
    candidate line at all when `drop_all`."""
    lines = []
    for line in sdp.split("\r\n"):
        if line.startswith("a=end-of-candidates") and drop_all:
            continue
        if line.startswith("a=candidate:") and (drop_all or line.split()[4] != "127.0.0.1"):
            continue
        lines.append(line)
    return "\r\n".join(lines)


def candidates_of(sdp):
    """The loopback candidates of the SDP, in the form "candidate:..."."""
    return [
        line[2:]
        for line in sdp.split("\r\n")
        if line.startswith("a=candidate:") and line.split()[4] == "127.0.0.1"
    ]


def payload(size, pattern):
    """N zero bytes, or with `pattern` byte i = i % 251."""
    if not pattern:
        return bytes(size)
    return (bytes(range(251)) * (size // 251 + 1))[:size]


FLOOD_HIGH = 8 << 20
FLOOD_LOW = 1 << 20


def flood_message(index, size):
    return b"\x00" + index.to_bytes(4, "big") + payload(size - 5, True)


def encode_endpoint(sdp, kind):
    desc = {"ice_policy": "all", "sdp": sdp, "type": kind}
    text = json.dumps(desc, separators=(",", ":"))
    return "webrtc://" + base64.b64encode(text.encode()).decode()


def decode_endpoint(endpoint):
    return json.loads(base64.b64decode(endpoint[len("webrtc://"):]).decode())


def set_receive_window(pc, req):
    """The receive window the association advertises from its INIT on."""
    if "receiveWindow" in req and pc.sctp is not None:
        pc.sctp._advertised_rwnd = req["receiveWindow"]


def set_receive_buffer(pc, req):
    """The UDP sockets' receive buffer; called once gathering is done."""
    if "receiveBuffer" not in req or pc.sctp is None:
        return
    connection = pc.sctp.transport.transport.iceGatherer._connection
    for protocol in connection._protocols:
        sock = protocol.transport.get_extra_info("socket")
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, req["receiveBuffer"])


def with_candidates(sdp, candidates):
    """The SDP with the candidate lines appended to its media section."""
    body = sdp.rstrip("\r\n")
    extra = "".join("\r\na=" + c for c in candidates if c.split()[4] == "127.0.0.1")
    return body + extra + "\r\na=end-of-candidates\r\n"


async def serve(reader, writer):
    pc = None
    channels = {}
    flooded = {}
    echo = True
    report = False

    def say(obj):
        writer.write((json.dumps(obj) + "\n").encode())

    def new_peer_connection():
        made = RTCPeerConnection(RTCConfiguration(iceServers=[]))

        @made.on("connectionstatechange")
        def on_state():
            say({"event": "state", "state": made.connectionState})

        return made

    def opened(ch):
        say({"event": "open", "label": ch.label})
        ch.send(b"\x00" + ch.label.encode())

    def watch(ch):
        channels[ch.label] = ch

        def on_close():
            say({"event": "close", "label": ch.label})

        def on_message(message):
            if report:
                data = message.encode() if isinstance(message, str) else message
                say({"event": "message", "label": ch.label, "size": len(data), "sha256": hashlib.sha256(data).hexdigest()})
            if echo:
                ch.send(message)

        ch.on("open", lambda: opened(ch))
        ch.on("close", on_close)
        ch.on("message", on_message)

    async def flood(ch, count, size):
        low = asyncio.Event()
        ch.bufferedAmountLowThreshold = FLOOD_LOW
        ch.on("bufferedamountlow", low.set)
        for i in range(count):
            while ch.bufferedAmount > FLOOD_HIGH:
                if ch.readyState != "open":
                    return
                low.clear()
                await low.wait()
            if ch.readyState != "open":
                return
            ch.send(flood_message(i, size))
            flooded[ch.label] = i + 1
            if i % 16 == 15:
                await asyncio.sleep(0)
        say({"event": "flooded", "label": ch.label})

    say({"pid": os.getpid()})
    try:
        while True:
            line = await reader.readline()
            if not line:
                break
            req = json.loads(line)
            cmd = req["cmd"]
            if cmd in ("offer", "accept"):
                echo = req.get("echo", True)
                report = req.get("report", False)
            if cmd == "offer":
                pc = new_peer_connection()
                for wanted in req["channels"]:
                    watch(
                        pc.createDataChannel(
                            wanted["label"],
                            ordered=wanted.get("ordered", True),
                            maxRetransmits=wanted.get("maxRetransmits"),
                            maxPacketLifeTime=wanted.get("maxPacketLifeTime"),
                        )
                    )
                set_receive_window(pc, req)
                await pc.setLocalDescription(await pc.createOffer())
                set_receive_buffer(pc, req)
                say({"endpoint": encode_endpoint(loopback_only(pc.localDescription.sdp), "offer")})
            elif cmd == "answer":
                desc = decode_endpoint(req["endpoint"])
                sdp = with_candidates(desc["sdp"], req["candidates"])
                await pc.setRemoteDescription(RTCSessionDescription(sdp=sdp, type=desc["type"]))
                say({"ok": True})
            elif cmd == "accept":
                pc = new_peer_connection()

                @pc.on("datachannel")
                def on_datachannel(ch):
                    # A channel the remote opened is open when it arrives.
                    watch(ch)
                    opened(ch)

                desc = decode_endpoint(req["endpoint"])
                sdp = desc["sdp"]
                if "candidates" in req:
                    sdp = with_candidates(sdp, req["candidates"])
                await pc.setRemoteDescription(RTCSessionDescription(sdp=sdp, type=desc["type"]))
                set_receive_window(pc, req)
                await pc.setLocalDescription(await pc.createAnswer())
                set_receive_buffer(pc, req)
                local = pc.localDescription.sdp
                say({"endpoint": encode_endpoint(loopback_only(local, True), "answer"), "candidates": candidates_of(local)})
            elif cmd == "send":
                try:
                    channels[req["label"]].send(payload(req["size"], req.get("pattern", False)))
                    say({"ok": True})
                except Exception as e:  # reported to the test
                    say({"ok": False, "error": str(e)})
            elif cmd == "flood":
                asyncio.ensure_future(flood(channels[req["label"]], req["count"], req["size"]))
                say({"ok": True})
            elif cmd == "buffered":
                ch = channels[req["label"]]
                say({"buffered": ch.bufferedAmount, "sent": flooded.get(req["label"], 0)})
            elif cmd == "close":
                if pc is not None:
                    await pc.close()
                    pc = None
                say({"ok": True})
            await writer.drain()
    except (ConnectionError, asyncio.IncompleteReadError):
        pass
    finally:
        if pc is not None:
            await pc.close()
        writer.close()


async def main():
    server = await asyncio.start_server(serve, "127.0.0.1", int(sys.argv[1]))
    async with server:
        await server.serve_forever()


asyncio.run(main())
