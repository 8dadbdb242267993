#!/usr/bin/env bash
# A flood of new source addresses through a source-tracked rule, in the lab.
#
#   bench/stream_flood_bench.sh [path/to/qbcore] [seconds] [addresses per second]
#
# For each of two rules (every frame on every adapter, Unlimited): one that
# tracks by source address and one that tracks nothing, in that order, with a
# fresh core and database each time:
#  1. an iperf3 TCP transfer cli -> srv through the core alone (for scale),
#  2. the same transfer while a raw-socket sender in cli sends UDP frames to
#     10.77.2.2 port 9, each from a new source address of 10.77.16.0 -
#     10.77.255.255 (61,440 addresses, then it starts over), at the given rate
#     (default 10,000 a second) for the transfer's seconds (default 6).
# It prints the transfer rates, what the sender sent, the rule's streams and
# the share the tracked rule keeps of the untracked rule's rate under flood.
# QB_FLOOD_STREAMS_PER_RULE=N sets the core's limit of streams per rule
# (setting streams.maxperrule) for the runs.
#
# With a qbcore built with QB_LOCK_TIMING (cmake -DQB_LOCK_TIMING=ON), which
# prints the rule list lock's longest hold of every second, it also prints
# the longest hold seen during the flood as "wall/running us +offset": the
# longest in wall-clock time (which includes the holder waiting for a CPU on a
# busy machine), the longest in time the holder ran, where that one ended
# (addr2line -f -C -e qbcore offset) and the timer job that held the lock then
# ("-" when no timer job held it), and the longest running hold of a timer
# job among the seconds a timer job held the lock longest. Other builds show
# "n/a".
#
# Needs root, iperf3, python3 and sqlite3. Builds its own lab (prefix
# QB_LAB_PREFIX, default "qbflood"), sends only to and from the lab's 10.77.x
# addresses, stops only the processes it started (by PID) and removes the lab
# and its files on exit. Every wait and loop is bounded; a run takes about a
# minute.
set -euo pipefail
cd "$(dirname "$0")/.."

QBCORE=${1:-build/default/apps/qbcore}
SECS=${2:-6}
RATE=${3:-10000}
BENCH=stream_flood_bench
LAB_DEFAULT_PREFIX=qbflood
# shellcheck source=bench/lablib.sh
source bench/lablib.sh
FLOOD_PID=""

cleanup() {
    stop_pid "$FLOOD_PID" 10
    lab_cleanup 100
}
trap cleanup EXIT
trap 'exit 130' INT TERM

lab_require iperf3 sqlite3 python3 ip

