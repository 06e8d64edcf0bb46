#!/usr/bin/env python3
"""A real WebSocket client (python3-websockets): handshake, text, binary and a
two-fragment message must come back unchanged. Usage: ws_echo_client.py URL"""
import asyncio
import sys

import websockets


async def main(url):
    async with websockets.connect(url, open_timeout=20, close_timeout=2) as ws:
        await ws.send("hello raven")
        assert await asyncio.wait_for(ws.recv(), 20) == "hello raven"
        await ws.send(b"\x00\x01\x02binary")
        assert await asyncio.wait_for(ws.recv(), 20) == b"\x00\x01\x02binary"
        await ws.send(["frag", "mented"])
        assert await asyncio.wait_for(ws.recv(), 20) == "fragmented"


try:
    asyncio.run(main(sys.argv[1]))
except (AssertionError, Exception) as e:  # noqa: BLE001 - any failure fails the test
    print("ws client failed:", repr(e), file=sys.stderr)
    sys.exit(1)
