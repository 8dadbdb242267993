#!/usr/bin/env python3
"""Consoles polling live usage: CLIENTS threads each post XmlGetRealTimeUsage
(ITEMS items) to the core's command port once a second for SECONDS seconds,
over one kept-alive connection each (as the console does), spread evenly over
the second. Prints one line of JSON: requests, failures, median, 99th
percentile and largest latency in milliseconds (request sent to reply read).

    poll_clients.py HOST PORT [CLIENTS] [SECONDS] [ITEMS]

Logs in as "admin" with the password in QB_PASSWORD (empty by default, which
the core accepts from loopback only). The core takes at most 16 connections
from one address, as a console is one machine: towards a loopback HOST every
client has an address of its own (127.0.0.2, 127.0.0.3, ...), as fifty
consoles on fifty machines would.
"""
import base64
import http.client
import json
import os
import sys
import threading
import time

host, port = sys.argv[1], int(sys.argv[2])
clients = int(sys.argv[3]) if len(sys.argv) > 3 else 50
seconds = int(sys.argv[4]) if len(sys.argv) > 4 else 20
items = int(sys.argv[5]) if len(sys.argv) > 5 else 20

body = ("<root><items>%d</items><command>XmlGetRealTimeUsage</command><status><value>0"
        "</value><message/></status></root>" % items).encode()
auth = base64.b64encode(("admin:" + os.environ.get("QB_PASSWORD", "")).encode()).decode()
headers = {"Authorization": "Basic " + auth}

lock = threading.Lock()
latencies = []
failures = [0]


def poll(index):
    time.sleep(index / clients)
    source = ("127.0.0.%d" % (2 + index), 0) if host.startswith("127.") else None
    conn = None
    next_at = time.monotonic()
    for _ in range(seconds):
        start = time.monotonic()
        ok = False
        try:
            if conn is None:
                conn = http.client.HTTPConnection(host, port, timeout=10,
                                                  source_address=source)
            conn.request("POST", "/", body, headers)
            reply = conn.getresponse().read()
            ok = b"<value>1</value>" in reply
        except (OSError, http.client.HTTPException):
            if conn is not None:
                conn.close()
            conn = None
        elapsed = (time.monotonic() - start) * 1000.0
        with lock:
            if ok:
                latencies.append(elapsed)
            else:
                failures[0] += 1
        next_at += 1.0
        time.sleep(max(0.0, next_at - time.monotonic()))
    if conn is not None:
        conn.close()


threads = [threading.Thread(target=poll, args=(i,)) for i in range(clients)]
for t in threads:
    t.start()
for t in threads:
    t.join()

latencies.sort()


def percentile(p):
    if not latencies:
        return None
    return round(latencies[min(len(latencies) - 1, int(p / 100.0 * len(latencies)))], 2)


print(json.dumps({"requests": len(latencies) + failures[0], "failures": failures[0],
                  "p50_ms": percentile(50), "p99_ms": percentile(99),
                  "max_ms": round(latencies[-1], 2) if latencies else None}))
