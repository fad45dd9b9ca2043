#!/usr/bin/env python3
"""A TCP relay that shapes a loopback link in user space, for kernels without netem: it forwards a listening
port to an upstream one with a shared rate limit on the answers, a fixed one-way delay in both directions, and
connections reset (RST) after a random number of answer bytes, drawn around a mean. It counts what it carried.

    python3 bench/shaper.py --listen 8080 --upstream 8081 --rate-mbit 20 --delay-ms 75 --reset-mean-mib 8

bench/links.py runs it in-process (Relay) so it can read the counters while a run goes on.
"""

import argparse
import asyncio
import collections
import random
import socket
import struct
import threading
import time

PIECE = 16384  # bytes written at a time, so connections take turns at the rate limit


class Profile:
    def __init__(self, rate_mbit=0.0, delay_ms=0.0, reset_mean_mib=0.0, seed=1):
        self.rate = rate_mbit * 1e6 / 8  # bytes per second of answers; 0 = unlimited
        self.delay = delay_ms / 1000.0  # one way, added in each direction
        self.reset_mean = reset_mean_mib * 2**20  # 0 = never
        self.seed = seed

    def __str__(self):
        parts = [f"{self.rate * 8 / 1e6:g} Mbit/s" if self.rate else "unlimited",
                 f"{self.delay * 2000:g} ms round trip"]
        if self.reset_mean:
            parts.append(f"resets every {self.reset_mean / 2**20:g} MiB on average")
        return ", ".join(parts)


class Counters:
    def __init__(self):
        self.lock = threading.Lock()
        self.answer_bytes = 0  # delivered to clients
        self.connections = 0
        self.peak_connections = 0
        self.open = 0
        self.resets = 0

    def snapshot(self):
        with self.lock:
            return {"answer_bytes": self.answer_bytes, "connections": self.connections,
                    "peak_connections": self.peak_connections, "resets": self.resets}


class RateLimit:
    """One link's worth of bandwidth, handed out first come, first served."""

    def __init__(self, rate):
        self.rate = rate
        self.next_free = 0.0

    async def take(self, n):
        if not self.rate:
            return
        now = time.monotonic()
        start = max(now, self.next_free)
        self.next_free = start + n / self.rate
        if self.next_free - now > 0.001:
            await asyncio.sleep(self.next_free - now)


