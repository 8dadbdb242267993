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
BENCH=traffic_bench
LAB_DEFAULT_PREFIX=qbbench
# shellcheck source=bench/lablib.sh
source bench/lablib.sh
trap lab_cleanup EXIT
trap 'exit 130' INT TERM

lab_require iperf3 python3 sqlite3
lab_up
lab_iperf_server
lab_wait_server

# Mbit/s received by the far end of one iperf3 run.
rate() { lab_iperf_mbit "$SECS" "$@"; }

kernel_up=$(rate)
kernel_down=$(rate -R)

# No command port; the core is ready once its rules are in place.
printf 'CommandPort=0\n' >"$WORK/qbcore.conf"
lab_start_core '-A QB-PRE -i to-cli -j NFQUEUE'
lab_cpu_mark
core_up=$(rate)
core_down=$(rate -R)
cpu=$(lab_cpu_percent)

printf '%-28s %10s %10s\n' "" "cli->srv" "srv->cli"
printf '%-28s %7s Mb/s %5s Mb/s\n' "kernel forwarding" "$kernel_up" "$kernel_down"
printf '%-28s %7s Mb/s %5s Mb/s\n' "through qbcore (no rules)" "$core_up" "$core_down"
python3 -c "print('%-28s %10.2f %10.2f' % ('ratio core/kernel', $core_up/$kernel_up, $core_down/$kernel_down))"
printf '%-28s %9s%%\n' "qbcore CPU (of one core)" "$cpu"
