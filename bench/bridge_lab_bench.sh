#!/usr/bin/env bash
# Throughput across a bridge of the core versus the kernel's own bridge, in
# the bridge lab (cli 10.77.3.1 -- br -- srv 10.77.3.2).
#
#   bench/bridge_lab_bench.sh [path/to/qbcore] [seconds] [rate in bytes/s]
#   QB_LAB_OFFLOADS=off bench/bridge_lab_bench.sh ...   without packet merging
#
# Runs iperf3 TCP cli -> srv and back across br three ways in one run: the
# kernel's bridge (ip link add type bridge) joining br's ports; qbcore bridging
# them with no rule; qbcore with a shaping rule of the given rate (default
# 50,000,000 B/s) on br-cli. Prints the rates, the ratios to the kernel's
# bridge and the core's CPU use (user + system time over its runs, in per
# cent of one core). Needs root; builds and removes its own lab.
set -euo pipefail
cd "$(dirname "$0")/.."

QBCORE=${1:-build/default/apps/qbcore}
SECS=${2:-10}
RATE=${3:-50000000}
BENCH=bridge_lab_bench
LAB_DEFAULT_PREFIX=qbbrbench
# shellcheck source=bench/lablib.sh
source bench/lablib.sh
trap lab_cleanup EXIT
trap 'exit 130' INT TERM

lab_require iperf3 python3 sqlite3
lab_up bridge
lab_iperf_server

# Mbit/s received by the far end of one iperf3 run (0 when it failed),
# without its first two seconds (slow start, and the burst a rule's full
# bucket lets through).
rate() { lab_iperf_mbit "$SECS" -O 2 "$@"; }

# The kernel's bridge.
bash "$LAB" exec br ip link add kbr type bridge
bash "$LAB" exec br ip link set br-cli master kbr
bash "$LAB" exec br ip link set br-srv master kbr
bash "$LAB" exec br ip link set kbr up
lab_wait_server
kernel_up=$(rate)
kernel_down=$(rate -R)
bash "$LAB" exec br ip link del kbr

# The core's bridge, made through its command port.
printf 'CommandPort=%s\n' "$LAB_CORE_PORT" >"$WORK/qbcore.conf"
lab_start_core
cli_id=$(lab_adapter_id br-cli)
lab_add_bridge segment "$cli_id" "$(lab_adapter_id br-srv)"
lab_wait_server

measure() {
    lab_cpu_mark
    up=$(rate)
    down=$(rate -R)
    cpu=$(lab_cpu_percent)
}
measure
free_up=$up free_down=$down free_cpu=$cpu
lab_add_rule shaped "$RATE" "$RATE" "$cli_id" 0
sleep 2
measure
shaped_up=$up shaped_down=$down shaped_cpu=$cpu

rate_mbit=$(python3 -c "print('%.0f' % ($RATE * 8 / 1e6))")
printf '%-34s %10s %10s %8s\n' "" "cli->srv" "srv->cli" "core CPU"
printf '%-34s %5s Mb/s %5s Mb/s\n' "kernel bridge" "$kernel_up" "$kernel_down"
printf '%-34s %5s Mb/s %5s Mb/s %7s%%\n' "qbcore bridge, no rule" "$free_up" "$free_down" "$free_cpu"
printf '%-34s %5s Mb/s %5s Mb/s %7s%%\n' "qbcore bridge, rule $rate_mbit Mb/s" "$shaped_up" \
    "$shaped_down" "$shaped_cpu"
python3 -c "
k = ($kernel_up, $kernel_down)
for name, v in (('ratio no rule/kernel', ($free_up, $free_down)),
                ('ratio rule/kernel', ($shaped_up, $shaped_down))):
    print('%-34s %10.3f %10.3f' % (name, v[0] / max(k[0], 1), v[1] / max(k[1], 1)))"
