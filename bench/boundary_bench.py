#!/usr/bin/env python3
"""What outside clients can do to a core on loopback: slow clients, a flood of
aborted connections, and a small gzip body of many XML elements.

    bench/boundary_bench.py [path/to/qbcore] [--part slow|flood|bomb]...

Runs the core on the memory driver in a scratch folder (no root, no traffic)
on a free loopback port, and prints:

  slow   64 connections from 127.0.0.1-4, each sending one header line every
         10 s; meanwhile the administrator (loopback, empty password) posts a
         command every 5 s: the time each answer took, or that none came.
  flood  20,000 connections that promise a body, send half of it and reset,
         as fast as one client can: the rows the event log gained.
  bomb   a gzip body of 128 MB of "<a/>" as one command document: the core's
         peak resident size (VmHWM) before and after, and the answer.
"""
import argparse
import base64
import gzip
import os
import socket
import sqlite3
import struct
import subprocess
import sys
import tempfile
import threading
import time

AUTH = "Authorization: Basic " + base64.b64encode(b"admin:").decode() + "\r\n"
COMMAND = (b"<root><command>XmlGetAdapters</command><status><value>0</value><message/></status>"
           b"</root>")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Core:
    def __init__(self, qbcore, work):
        self.port = free_port()
        self.data = os.path.join(work, "data")
        conf = os.path.join(work, "qbcore.conf")
        with open(conf, "w") as f:
            f.write("CommandPort=%d\n" % self.port)
        self.proc = subprocess.Popen(
            [qbcore, "run", "--driver=memory", "--data-dir", self.data, "--config", conf],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for _ in range(200):
            if self.post(COMMAND, timeout=2)[0] == 200:
                return
            time.sleep(0.1)
        raise SystemExit("the core did not answer")

    def post(self, body, timeout=20, gzipped=False):
        head = "POST / HTTP/1.1\r\nHost: x\r\n" + AUTH + "Connection: close\r\n"
        if gzipped:
            head += "Content-Encoding: gzip\r\n"
        head += "Content-Length: %d\r\n\r\n" % len(body)
        try:
            with socket.create_connection(("127.0.0.1", self.port), timeout=timeout) as s:
                s.sendall(head.encode() + body)
                answer = b""
                while True:
                    chunk = s.recv(65536)
                    if not chunk:
                        break
                    answer += chunk
        except OSError as e:
            return 0, str(e)
        status = int(answer.split(b" ", 2)[1]) if answer.startswith(b"HTTP/") else 0
        return status, answer.split(b"\r\n\r\n", 1)[-1][:200].decode(errors="replace")

    def peak_kb(self):
        with open("/proc/%d/status" % self.proc.pid) as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
        return 0

    def event_rows(self):
        db = sqlite3.connect("file:%s/Quenbrook.DB?mode=ro" % self.data, uri=True, timeout=10)
        try:
            return db.execute("SELECT COUNT(*) FROM EVENT").fetchone()[0]
        finally:
            db.close()

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def slow(core, seconds=40):
    stop = threading.Event()
    held = []
    for i in range(64):
        s = socket.socket()
        s.bind(("127.0.0.%d" % (1 + i % 4), 0))
        try:
            s.connect(("127.0.0.1", core.port))
            s.sendall(b"POST / HTTP/1.1\r\nHost: x\r\n")
            held.append(s)
        except OSError:
            s.close()

    def trickle():
        while not stop.wait(10):
            for s in list(held):
                try:
                    s.sendall(b"X-Slow: 1\r\n")
                except OSError:
                    held.remove(s)
                    s.close()

    t = threading.Thread(target=trickle)
    t.start()
    time.sleep(3)
    start = time.monotonic()
    while time.monotonic() - start < seconds:
        t0 = time.monotonic()
        status, _ = core.post(COMMAND, timeout=20)
        took = time.monotonic() - t0
        print("slow: administrator %s after %.2f s" %
              ("answered" if status == 200 else "not answered (%s)" % status, took))
        time.sleep(max(0.0, 5 - took))
    stop.set()
    t.join()
    still = 0
    for s in held:
        s.setblocking(False)
        try:
            still += 1 if s.recv(1) else 0
        except BlockingIOError:
            still += 1
        except OSError:
            pass
    print("slow: %d of 64 slow connections still open after %.0f s" %
          (still, time.monotonic() - start + 3))
    for s in held:
        s.close()


def flood(core, count=20000):
    before = core.event_rows()
    head = ("POST / HTTP/1.1\r\nHost: x\r\n" + AUTH + "Content-Length: 100\r\n\r\n").encode()
    start = time.monotonic()
    for _ in range(count):
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        try:
            s.connect(("127.0.0.1", core.port))
            s.sendall(head + b"x" * 50)
        except OSError:
            pass
        s.close()
    took = time.monotonic() - start
    time.sleep(5)  # the log is written once a second
    print("flood: %d aborted connections in %.1f s added %d event rows" %
          (count, took, core.event_rows() - before))


def bomb(core, megabytes=128):
    text = (b"<root><command>XmlGetRules</command><status><value>0</value></status>" +
            b"<a/>" * (megabytes * 262144) + b"</root>")
    body = gzip.compress(text, 9)
    del text
    before = core.peak_kb()
    status, answer = core.post(body, timeout=600, gzipped=True)
    time.sleep(1)
    print("bomb: %d KB gzip of %d MB text: HTTP %s (%s); peak RSS %.0f MB before, %.0f MB after" %
          (len(body) // 1024, megabytes, status, answer.strip()[:80], before / 1024,
           core.peak_kb() / 1024))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("qbcore", nargs="?", default="build/default/apps/qbcore")
    parser.add_argument("--part", action="append", choices=["slow", "flood", "bomb"])
    args = parser.parse_args()
    for part in args.part or ["slow", "flood", "bomb"]:
        with tempfile.TemporaryDirectory() as work:
            core = Core(args.qbcore, work)
            try:
                {"slow": slow, "flood": flood, "bomb": bomb}[part](core)
            finally:
                core.stop()


if __name__ == "__main__":
    sys.exit(main())