# The sender: UDP from a new 10.77.x source address per frame to 10.77.2.2:9,
# `rate` frames a second for `secs` seconds at most.
FLOOD_PY='
import socket, struct, sys, time
rate, secs = int(sys.argv[1]), float(sys.argv[2])
s = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
dst = socket.inet_aton("10.77.2.2")
payload = b"\0" * 18
frames = [None] * 61440
for i in range(len(frames)):
    src = bytes((10, 77, 16 + i // 256, i % 256))
    ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + 8 + len(payload), 0, 0, 64, 17, 0, src, dst)
    frames[i] = ip + struct.pack("!HHHH", 40000, 9, 8 + len(payload), 0) + payload
limit = int(rate * secs)
sent = 0
start = time.monotonic()
while sent < limit:
    elapsed = time.monotonic() - start
    if elapsed > secs + 1:
        break
    due = min(limit, int(rate * elapsed) + 1)
    while sent < due:
        s.sendto(frames[sent % len(frames)], ("10.77.2.2", 0))
        sent += 1
    time.sleep(0.001)
print(sent, "%.2f" % (time.monotonic() - start))
'

start_core() {
    rm -rf "$WORK/data"
    printf 'CommandPort=%s\n' "$LAB_CORE_PORT" >"$WORK/qbcore.conf"
    lab_start_core '-A QB-POST -o to-srv -j NFQUEUE'
}

stop_core() {
    # A core that is far behind may take long to wind down: 10 s, then KILL.
    stop_pid "$CORE_PID" 100
    CORE_PID=""
}

# One rule for every frame, Unlimited, tracking by `tracking` (0 none, 1 source
# address); the core reads it within about a second.
set_rule() {
    lab_add_rule flood 0 0 0 "$1"
    if [ -n "${QB_FLOOD_STREAMS_PER_RULE:-}" ]; then
        sql "INSERT OR REPLACE INTO CONFIG (PARAM_NAME, PARAM_VALUE) VALUES \
('streams.maxperrule', '$QB_FLOOD_STREAMS_PER_RULE')"
    fi
    sleep 2
}

# Mbit/s the far end received in one iperf3 run cli -> srv (0 when it failed).
transfer() {
    local json
    json=$(timeout $((SECS + 30)) bash "$LAB" exec cli iperf3 -c 10.77.2.2 -t "$SECS" -J \
        2>/dev/null || true)
    python3 -c '
import json, sys
try:
    print("%.0f" % (json.load(sys.stdin)["end"]["sum_received"]["bits_per_second"] / 1e6))
except Exception:
    print(0)' <<<"$json"
}

# The longest hold among the core's lock reports after line `from`, in
# wall-clock time and in time the holder ran ("n/a" without reports), and
# where the longest running hold ended (an offset into qbcore for addr2line)
# and in which timer job; then the longest running hold among the seconds
# whose longest hold was a timer job's, and that job.
longest_hold() {
    tail -n +"$(($1 + 1))" "$WORK/core.log" |
        awk '/rule list lock held at most/ {
                 n++; if ($8 + 0 > m) m = $8 + 0
                 if ($13 + 0 > r) { r = $13 + 0; w = $16; sub(/,$/, "", w); j = $18 }
                 if ($18 != "-" && $13 + 0 > t) { t = $13 + 0; tj = $18 }
             }
             END {
                 if (!n) { print "n/a"; exit }
                 printf "%s/%s us %s %s; timer job %s us %s\n", m, r, w, j, t + 0, (tj == "" ? "-" : tj)
             }'
}
lock_lines() { wc -l <"$WORK/core.log"; }

# One rule: the transfer alone, then the transfer under flood.
run() {
    local name=$1 tracking=$2 alone flooded from flood_out hold
    start_core
    set_rule "$tracking"
    alone=$(transfer)
    from=$(lock_lines)
    bash "$LAB" exec cli python3 -c "$FLOOD_PY" "$RATE" "$SECS" >"$WORK/flood.out" 2>&1 &
    FLOOD_PID=$!
    flooded=$(transfer)
    for _ in $(seq 100); do
        alive "$FLOOD_PID" || break
        sleep 0.1
    done
    stop_pid "$FLOOD_PID" 10
    FLOOD_PID=""
    flood_out=$(cat "$WORK/flood.out")
    sleep 1  # the second the flood ended in is reported
    hold=$(longest_hold "$from")
    stop_core
    local streams warned
    streams=$(query "SELECT COUNT(*) FROM STREAM")
    warned=$(query "SELECT COUNT(*) FROM EVENT WHERE MESSAGE_TEXT LIKE '%reached%limit%'")
    printf '%-22s %8s Mb/s %8s Mb/s   %-100s %6s %6s   %s\n' "$name" "$alone" "$flooded" \
        "$hold" "${streams:-?}" "${warned:-?}" "$flood_out"
    eval "RESULT_$tracking=$flooded"
}

lab_up
lab_iperf_server
sleep 1
echo "qbcore: $QBCORE; flood: $RATE new source addresses a second for $SECS s;" \
    "streams per rule: ${QB_FLOOD_STREAMS_PER_RULE:-default}"
printf '%-22s %13s %13s   %-100s %6s %6s   %s\n' "rule" "alone" "under flood" \
    "longest hold" "STREAM" "limit" "frames sent, seconds"
run "tracked by source" 1
run "untracked" 0
python3 -c "
u = float('$RESULT_0'); t = float('$RESULT_1')
print('tracked/untracked under flood: %s' % ('%.0f%%' % (100 * t / u) if u > 0 else 'n/a'))"
