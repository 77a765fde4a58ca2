#!/usr/bin/env python3
"""A TCP relay on loopback for the network benchmarks.

Listens on 127.0.0.1:LISTEN and forwards every connection to 127.0.0.1:TARGET (nginx). Each
direction delivers what it read DELAY_MS later, so a round trip costs twice the delay, as on a
distant link (a TLS handshake and every request pay it; the bandwidth is loopback's). Counts the
bytes forwarded each way per connection and, with --cut-after N, closes the first connection on
which the server has sent N bytes, right after those N bytes (both sides, without a TLS
close_notify: what a dropped link looks like to the client).

When a connection ends, one line is appended to --log:
    conn <number> up <client-to-server bytes> down <server-to-client bytes> [cut]
Stop the relay with SIGTERM.

    python3 bench/delay_relay.py --listen 24491 --target 30443 --delay-ms 25 --log relay.log
"""

import argparse
import asyncio
import signal
import sys
import time

READ_SIZE = 256 * 1024


class Relay:
    def __init__(self, args):
        self.args = args
        self.delay = args.delay_ms / 1000.0
        self.connections = 0
        self.cut_done = False
        self.log = open(args.log, "a", buffering=1)
        self.open = {}  # connection number -> counter, while it lasts

    def write(self, number, counter, note=""):
        self.log.write("conn %d up %d down %d%s%s\n" % (
            number, counter["up"], counter["down"], " cut" if counter["cut"] else "", note))

    async def pump(self, reader, writer, counter, name, is_down, stop):
        """Reads from `reader` and writes each block DELAY later to `writer`."""
        queue = asyncio.Queue()

        async def deliver():
            while True:
                due, data = await queue.get()
                if data is None:
                    return
                wait = due - time.monotonic()
                if wait > 0:
                    await asyncio.sleep(wait)
                writer.write(data)
                await writer.drain()

        sender = asyncio.create_task(deliver())
        try:
            while not stop.is_set():
                data = await reader.read(READ_SIZE)
                if not data:
                    break
                if is_down and self.args.cut_after and not self.cut_done:
                    room = self.args.cut_after - counter[name]
                    if len(data) >= room:
                        data = data[:room]
                        self.cut_done = True
                        counter["cut"] = True
                        counter[name] += len(data)
                        await queue.put((time.monotonic() + self.delay, data))
                        stop.set()
                        break
                counter[name] += len(data)
                await queue.put((time.monotonic() + self.delay, data))
        except (ConnectionError, OSError):
            pass
        finally:
            await queue.put((0, None))
            try:
                await sender
            except (ConnectionError, OSError):
                pass
            stop.set()

    async def handle(self, client_reader, client_writer):
        self.connections += 1
        number = self.connections
        counter = {"up": 0, "down": 0, "cut": False}
        self.open[number] = counter
        try:
            server_reader, server_writer = await asyncio.open_connection("127.0.0.1",
                                                                         self.args.target)
        except OSError:
            del self.open[number]
            client_writer.close()
            return
        stop = asyncio.Event()
        up = asyncio.create_task(
            self.pump(client_reader, server_writer, counter, "up", False, stop))
        down = asyncio.create_task(
            self.pump(server_reader, client_writer, counter, "down", True, stop))
        await stop.wait()
        if counter["cut"]:
            # Let the last forwarded bytes go out, then drop both sides.
            await down
            up.cancel()
        else:
            # One side ended: let the other finish what is in flight.
            await asyncio.wait({up, down}, timeout=self.delay * 2 + 1)
            for task in (up, down):
                task.cancel()
        for writer in (client_writer, server_writer):
            try:
                writer.close()
            except OSError:
                pass
        del self.open[number]
        self.write(number, counter)

    async def run(self):
        server = await asyncio.start_server(self.handle, "127.0.0.1", self.args.listen,
                                            reuse_address=True)
        done = asyncio.Event()
        loop = asyncio.get_running_loop()
        loop.add_signal_handler(signal.SIGTERM, done.set)
        loop.add_signal_handler(signal.SIGINT, done.set)
        print("listening", flush=True)
        async with server:
            await done.wait()
        # Connections still open when the relay stops are counted too.
        for number, counter in sorted(self.open.items()):
            self.write(number, counter, " open")
        self.open.clear()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--listen", type=int, required=True)
    parser.add_argument("--target", type=int, required=True)
    parser.add_argument("--delay-ms", type=float, default=0)
    parser.add_argument("--cut-after", type=int, default=0,
                        help="close the first connection once the server sent this many bytes")
    parser.add_argument("--log", required=True)
    args = parser.parse_args()
    asyncio.run(Relay(args).run())
    return 0


if __name__ == "__main__":
    sys.exit(main())
