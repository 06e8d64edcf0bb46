#!/usr/bin/env python3
"""An HTTP/2 client for the host's tests, on Debian's python3-h2, with prior
knowledge on the plain port. Each mode prints what it saw, a line per event:

  order PORT PATH...   asks for every path at once on one connection and
                       prints "answer PATH STATUS" or "reset PATH" as each ends,
                       then "done"
  stall PORT PATH      reads no answer data (window 0) but pings twice a second;
                       prints "closed after SECONDS" when the host ends it
  reset PORT PATH N    asks for PATH and cancels it at once, N times;
                       prints "no goaway", or "goaway CODE" and then "kept"
                       when frames sent after it are still taken, "reset"
                       when they are refused
  idle PORT PATH       asks for PATH, then waits; prints "answer STATUS",
                       then "goaway CODE after SECONDS" or "closed after
                       SECONDS" (no GOAWAY) when the host ends it
"""
import socket
import sys
import time

import h2.config
import h2.connection
import h2.events
import h2.exceptions
import h2.settings


def connect(port, window=None):
    sock = socket.create_connection(("127.0.0.1", int(port)), timeout=30)
    conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True, header_encoding="utf-8"))
    conn.initiate_connection()
    if window is not None:
        conn.update_settings({h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: window})
    sock.sendall(conn.data_to_send())
    return sock, conn


def ask(conn, path):
    stream = conn.get_next_available_stream_id()
    conn.send_headers(stream, [(":method", "GET"), (":scheme", "http"), (":authority", "localhost"),
                               (":path", path)], end_stream=True)
    return stream


def events(sock, conn):
    """The events of the next read; None once the host closed."""
    data = sock.recv(65536)
    if not data:
        return None
    out = conn.receive_data(data)
    sock.sendall(conn.data_to_send())
    return out


def order(port, paths):
    sock, conn = connect(port)
    streams = {ask(conn, p): p for p in paths}
    sock.sendall(conn.data_to_send())
    status, left = {}, len(streams)
    while left:
        got = events(sock, conn)
        if got is None:
            print("closed", flush=True)
            return
        for e in got:
            if isinstance(e, h2.events.ResponseReceived):
                status[e.stream_id] = dict(e.headers)[":status"]
            elif isinstance(e, h2.events.DataReceived):
                conn.acknowledge_received_data(e.flow_controlled_length, e.stream_id)
            elif isinstance(e, h2.events.StreamEnded):
                print("answer %s %s" % (streams[e.stream_id], status.get(e.stream_id)), flush=True)
                left -= 1
            elif isinstance(e, h2.events.StreamReset):
                print("reset %s" % streams[e.stream_id], flush=True)
                left -= 1
        sock.sendall(conn.data_to_send())
    print("done", flush=True)


def stall(port, path):
    sock, conn = connect(port, window=0)
    ask(conn, path)
    sock.sendall(conn.data_to_send())
    sock.settimeout(0.5)
    start = last_ping = time.monotonic()
    while time.monotonic() - start < 120:
        try:
            if events(sock, conn) is None:
                break
        except socket.timeout:
            pass
        except (ConnectionError, h2.exceptions.ProtocolError):
            break
        if time.monotonic() - last_ping < 0.5:
            continue
        last_ping = time.monotonic()
        try:
            conn.ping(b"stillup!")
            sock.sendall(conn.data_to_send())
        except (OSError, h2.exceptions.ProtocolError):
            break
    print("closed after %.1f" % (time.monotonic() - start), flush=True)


def reset(port, path, count):
    sock, conn = connect(port)
    try:
        for _ in range(int(count)):
            stream = ask(conn, path)
            conn.reset_stream(stream)
            sock.sendall(conn.data_to_send())
    except (OSError, h2.exceptions.ProtocolError):
        pass
    sock.settimeout(10)
    said = None
    try:
        # What was read counts before any write fails: the GOAWAY may come
        # with the host's close.
        while said is None:
            data = sock.recv(65536)
            if not data:
                break
            for e in conn.receive_data(data):
                if isinstance(e, h2.events.ConnectionTerminated):
                    said = "goaway %d" % int(e.error_code)
    except (OSError, h2.exceptions.ProtocolError):
        pass
    if said is None:
        print("no goaway", flush=True)
        return
    print("%s %s" % (said, "kept" if still_taken(sock) else "reset"), flush=True)


def still_taken(sock):
    """Whether the host still reads what a late client sends after its
    GOAWAY, rather than answering it with a reset."""
    ping = b"\x00\x00\x08\x06\x00\x00\x00\x00\x00stillup!"
    try:
        for _ in range(3):
            time.sleep(0.2)
            sock.sendall(ping)
    except OSError:
        return False
    return True


def idle(port, path):
    sock, conn = connect(port)
    ask(conn, path)
    sock.sendall(conn.data_to_send())
    start, said = time.monotonic(), "closed"
    try:
        while said == "closed":
            got = events(sock, conn)
            if got is None:
                break
            for e in got:
                if isinstance(e, h2.events.ResponseReceived):
                    print("answer %s" % dict(e.headers)[":status"], flush=True)
                    start = time.monotonic()
                elif isinstance(e, h2.events.ConnectionTerminated):
                    said = "goaway %d" % int(e.error_code)
    except (OSError, h2.exceptions.ProtocolError):
        pass
    print("%s after %.1f" % (said, time.monotonic() - start), flush=True)


if __name__ == "__main__":
    mode, args = sys.argv[1], sys.argv[2:]
    {"order": lambda: order(args[0], args[1:]), "stall": lambda: stall(*args), "reset": lambda: reset(*args),
     "idle": lambda: idle(*args)}[mode]()
