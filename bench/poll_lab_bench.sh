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
SERVER_PID=""
POLL_PID=""

cleanup() {
    stop_pid "$POLL_PID" 10
    stop_pid "$SERVER_PID" 10
    lab_cleanup 100
}
trap cleanup EXIT
trap 'exit 130' INT TERM

lab_require iperf3 python3 sqlite3
bash "$LAB" down >/dev/null 2>&1 || true
bash "$LAB" up
bash "$LAB" exec srv iperf3 -s -B 10.77.2.2 >/dev/null 2>&1 &
SERVER_PID=$!
printf 'CommandPort=%s\n' "$LAB_CORE_PORT" >"$WORK/qbcore.conf"
lab_start_core '-A QB-PRE -i to-cli -j NFQUEUE'
lab_add_rule polled 0 0 "$(lab_adapter_id to-cli)" 1
for _ in $(seq 50); do
    bash "$LAB" exec cli iperf3 -c 10.77.2.2 -t 1 >/dev/null 2>&1 && break
    sleep 0.1
done

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
HZ=$(getconf CLK_TCK)

# One iperf3 run: "Mbit/s received, core CPU in per cent of one core".
run() {
    local t0 s0 t1 s1 mbit
    t0=$(cpu_ticks "$CORE_PID")
    s0=$(date +%s.%N)
    mbit=$(timeout $((SECS + 20)) bash "$LAB" exec cli iperf3 -c 10.77.2.2 -b "$RATE" -t "$SECS" -J |
        python3 -c 'import json,sys; print("%.0f" % (json.load(sys.stdin)["end"]["sum_received"]["bits_per_second"]/1e6))')
    t1=$(cpu_ticks "$CORE_PID")
    s1=$(date +%s.%N)
    echo "$mbit $(python3 -c "print('%.0f' % (100.0 * ($t1 - $t0) / $HZ / ($s1 - $s0)))")"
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
