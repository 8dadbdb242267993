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
SERVER_PID=""

cleanup() {
    stop_pid "$SERVER_PID"
    lab_cleanup
}
trap cleanup EXIT

lab_require iperf3 python3 sqlite3
bash "$LAB" down
bash "$LAB" bridge-up
echo "offloads: ${QB_LAB_OFFLOADS:-on} (on: the kernel's defaults, as the lab sets them; off: no merging)"
bash "$LAB" exec srv iperf3 -s -B 10.77.3.2 >/dev/null 2>&1 &
SERVER_PID=$!

# Mbit/s received by the far end of one iperf3 run (0 when it failed),
# without its first two seconds (slow start, and the burst a rule's full
# bucket lets through).
rate() {
    timeout $((SECS + 22)) bash "$LAB" exec cli iperf3 -c 10.77.3.2 -t "$SECS" -O 2 -J "$@" |
        python3 -c 'import json,sys
try: print("%.0f" % (json.load(sys.stdin)["end"]["sum_received"]["bits_per_second"]/1e6))
except Exception: print(0)'
}

# Waits (bounded) until iperf3 reaches the server across br.
reachable() {
    for _ in $(seq 50); do
        bash "$LAB" exec cli iperf3 -c 10.77.3.2 -t 1 -J >/dev/null 2>&1 && return 0
        sleep 0.2
    done
    say "the server cannot be reached across br"
    exit 1
}

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

# The kernel's bridge.
bash "$LAB" exec br ip link add kbr type bridge
bash "$LAB" exec br ip link set br-cli master kbr
bash "$LAB" exec br ip link set br-srv master kbr
bash "$LAB" exec br ip link set kbr up
reachable
kernel_up=$(rate)
kernel_down=$(rate -R)
bash "$LAB" exec br ip link del kbr

# The core's bridge, made through its command port.
printf 'CommandPort=%s\n' "$LAB_CORE_PORT" >"$WORK/qbcore.conf"
bash "$LAB" exec br "$QBCORE" run --data-dir "$WORK/data" --config "$WORK/qbcore.conf" \
    >"$WORK/core.log" 2>&1 &
CORE_PID=$!
for _ in $(seq 200); do
    [ "$(query "SELECT COUNT(*) FROM EVENT WHERE MESSAGE_TEXT LIKE '% started'")" = 1 ] && break
    alive "$CORE_PID" || break
    sleep 0.1
done
ctl() { bash "$LAB" exec br timeout 30 "$QBCTL" -p "$LAB_CORE_PORT" -t 20 "$@" >/dev/null; }
cli_id=$(lab_adapter_id br-cli)
srv_id=$(lab_adapter_id br-srv)
printf '%s' "<root><item><id>0</id><name>segment</name><srcadapterid>$cli_id</srcadapterid>\
<dstadapterid>$srv_id</dstadapterid></item></root>" >"$WORK/bridge.xml"
ctl -a "$WORK/bridge.xml" XmlAddBridge
reachable

hz=$(getconf CLK_TCK)
measure() {
    local t0 s0 t1 s1
    t0=$(cpu_ticks "$CORE_PID")
    s0=$(date +%s.%N)
    up=$(rate)
    down=$(rate -R)
    t1=$(cpu_ticks "$CORE_PID")
    s1=$(date +%s.%N)
    cpu=$(python3 -c "print('%.0f' % (100.0 * ($t1 - $t0) / $hz / ($s1 - $s0)))")
}
measure
free_up=$up free_down=$down free_cpu=$cpu
printf '%s' "<root><item><id>0</id><name>shaped</name><enabled>1</enabled>\
<adapterid>$cli_id</adapterid><srcaddr/><dstaddr/><srcport/><dstport/><mappingport/>\
<ratevalue><asstring>$RATE:$RATE</asstring></ratevalue><tracking>0</tracking><hwaddrmatch/>\
<ipheadmatch/><timepenalty/><sizepenalty/><connpenalty/><widethrottle/><notifications/>\
</item></root>" >"$WORK/rule.xml"
ctl -a "$WORK/rule.xml" XmlAddRule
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
