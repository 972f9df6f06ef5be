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
      A new peer connection that answers the offer (with its loopback
      candidates); the channels the offerer opens behave as the peer's own.
      Answer: {"endpoint": "webrtc://..."} (the answer, its candidates inside).
  {"cmd": "send", "label": L, "size": N}
      Sends N zero bytes as one binary message on channel L. Answer: {"ok": true}.
  {"cmd": "close"}
      Closes the peer connection. Answer: {"ok": true}.

Events: {"event": "open", "label": L} when a channel opens; at that moment the
channel sends one binary message, the byte 0 followed by its label (one whole
framed message of the transport); every message a channel receives is sent
back on it. {"event": "close", "label": L} when a
channel closes; {"event": "state", "state": S} on connection state changes.
"""
import asyncio
import base64
import json
import os
import sys

import aioice.ice
from aiortc import RTCConfiguration, RTCPeerConnection, RTCSessionDescription

# Gather on loopback only: every packet of the test stays on 127.0.0.1.
aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"]


def loopback_only(sdp):
    """The SDP without candidates on other addresses than 127.0.0.1."""
    lines = []
    for line in sdp.split("\r\n"):
        if line.startswith("a=candidate:") and line.split()[4] != "127.0.0.1":
            continue
        lines.append(line)
    return "\r\n".join(lines)


def with_candidates(sdp, candidates):
    """The SDP with the candidate lines appended to its media section."""
    body = sdp.rstrip("\r\n")
    extra = "".join("\r\na=" + c for c in candidates if c.split()[4] == "127.0.0.1")
    return body + extra + "\r\na=end-of-candidates\r\n"


async def serve(reader, writer):
    pc = None
    channels = {}

    def say(obj):
        writer.write((json.dumps(obj) + "\n").encode())

    say({"pid": os.getpid()})
    try:
        while True:
            line = await reader.readline()
            if not line:
                break
            req = json.loads(line)
            cmd = req["cmd"]
            if cmd in ("offer", "accept"):
                pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))

                @pc.on("connectionstatechange")
                def on_state(pc=pc):
                    say({"event": "state", "state": pc.connectionState})

                def watch(ch, opened):
                    def on_open(ch=ch):
                        say({"event": "open", "label": ch.label})
                        ch.send(b"\x00" + ch.label.encode())

                    def on_close(ch=ch):
                        say({"event": "close", "label": ch.label})

                    def on_message(message, ch=ch):
                        ch.send(message)

                    channels[ch.label] = ch
                    ch.on("close", on_close)
                    ch.on("message", on_message)
                    if opened:
                        on_open()
                    else:
                        ch.on("open", on_open)

            if cmd == "accept":
                pc.on("datachannel", lambda ch: watch(ch, True))
                text = base64.b64decode(req["endpoint"][len("webrtc://"):]).decode()
                desc = json.loads(text)
                sdp = with_candidates(desc["sdp"], req["candidates"])
                await pc.setRemoteDescription(RTCSessionDescription(sdp=sdp, type=desc["type"]))
                await pc.setLocalDescription(await pc.createAnswer())
                desc = {"sdp": loopback_only(pc.localDescription.sdp), "type": "answer"}
                text = json.dumps(desc, separators=(",", ":"))
                say({"endpoint": "webrtc://" + base64.b64encode(text.encode()).decode()})
            elif cmd == "offer":
                for wanted in req["channels"]:
                    watch(pc.createDataChannel(
                        wanted["label"],
                        ordered=wanted.get("ordered", True),
                        maxRetransmits=wanted.get("maxRetransmits"),
                        maxPacketLifeTime=wanted.get("maxPacketLifeTime"),
                    ), False)
                await pc.setLocalDescription(await pc.createOffer())
                desc = {"ice_policy": "all", "sdp": loopback_only(pc.localDescription.sdp), "type": "offer"}
                text = json.dumps(desc, separators=(",", ":"))
                say({"endpoint": "webrtc://" + base64.b64encode(text.encode()).decode()})
            elif cmd == "answer":
                text = base64.b64decode(req["endpoint"][len("webrtc://"):]).decode()
                desc = json.loads(text)
                sdp = with_candidates(desc["sdp"], req["candidates"])
                await pc.setRemoteDescription(RTCSessionDescription(sdp=sdp, type=desc["type"]))
                say({"ok": True})
            elif cmd == "send":
                try:
                    channels[req["label"]].send(bytes(req["size"]))
                    say({"ok": True})
                except Exception as e:  # reported to the test
                    say({"ok": False, "error": str(e)})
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
