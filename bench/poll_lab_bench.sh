#!/usr/bin/env bash
# Fifty consoles polling live usage while about 1 Gb/s passes through the core.
#
#   bench/poll_lab_bench.sh [path/to/qbcore] [seconds] [iperf3 rate]
#
# In the lab (QB_LAB_PREFIX, default qbpoll), qbcore runs in rtr with one rule
# on rtr's cli side (Unlimited, tracked by source address). iperf3 TCP runs
# cli -> srv at the given rate (default 1G) three times: without pollers, with
# QB_POLL_CLIENTS (default 50) clients in rtr posting XmlGetRealTimeUsage
# once a second each over loopback (bench/poll_clients.py), and without
# pollers again. Prints the three rates, the cost of the pollers against the
# mean of the two runs without, the core's CPU use in each run and the
# pollers' latencies (median, 99th percentile, largest). Needs root; builds
# and removes its own lab.
set -euo pipefail
cd "$(dirname "$0")/.."

QBCORE=${1:-build/default/apps/qbcore}
SECS=${2:-20}
RATE=${3:-1G}
CLIENTS=${QB_POLL_CLIENTS:-50}
BENCH=poll_lab_bench
LAB_DEFAULT_PREFIX=qbpoll
# shellcheck source=bench/lablib.sh
source bench/lablib.sh
POLL_PID=""

cleanup() {
    stop_pid "$POLL_PID" 10
    lab_cleanup 100
}
trap cleanup EXIT
trap 'exit 130' INT TERM

lab_require iperf3 python3 sqlite3
lab_up
lab_iperf_server
printf 'CommandPort=%s\n' "$LAB_CORE_PORT" >"$WORK/qbcore.conf"
lab_start_core '-A QB-PRE -i to-cli -j NFQUEUE'
lab_add_rule polled 0 0 "$(lab_adapter_id to-cli)" 1
lab_wait_server

# One iperf3 run: "Mbit/s received, core CPU in per cent of one core".
run() {
    local mbit
    lab_cpu_mark
    mbit=$(lab_iperf_mbit "$SECS" -b "$RATE")
    echo "$mbit $(lab_cpu_percent)"
}

read -r quiet1 cpu1 < <(run)
bash "$LAB" exec rtr python3 bench/poll_clients.py 127.0.0.1 "$LAB_CORE_PORT" "$CLIENTS" $((SECS + 4)) \
    > "$WORK/poll.json" &
POLL_PID=$!
sleep 2
read -r polled cpu2 < <(run)
wait "$POLL_PID"
POLL_PID=""
read -r quiet2 cpu3 < <(run)

echo "load average before the last run: $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) cores"
printf '%-34s %8s %8s\n' "iperf3 TCP cli->srv at $RATE" "Mb/s" "core CPU"
printf '%-34s %8s %7s%%\n' "without pollers" "$quiet1" "$cpu1"
printf '%-34s %8s %7s%%\n' "$CLIENTS pollers, once a second" "$polled" "$cpu2"
printf '%-34s %8s %7s%%\n' "without pollers again" "$quiet2" "$cpu3"
python3 -c "q = ($quiet1 + $quiet2) / 2.0; print('throughput cost of the pollers: %.1f%% (%.0f of %.0f Mb/s)' % (100.0 * (q - $polled) / q, q - $polled, q))"
python3 -c "import json; r = json.load(open('$WORK/poll.json')); print('poller latency: %d requests, %d failed, median %s ms, 99th percentile %s ms, largest %s ms' % (r['requests'], r['failures'], r['p50_ms'], r['p99_ms'], r['max_ms']))"