class Relay:
    def __init__(self, listen_port, upstream_port, profile):
        self.listen_port = listen_port
        self.upstream_port = upstream_port
        self.profile = profile
        self.counters = Counters()
        self.rng = random.Random(profile.seed)
        self.loop = None
        self.thread = None
        self.ready = threading.Event()
        self.rate = RateLimit(profile.rate)

    @property
    def buffer(self):
        # What a link holds in flight: its bandwidth-delay product, and room for one read beyond it.
        return max(65536, int(2 * self.profile.rate * self.profile.delay)) + 65536

    # -- in a thread of its own ---------------------------------------------------------------------------

    def start(self):
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()
        if not self.ready.wait(10):
            raise RuntimeError("relay did not start")
        return self

    def stop(self):
        if self.loop:
            self.loop.call_soon_threadsafe(self._stop.set)
        if self.thread:
            self.thread.join(10)

    def set_profile(self, profile):
        """A new profile for connections opened from now on."""
        def apply():
            self.profile = profile
            self.rate.rate = profile.rate
            self.rng = random.Random(profile.seed)
        self.loop.call_soon_threadsafe(apply)

    def _run(self):
        asyncio.run(self.serve())

    async def serve(self):
        self.loop = asyncio.get_running_loop()
        self._stop = asyncio.Event()
        server = await asyncio.start_server(self.handle, "127.0.0.1", self.listen_port, reuse_address=True)
        self.ready.set()
        async with server:
            await self._stop.wait()

    # -- one connection -----------------------------------------------------------------------------------

    async def handle(self, client_r, client_w):
        c = self.counters
        with c.lock:
            c.connections += 1
            c.open += 1
            c.peak_connections = max(c.peak_connections, c.open)
        budget = self.rng.expovariate(1.0 / self.profile.reset_mean) if self.profile.reset_mean else None
        try:
            up_r, up_w = await asyncio.open_connection("127.0.0.1", self.upstream_port)
        except OSError:
            client_w.close()
            with c.lock:
                c.open -= 1
            return
        reset = asyncio.Event()
        tasks = [asyncio.create_task(self.pipe(client_r, up_w, False, None, reset)),
                 asyncio.create_task(self.pipe(up_r, client_w, True, budget, reset))]
        resetting = asyncio.create_task(reset.wait())
        await asyncio.wait(tasks + [resetting], return_when=asyncio.FIRST_COMPLETED)
        resetting.cancel()
        if reset.is_set():
            with c.lock:
                c.resets += 1
            sock = client_w.get_extra_info("socket")
            if sock is not None:
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            client_w.transport.abort()
            up_w.transport.abort()
        else:
            await asyncio.wait(tasks)
        for t in tasks:
            t.cancel()
        for w in (client_w, up_w):
            w.close()
        with c.lock:
            c.open -= 1

    async def pipe(self, reader, writer, answers, budget, reset):
        """Copies one direction with the delay. Answers also take the rate limit, count, and reset the
        connection once `budget` bytes (when given) have gone through."""
        queue = collections.deque()
        more = asyncio.Event()
        done = False

        async def read():
            nonlocal done
            try:
                while True:
                    data = await reader.read(65536)
                    if not data:
                        break
                    queue.append((time.monotonic() + self.profile.delay, data))
                    more.set()
                    while sum(len(d) for _, d in queue) > self.buffer:  # a full buffer pushes back
                        await asyncio.sleep(0.002)
            except (ConnectionError, OSError):
                pass
            done = True
            more.set()

        reading = asyncio.create_task(read())
        sent = 0
        try:
            while True:
                if not queue:
                    if done:
                        break
                    more.clear()
                    await more.wait()
                    continue
                due, data = queue.popleft()
                wait = due - time.monotonic()
                if wait > 0:
                    await asyncio.sleep(wait)
                for i in range(0, len(data), PIECE):
                    piece = data[i:i + PIECE]
                    if budget is not None and sent + len(piece) > budget:
                        piece = piece[:max(0, int(budget - sent))]
                        if piece:
                            await self._send(writer, piece, answers)
                        reset.set()
                        return
                    await self._send(writer, piece, answers)
                    sent += len(piece)
            if writer.can_write_eof():
                writer.write_eof()
        except (ConnectionError, OSError):
            pass
        finally:
            reading.cancel()

    async def _send(self, writer, piece, answer):
        if answer:
            await self.rate.take(len(piece))
        writer.write(piece)
        await writer.drain()
        if answer:
            with self.counters.lock:
                self.counters.answer_bytes += len(piece)


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--listen", type=int, default=8080)
    p.add_argument("--upstream", type=int, required=True)
    p.add_argument("--rate-mbit", type=float, default=0)
    p.add_argument("--delay-ms", type=float, default=0, help="one-way delay, added in each direction")
    p.add_argument("--reset-mean-mib", type=float, default=0)
    p.add_argument("--seed", type=int, default=1)
    a = p.parse_args()
    relay = Relay(a.listen, a.upstream, Profile(a.rate_mbit, a.delay_ms, a.reset_mean_mib, a.seed)).start()
    print(f"relaying 127.0.0.1:{a.listen} -> 127.0.0.1:{a.upstream}: {relay.profile}", flush=True)
    try:
        while True:
            time.sleep(5)
            print(relay.counters.snapshot(), flush=True)
    except KeyboardInterrupt:
        relay.stop()


if __name__ == "__main__":
    main()
