#!/usr/bin/python3
"""The two independent WebRTC test peers against each other, without the
transport: aiortc_peer.py and werift/werift_peer.mjs, each in the offering and
in the answering role.

Each pairing opens one channel; the offerer reports what it receives and does
not echo, the answerer echoes. Messages of 0, 100, 70,000 and 1 MiB bytes (byte
i = i % 251) go from the offerer to the answerer and back, and from the
answerer to the offerer; each must arrive whole and once, with its size and
SHA-256. LargeMessages does the same with 5 MiB between werift and aiortc,
both with a 16 MiB receive window (neither stack receives a message larger
than its window, 1 MiB by default). Deadlines scale with QX_TEST_TIME_SCALE.

Usage: peer_pair_check.py [--node NODE] [unittest arguments]; NODE defaults
to "node" on PATH.
"""
import hashlib
import json
import os
import socket
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
NODE = "node"


def scaled(seconds):
    try:
        factor = float(os.environ.get("QX_TEST_TIME_SCALE", "1"))
    except ValueError:
        factor = 1
    return seconds * min(max(factor, 1), 1000)


def pattern_digest(size):
    data = (bytes(range(251)) * (size // 251 + 1))[:size]
    return hashlib.sha256(data).hexdigest()


def free_port():
    """A loopback TCP port that was free a moment ago; the peer binds it itself
    (a peer that finds it taken ends, and is started again on another)."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Peer:
    """One test peer process and one control connection to it."""

    def __init__(self, name, argv_for):
        self.name = name
        self.events = []
        self.proc = None
        deadline = time.monotonic() + scaled(30)
        while self.proc is None:
            port = free_port()
            proc = subprocess.Popen(argv_for(port), stdin=subprocess.DEVNULL)
            while time.monotonic() < deadline and proc.poll() is None:
                try:
                    self.sock = socket.create_connection(("127.0.0.1", port), timeout=1)
                    self.proc = proc
                    break
                except OSError:
                    time.sleep(0.05)
            if self.proc is None and (proc.poll() is None or time.monotonic() >= deadline):
                proc.kill()
                proc.wait()
                raise RuntimeError(f"the {name} peer did not start (./dev setup installs werift's modules)")
        self.buffer = b""
        hello = self.next_with("pid", scaled(15))
        if hello is None:
            raise RuntimeError(f"the {name} peer did not greet")

    def close(self):
        try:
            self.sock.close()
        finally:
            self.proc.kill()
            self.proc.wait()

    def send(self, obj):
        self.sock.sendall((json.dumps(obj) + "\n").encode())

    def _line(self, deadline):
        while b"\n" not in self.buffer:
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            self.sock.settimeout(left)
            try:
                chunk = self.sock.recv(65536)
            except socket.timeout:
                return None
            if not chunk:
                return None
            self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\n", 1)
        return json.loads(line)

    def next_with(self, name, limit):
        """The next object with the member `name`; events read on the way are kept."""
        deadline = time.monotonic() + limit
        while True:
            obj = self._line(deadline)
            if obj is None or name in obj:
                return obj
            if "event" in obj:
                self.events.append(obj)

    def request(self, obj, name, limit):
        self.send(obj)
        return self.next_with(name, limit)

    def wait_event(self, match, limit):
        """The first kept or next event for which `match` holds (it is taken out)."""
        deadline = time.monotonic() + limit
        while True:
            for i, e in enumerate(self.events):
                if match(e):
                    return self.events.pop(i)
            obj = self._line(deadline)
            if obj is None:
                return None
            if "event" in obj:
                self.events.append(obj)


def aiortc_argv(port):
    return ["/usr/bin/python3", os.path.join(HERE, "aiortc_peer.py"), str(port)]


def werift_argv(port):
    return [NODE, os.path.join(HERE, "werift", "werift_peer.mjs"), str(port)]


SIZES = [0, 100, 70000, 1 << 20]


class PairCase(unittest.TestCase):
    def pair(self, offerer_argv, answerer_argv, names, sizes=SIZES, window=None):
        offerer = Peer(names[0], offerer_argv)
        self.addCleanup(offerer.close)
        answerer = Peer(names[1], answerer_argv)
        self.addCleanup(answerer.close)
        limit = scaled(15)
        label = "data"

        # UDP receive buffers of 4 MiB: a burst over the system's default is
        # dropped by the kernel, and SCTP recovers from that slowly.
        extra = {"receiveBuffer": 4 << 20}
        if window is not None:
            extra["receiveWindow"] = window
        offer = offerer.request(
            {"cmd": "offer", "channels": [{"label": label}], "echo": False, "report": True, **extra}, "endpoint", limit
        )
        self.assertIsNotNone(offer, "no offer")
        accepted = answerer.request({"cmd": "accept", "endpoint": offer["endpoint"], **extra}, "endpoint", limit)
        self.assertIsNotNone(accepted, "no answer")
        self.assertTrue(accepted["candidates"], "the answer has no loopback candidate")
        for c in accepted["candidates"]:
            self.assertEqual(c.split()[4], "127.0.0.1", c)
        answered = offerer.request(
            {"cmd": "answer", "endpoint": accepted["endpoint"], "candidates": accepted["candidates"]}, "ok", limit
        )
        self.assertEqual(answered, {"ok": True})

        is_open = lambda e: e["event"] == "open" and e["label"] == label  # noqa: E731
        self.assertIsNotNone(offerer.wait_event(is_open, limit), "the offerer's channel did not open")
        self.assertIsNotNone(answerer.wait_event(is_open, limit), "the answerer's channel did not open")

        def received(size, what):
            start = time.monotonic()
            e = offerer.wait_event(lambda e: e["event"] == "message", scaled(60 if size > SIZES[-1] else 30))
            print(f"  {names[0]} -> {names[1]}: {what}: {time.monotonic() - start:.3f} s", file=sys.stderr)
            self.assertIsNotNone(e, f"{what}: nothing arrived")
            self.assertEqual((e["label"], e["size"], e["sha256"]), (label, size, pattern_digest(size)), what)

        # Both greetings reach the offerer: its own echoed, then the answerer's
        # (or the other way round; each is the byte 0 and the label).
        greeting = hashlib.sha256(b"\x00" + label.encode()).hexdigest()
        for _ in range(2):
            e = offerer.wait_event(lambda e: e["event"] == "message", limit)
            self.assertIsNotNone(e, "a greeting did not arrive")
            self.assertEqual((e["size"], e["sha256"]), (len(label) + 1, greeting))

        for size in sizes:
            with self.subTest(direction="there and back", size=size):
                sent = offerer.request({"cmd": "send", "label": label, "size": size, "pattern": True}, "ok", limit)
                self.assertEqual(sent, {"ok": True})
                received(size, f"{size} bytes there and back")
            with self.subTest(direction="answerer to offerer", size=size):
                sent = answerer.request({"cmd": "send", "label": label, "size": size, "pattern": True}, "ok", limit)
                self.assertEqual(sent, {"ok": True})
                received(size, f"{size} bytes from the answerer")

        # Nothing more arrives than was sent.
        stray = offerer.wait_event(lambda e: e["event"] == "message", 0.3)
        self.assertIsNone(stray)

        self.assertEqual(offerer.request({"cmd": "close"}, "ok", limit), {"ok": True})
        closed = answerer.wait_event(lambda e: e["event"] == "close" or e.get("state") in ("closed", "failed"), limit)
        self.assertIsNotNone(closed, "the answerer did not see the close")
        self.assertEqual(answerer.request({"cmd": "close"}, "ok", limit), {"ok": True})


class PeerPair(PairCase):
    def test_werift_offers_aiortc_answers(self):
        self.pair(werift_argv, aiortc_argv, ("werift", "aiortc"))

    def test_aiortc_offers_werift_answers(self):
        self.pair(aiortc_argv, werift_argv, ("aiortc", "werift"))

    def test_werift_offers_werift_answers(self):
        self.pair(werift_argv, werift_argv, ("werift", "werift"))

    def test_aiortc_offers_aiortc_answers(self):
        self.pair(aiortc_argv, aiortc_argv, ("aiortc", "aiortc"))


class LargeMessages(PairCase):
    def test_werift_offers_aiortc_answers(self):
        self.pair(werift_argv, aiortc_argv, ("werift", "aiortc"), [5 << 20], 16 << 20)

    def test_aiortc_offers_werift_answers(self):
        self.pair(aiortc_argv, werift_argv, ("aiortc", "werift"), [5 << 20], 16 << 20)


if __name__ == "__main__":
    if len(sys.argv) > 2 and sys.argv[1] == "--node":
        NODE = sys.argv[2]
        del sys.argv[1:3]
    unittest.main(verbosity=2)
