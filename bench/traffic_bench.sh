#!/usr/bin/env bash
# Throughput through the core versus plain kernel forwarding, in the lab.
#
#   bench/traffic_bench.sh [path/to/qbcore] [seconds]
#   QB_LAB_OFFLOADS=off bench/traffic_bench.sh ...   without packet merging
#
# Runs iperf3 TCP cli -> srv (and the reverse) through rtr twice: first with
# the kernel forwarding alone, then with qbcore in rtr (no rules: every packet
# passes through the core's queues). Prints both rates, their ratio and the
# core's CPU use (user + system time over the run, in per cent of one core).
# Needs root; builds and removes its own lab.
set -euo pipefail
cd "$(dirname "$0")/.."

QBCORE=${1:-build/default/apps/qbcore}
SECS=${2:-10}
export QB_LAB_PREFIX=${QB_LAB_PREFIX:-qbbench}
LAB=scripts/lab.sh
WORK=$(mktemp -d)
CORE_PID=""
SERVER_PID=""

cleanup() {
    [ -n "$CORE_PID" ] && kill -TERM "$CORE_PID" 2>/dev/null && wait "$CORE_PID" 2>/dev/null || true
    [ -n "$SERVER_PID" ] && kill "$SERVER_PID" 2>/dev/null && wait "$SERVER_PID" 2>/dev/null || true
    bash "$LAB" down || true
    rm -rf "$WORK"
}
trap cleanup EXIT

[ -x "$QBCORE" ] || { echo "traffic_bench: no qbcore at $QBCORE (build first)" >&2; exit 1; }
bash "$LAB" down
bash "$LAB" up
echo "offloads: ${QB_LAB_OFFLOADS:-on} (on: the kernel's defaults, as the lab sets them; off: no merging)"
bash "$LAB" exec srv iperf3 -s -B 10.77.2.2 >/dev/null 2>&1 &
SERVER_PID=$!
for _ in $(seq 50); do
    bash "$LAB" exec cli iperf3 -c 10.77.2.2 -t 1 -J >/dev/null 2>&1 && break
    sleep 0.1
done

# Mbit/s received by the far end of one iperf3 run.
rate() {
    timeout $((SECS + 20)) bash "$LAB" exec cli iperf3 -c 10.77.2.2 -t "$SECS" -J "$@" |
        python3 -c 'import json,sys; print("%.0f" % (json.load(sys.stdin)["end"]["sum_received"]["bits_per_second"]/1e6))'
}

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

kernel_up=$(rate)
kernel_down=$(rate -R)

printf 'CommandPort=0\n' > "$WORK/qbcore.conf"
bash "$LAB" exec rtr "$QBCORE" run --data-dir "$WORK/data" --config "$WORK/qbcore.conf" &
CORE_PID=$!
# The core is ready once its rules are in place.
for _ in $(seq 100); do
    bash "$LAB" exec rtr iptables-save -t mangle 2>/dev/null | grep -q NFQUEUE && break
    sleep 0.1
done
hz=$(getconf CLK_TCK)
t0=$(cpu_ticks "$CORE_PID")
s0=$(date +%s.%N)
core_up=$(rate)
core_down=$(rate -R)
t1=$(cpu_ticks "$CORE_PID")
s1=$(date +%s.%N)
cpu=$(python3 -c "print('%.0f' % (100.0 * ($t1 - $t0) / $hz / ($s1 - $s0)))")

printf '%-28s %10s %10s\n' "" "cli->srv" "srv->cli"
printf '%-28s %7s Mb/s %5s Mb/s\n' "kernel forwarding" "$kernel_up" "$kernel_down"
printf '%-28s %7s Mb/s %5s Mb/s\n' "through qbcore (no rules)" "$core_up" "$core_down"
python3 -c "print('%-28s %10.2f %10.2f' % ('ratio core/kernel', $core_up/$kernel_up, $core_down/$kernel_down))"
printf '%-28s %9s%%\n' "qbcore CPU (of one core)" "$cpu"
