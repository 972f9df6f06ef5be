"""A scripted WebSocket server for the tests (python3-websockets).

usage: ws_server.py PORT [CERT KEY]

Paths: /redirect answers 301, /missing 404, /plain 200 without upgrading, /slow
never answers the upgrade; anything else upgrades. Binary messages are echoed,
except these commands:
  headers    -> the upgrade request's header fields, one "Name: value" per line
  text:XYZ   -> a text message XYZ
  ping       -> a ping, then the binary message "after-ping"
  pong       -> an unsolicited pong, then "after-pong"
  close      -> the closing handshake
  drop       -> the TCP connection dropped at once, without a close message
                (and over TLS without the closing alert)
  silence    -> nothing
  pieces:N:S -> one binary message of N fragments of S bytes each
"""
import asyncio
import http
import ssl
import sys

import websockets


async def process_request(path, headers):
    if path.startswith("/redirect"):
        return http.HTTPStatus.MOVED_PERMANENTLY, [("Location", "/elsewhere")], b""
    if path.startswith("/missing"):
        return http.HTTPStatus.NOT_FOUND, [], b"not here"
    if path.startswith("/plain"):
        return http.HTTPStatus.OK, [], b"hello"
    if path.startswith("/slow"):
        await asyncio.sleep(3600)
    return None


async def handler(ws, path):
    try:
        async for message in ws:
            if isinstance(message, str):
                await ws.send(message.encode())
                continue
            if message == b"headers":
                await ws.send("\n".join(f"{k}: {v}" for k, v in ws.request_headers.raw_items()).encode())
            elif message.startswith(b"text:"):
                await ws.send(message[5:].decode())
            elif message == b"ping":
                await ws.ping(b"p")
                await ws.send(b"after-ping")
            elif message == b"pong":
                await ws.pong(b"q")
                await ws.send(b"after-pong")
            elif message == b"close":
                await ws.close()
                return
            elif message == b"drop":
                ws.transport.abort()
                return
            elif message == b"silence":
                pass
            elif message.startswith(b"pieces:"):
                _, count, size = message.split(b":")
                piece = b"x" * int(size)
                await ws.send(piece for _ in range(int(count)))
            else:
                await ws.send(message)
    except websockets.ConnectionClosed:
        pass


async def main():
    port = int(sys.argv[1])
    context = None
    if len(sys.argv) > 3:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(sys.argv[2], sys.argv[3])
    async with websockets.serve(handler, "127.0.0.1", port, ssl=context, process_request=process_request,
                                max_size=None, compression=None):
        await asyncio.Future()


asyncio.run(main())
