#!/usr/bin/env python3
"""Scriptable HTTPS server for the network tests.

Started by the test fixture (tests/support/tls_test_server.cpp), never by hand in a test run.
It listens on loopback with several certificates, one listener per certificate kind, each on the
same port number for 127.0.0.1 and ::1 so that "localhost:PORT" reaches the same kind whichever
address family a client picks. Every accepted TLS connection reads one request head and then
plays the next scripted response (or the default one) as raw bytes and pauses, so malformed and
hostile responses are as easy to script as good ones.

Control runs over stdin/stdout, one JSON object per line:
  -> {"cmd": "script", "responses": [R, ...]}   queue responses, played in order
  -> {"cmd": "default", "response": R}          played when the queue is empty
  -> {"cmd": "requests"}                        requests seen so far (and clears the list)
  -> {"cmd": "reset"}                           forget queue, default and requests
  -> {"cmd": "stop"}
  <- {"ok": true, ...} after each command; the first line is {"ready": true, "ports": {...}}.
A response R is {"actions": [A, ...]} where A is one of
  {"send": HEX}                                  write these bytes
  {"pauseMs": N}                                 wait
  {"trickle": HEX, "count": N, "intervalMs": M}  write the chunk N times, pausing M ms before each
  {"endless": N, "intervalMs": M}                write N-byte chunks until the client goes away
  {"reset": true}                                abort the connection with a TCP reset
  {"abort": true}                                close without the TLS close_notify
The connection is closed cleanly (close_notify) after the last action.
"""

import argparse
import json
import os
import socket
import ssl
import struct
import sys
import threading
import time

KINDS = ("valid", "expired", "notyetvalid", "wronghost", "untrusted")
MAX_REQUEST_HEAD = 65536
UNSCRIPTED = {"actions": [{"send": b"HTTP/1.1 500 Unscripted\r\nContent-Length: 0\r\n\r\n".hex()}]}


class State:
    def __init__(self):
        self.lock = threading.Lock()
        self.queue = []
        self.default = UNSCRIPTED
        self.requests = []
        self.stopping = False

    def next_response(self):
        with self.lock:
            if self.queue:
                return self.queue.pop(0)
            return self.default

    def record(self, entry):
        with self.lock:
            self.requests.append(entry)

    def take_requests(self):
        with self.lock:
            taken = [dict(entry) for entry in self.requests]
            self.requests = []
            return taken


STATE = State()


def bind_pair():
    """Binds 127.0.0.1 and ::1 to one free port number; ::1 is skipped when it is missing."""
    for _ in range(50):
        v4 = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        v4.bind(("127.0.0.1", 0))
        port = v4.getsockname()[1]
        if not socket.has_ipv6:
            return port, v4, None
        v6 = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
        v6.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
        try:
            v6.bind(("::1", port))
        except OSError as error:
            v6.close()
            if error.errno == 99:  # EADDRNOTAVAIL: this machine has no ::1
                return port, v4, None
            v4.close()
            continue
        return port, v4, v6
    raise RuntimeError("no free port pair on loopback")


def read_head(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(4096)
        if not chunk:
            return None
        data += chunk
        if len(data) > MAX_REQUEST_HEAD:
            return None
    return data.split(b"\r\n\r\n", 1)[0] + b"\r\n\r\n"


def play(conn, response):
    """Plays one response; returns False when the connection must not be closed cleanly."""
    for action in response.get("actions", []):
        if "send" in action:
            conn.sendall(bytes.fromhex(action["send"]))
        elif "pauseMs" in action:
            time.sleep(action["pauseMs"] / 1000.0)
        elif "trickle" in action:
            chunk = bytes.fromhex(action["trickle"])
            for _ in range(action.get("count", 1)):
                time.sleep(action.get("intervalMs", 0) / 1000.0)
                conn.sendall(chunk)
        elif "endless" in action:
            chunk = b"x" * action["endless"]
            interval = action.get("intervalMs", 0) / 1000.0
            while not STATE.stopping:
                conn.sendall(chunk)
                if interval:
                    time.sleep(interval)
        elif action.get("reset"):
            conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            return False
        elif action.get("abort"):
            return False
    return True


def serve(raw, kind, family, context):
    # Recorded at once, so that a test asking right after its request finds it.
    entry = {"kind": kind, "family": family, "head": "", "tls": "", "error": "", "headMs": ""}
    STATE.record(entry)
    conn = raw
    clean = True
    try:
        raw.settimeout(60)
        conn = context.wrap_socket(raw, server_side=True)
        entry["tls"] = conn.version() or ""
        head = read_head(conn)
        if head is None:
            entry["error"] = "no request"
            return
        entry["headMs"] = str(int(time.monotonic() * 1000))
        entry["head"] = head.hex()
        response = STATE.next_response()
        clean = play(conn, response)
        if clean:
            try:
                conn.settimeout(2)
                conn = conn.unwrap()
            except (OSError, ValueError):
                pass
    except (OSError, ssl.SSLError) as error:
        entry["error"] = type(error).__name__ + ": " + str(error)
    finally:
        try:
            conn.close()
        except OSError:
            pass


def accept_loop(listener, kind, family, context):
    while True:
        try:
            raw, _ = listener.accept()
        except OSError:
            return
        threading.Thread(target=serve, args=(raw, kind, family, context), daemon=True).start()


def silent_loop(listener, held):
    """Accepts TCP connections and never answers (a TLS handshake that never completes)."""
    while True:
        try:
            raw, _ = listener.accept()
        except OSError:
            return
        held.append(raw)


def context_for(certs, kind):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(os.path.join(certs, kind + ".crt"), os.path.join(certs, kind + ".key"))
    return context


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--certs", required=True, help="directory with <kind>.crt and <kind>.key")
    args = parser.parse_args()

    ports = {}
    held = []
    ipv6 = True
    for kind in KINDS + ("silent",):
        port, v4, v6 = bind_pair()
        ports[kind] = port
        ipv6 = ipv6 and v6 is not None
        for listener, family in ((v4, "ipv4"), (v6, "ipv6")):
            if listener is None:
                continue
            listener.listen(64)
            if kind == "silent":
                target, extra = silent_loop, (held,)
            else:
                target, extra = accept_loop, (kind, family, context_for(args.certs, kind))
            threading.Thread(target=target, args=(listener,) + extra, daemon=True).start()
    # A port that nothing listens on: bound once to learn a free number, then closed.
    probe = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    probe.bind(("127.0.0.1", 0))
    ports["closed"] = probe.getsockname()[1]
    probe.close()

    print(json.dumps({"ready": True, "ipv6": ipv6, "ports": ports}), flush=True)
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        command = json.loads(line)
        reply = {"ok": True}
        if command["cmd"] == "script":
            with STATE.lock:
                STATE.queue.extend(command["responses"])
        elif command["cmd"] == "default":
            with STATE.lock:
                STATE.default = command["response"]
        elif command["cmd"] == "requests":
            reply["requests"] = STATE.take_requests()
        elif command["cmd"] == "reset":
            with STATE.lock:
                STATE.queue = []
                STATE.default = UNSCRIPTED
                STATE.requests = []
        elif command["cmd"] == "stop":
            break
        else:
            reply = {"ok": False}
        print(json.dumps(reply), flush=True)
    STATE.stopping = True
    print(json.dumps({"ok": True}), flush=True)


if __name__ == "__main__":
    main()
