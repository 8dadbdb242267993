#!/usr/bin/env bash
# How much usage a kill -9 of the core under traffic loses.
#
#   bench/crash_loss_lab_bench.sh [path/to/qbcore] [iperf3 rate] [kill after seconds]
#
# In the lab (QB_LAB_PREFIX, default qbcrash), qbcore runs in rtr with one
# Unlimited rule on rtr's cli side. iperf3 TCP runs cli -> srv at the given
# rate (default 200M):
#   1. 20 s, then the core stops normally (its last flush books everything):
#      what the rule booked per byte iperf3 carried (frame headers and the
#      ACKs of the other direction count too) is the calibration factor.
#   2. The core starts again; 60 s of iperf3, and the core is killed with
#      SIGKILL after the given number of seconds (default 45). The traffic
#      goes on unshaped and uncounted (the queue rules bypass a dead core).
#   3. After iperf3 ends the core starts again and reports, through qbctl
#      XmlGetUsageUngrouped, what it had booked before it died.
# Prints what iperf3 carried until the kill (from its per-second intervals,
# times the factor) against what was booked, and the loss in bytes and in
# seconds of traffic: at most one flush interval (30 s) is the promise. Needs
# root; builds and removes its own lab.
set -euo pipefail
cd "$(dirname "$0")/.."

QBCORE=${1:-build/default/apps/qbcore}
RATE=${2:-200M}
KILL_AFTER=${3:-45}
BENCH=crash_loss_lab_bench
LAB_DEFAULT_PREFIX=qbcrash
# shellcheck source=bench/lablib.sh
source bench/lablib.sh
IPERF_PID=""

cleanup() {
    stop_pid "$IPERF_PID" 10
    lab_cleanup 100
}
trap cleanup EXIT
trap 'exit 130' INT TERM

lab_require iperf3 python3 sqlite3
lab_up
lab_iperf_server
printf 'CommandPort=%s\n' "$LAB_CORE_PORT" >"$WORK/qbcore.conf"

CTL() { bash "$LAB" exec rtr "$QBCTL" -p "$LAB_CORE_PORT" "$@"; }
start_core() { lab_start_core '-A QB-PRE -i to-cli -j NFQUEUE'; }

# Bytes received plus sent over every stream and day of the usage tables.
booked() {
    CTL -s id=0 -s limit=0 XmlGetUsageUngrouped | python3 -c '
import re, sys
text = sys.stdin.read()
print(sum(int(v) for v in re.findall(r"<(?:recv|send)bytes>(\d+)</", text)))'
}

# Bytes iperf3 sent in the first `$2` seconds of the run in JSON file $1
# (its per-second intervals; the interval the moment falls in counts pro rata).
carried_until() {
    python3 - "$1" "$2" <<'PY'
import json, sys
run = json.load(open(sys.argv[1]))
until = float(sys.argv[2])
total = 0.0
for interval in run["intervals"]:
    s = interval["sum"]
    if s["end"] <= until:
        total += s["bytes"]
    elif s["start"] < until:
        total += s["bytes"] * (until - s["start"]) / (s["end"] - s["start"])
print("%.0f" % total)
PY
}

start_core
lab_add_rule counted 0 0 "$(lab_adapter_id to-cli)" 0
lab_wait_server
before=$(booked)

echo "== 1. calibration: 20 s at $RATE, then a normal stop"
timeout 60 bash "$LAB" exec cli iperf3 -c 10.77.2.2 -b "$RATE" -t 20 -J > "$WORK/calibration.json"
kill -TERM "$CORE_PID"
wait "$CORE_PID" || true
CORE_PID=""
start_core
calibrated=$(($(booked) - before))
sent1=$(carried_until "$WORK/calibration.json" 1000)
factor=$(python3 -c "print($calibrated / $sent1)")
echo "iperf3 sent $sent1 bytes, the rule booked $calibrated: factor $factor"

echo "== 2. 60 s at $RATE, kill -9 of the core after $KILL_AFTER s"
before=$(booked)
started=$(date +%s.%N)
timeout 90 bash "$LAB" exec cli iperf3 -c 10.77.2.2 -b "$RATE" -t 60 -J > "$WORK/killed.json" &
IPERF_PID=$!
sleep "$KILL_AFTER"
kill -KILL "$CORE_PID"
killed=$(date +%s.%N)
wait "$CORE_PID" 2>/dev/null || true
CORE_PID=""
wait "$IPERF_PID"
IPERF_PID=""

echo "== 3. restart and read what was booked"
start_core
booked2=$(($(booked) - before))
python3 - "$WORK/killed.json" "$started" "$killed" "$factor" "$booked2" <<'PY'
import json, sys
run = json.load(open(sys.argv[1]))
started, killed, factor, booked = map(float, sys.argv[2:6])
# iperf3's clock starts once its connections are up; its start time stamp
# has whole seconds only, so the script's own start time is used and the
# connection set-up (well below a second in the lab) counts as traffic time.
until = killed - started
sent = 0.0
for interval in run["intervals"]:
    s = interval["sum"]
    if s["end"] <= until:
        sent += s["bytes"]
    elif s["start"] < until:
        sent += s["bytes"] * (until - s["start"]) / (s["end"] - s["start"])
expected = sent * factor
rate = expected / until
loss = expected - booked
print("core killed after %.1f s; iperf3 sent %.0f bytes until then, the core saw about %.0f"
      % (until, sent, expected))
print("booked after the restart: %.0f bytes" % booked)
print("lost: %.0f bytes = %.1f s of traffic at %.1f MB/s (the promise: at most 30 s)"
      % (loss, loss / rate, rate / 1e6))
PY
