#!/usr/bin/env bash
# Latency through a saturated rule, with fair queueing off and on, next to tc.
#
#   bench/latency_lab_bench.sh [path/to/qbcore]
#   QB_BENCH_PINGS=200 bench/latency_lab_bench.sh ...   more pings per case
#
# 1. Latency: at 1,000,000 and 10,000,000 B/s a rule on rtr's cli-side
#    adapter (to-cli) limits both directions; pings cli -> 10.77.2.2 (0.05 s
#    apart, QB_BENCH_PINGS of them, 100 by default) go idle and while 1 and
#    then 8 TCP flows cli -> srv fill the limit. Each case gives the average
#    and the 99th percentile of the round trips and what they add to the idle
#    ping of the same shaper. Shapers: the core with "queue.fairness" 0 and 1
#    (CONFIG, written while the core is stopped), then, the core stopped, an
#    HTB qdisc at the same rate with its default leaf queue on rtr's to-srv and
#    to-cli, then CAKE at the same rate where the kernel has it (else the line
#    says so).
# 2. Resends at 100,000,000 B/s: one TCP flow cli -> srv for 10 s through the
#    core (fairness off and on) and HTB; over the window 3-9 s the segments
#    cli's TCP sent again and the wire rate (srv eth0's rx_bytes).
#
# Needs root, iperf3, ping, tc, python3 and sqlite3. Builds its own lab (prefix
# QB_LAB_PREFIX, default "qblat"), uses only the lab's 10.77.x addresses, stops
# only the processes it started (by PID) and removes the lab, the qdiscs and
# its files on exit. Every wait and loop is bounded; a run takes about eight
# minutes. On a small shared machine the figures wobble from run to run.
set -euo pipefail
cd "$(dirname "$0")/.."

QBCORE=${1:-build/default/apps/qbcore}
BENCH=latency_lab_bench
LAB_DEFAULT_PREFIX=qblat
# shellcheck source=bench/lablib.sh
source bench/lablib.sh
SERVER=10.77.2.2
RESULTS="$WORK/results"
PINGS=${QB_BENCH_PINGS:-100}
SERVER_PID=""
CLIENT_PID=""
NAP_PID=""
QDISC_DEVS=""

cleanup() {
    stop_pid "$NAP_PID" 10
    stop_pid "$CLIENT_PID" 10
    stop_pid "$SERVER_PID" 10
    stop_pid "$CORE_PID" 100
    for dev in $QDISC_DEVS; do
        bash "$LAB" exec rtr tc qdisc del dev "$dev" root 2>/dev/null || true
    done
    lab_cleanup 100
}
trap cleanup EXIT
trap 'exit 130' INT TERM

lab_require iperf3 ping tc sqlite3 python3 ip
if ! [[ "$PINGS" =~ ^[0-9]+$ ]] || [ "$PINGS" -lt 10 ] || [ "$PINGS" -gt 2000 ]; then
    say "QB_BENCH_PINGS must be 10..2000"
    exit 2
fi

now() { date +%s.%N; }
nap() {
    sleep "$1" &
    NAP_PID=$!
    wait "$NAP_PID"
    NAP_PID=""
}
sleep_until() {
    local left
    left=$(python3 -c "import time; print(max(0.0, $1 + $2 - time.time()))")
    nap "$left"
}
rx_bytes() { bash "$LAB" exec srv cat /sys/class/net/eth0/statistics/rx_bytes; }
retrans() {
    bash "$LAB" exec cli cat /proc/net/snmp |
        awk '$1 == "Tcp:" { if (!n) { for (i = 2; i <= NF; i++) if ($i == "RetransSegs") f = i; n = 1 } else print $f }'
}

# --- the core --------------------------------------------------------------------

# Starts the core with "queue.fairness" set to $1: the row is written while no
# core runs (on a fresh lab the core first makes the database), and the core
# reads it at start.
start_core() {
    printf 'CommandPort=%s\n' "$LAB_CORE_PORT" >"$WORK/qbcore.conf"
    local ready=('-A QB-PRE -i to-cli -j NFQUEUE' '-A QB-POST -o to-cli -j NFQUEUE'
        '-A QB-PRE -i to-srv -j NFQUEUE' '-A QB-POST -o to-srv -j NFQUEUE')
    lab_start_core "${ready[@]}"
    local stored
    stored=$(query "SELECT PARAM_VALUE FROM CONFIG WHERE PARAM_NAME = 'queue.fairness'" || true)
    if [ "${stored:-0}" != "$1" ]; then
        stop_core
        sql "INSERT OR REPLACE INTO CONFIG (PARAM_NAME, PARAM_VALUE) VALUES ('queue.fairness', '$1')"
        lab_start_core "${ready[@]}"
    fi
    CLI_ADAPTER=$(lab_adapter_id to-cli) || exit 1
}

stop_core() {
    stop_pid "$CORE_PID" 100
    CORE_PID=""
    for _ in $(seq 50); do
        bash "$LAB" exec rtr iptables-save -t mangle 2>/dev/null | grep -q NFQUEUE || return 0
        sleep 0.1
    done
    say "qbcore left its NFQUEUE rules in rtr behind"
    exit 1
}

set_rule() {
    lab_clear_rules
    nap 1.5
    lab_add_rule bench "$1" "$1" "$CLI_ADAPTER" 0
    nap 2
}

# --- qdiscs ------------------------------------------------------------------------

# HTB with its default leaf queue at $1 B/s on both of rtr's egress interfaces.
htb_on() {
    for dev in to-srv to-cli; do
        bash "$LAB" exec rtr tc qdisc add dev "$dev" root handle 1: htb default 10
        QDISC_DEVS="$QDISC_DEVS $dev"
        bash "$LAB" exec rtr tc class add dev "$dev" parent 1: classid 1:10 htb \
            rate "$(($1 * 8))bit" ceil "$(($1 * 8))bit"
    done
}

# CAKE at $1 B/s; false (and nothing left behind) when the kernel lacks it.
cake_on() {
    for dev in to-srv to-cli; do
        if ! bash "$LAB" exec rtr tc qdisc add dev "$dev" root cake bandwidth "$(($1 * 8))bit" \
            2>/dev/null; then
            qdisc_off
            return 1
        fi
        QDISC_DEVS="$QDISC_DEVS $dev"
    done
}

qdisc_off() {
    for dev in $QDISC_DEVS; do
        bash "$LAB" exec rtr tc qdisc del dev "$dev" root 2>/dev/null || true
    done
    QDISC_DEVS=""
}

# --- iperf3 ------------------------------------------------------------------------

start_server() {
    bash "$LAB" exec srv iperf3 -s -1 -B "$SERVER" >/dev/null 2>&1 &
    SERVER_PID=$!
    for _ in $(seq 100); do
        bash "$LAB" exec srv cat /proc/net/tcp | grep -q ':1451 00000000:0000 0A' && return 0
        alive "$SERVER_PID" || break
        sleep 0.1
    done
    say "iperf3 server did not start"
    exit 1
}

start_client() {
    timeout -k 2 $(($1 + 10)) bash "$LAB" exec cli iperf3 -c "$SERVER" -t "$1" -P "$2" \
        --connect-timeout 3000 >/dev/null 2>&1 &
    CLIENT_PID=$!
}

finish_test() {
    for _ in $(seq 150); do
        alive "$CLIENT_PID" || break
        sleep 0.1
    done
    stop_pid "$CLIENT_PID" 10
    CLIENT_PID=""
    for _ in $(seq 30); do
        alive "$SERVER_PID" || break
        sleep 0.1
    done
    stop_pid "$SERVER_PID" 10
    SERVER_PID=""
}

# --- 1. latency --------------------------------------------------------------------

# shaper, rate, flows (0: idle). The pings start after three seconds of load.
latency() {
    local shaper=$1 rate=$2 flows=$3
    say "latency: $shaper, $rate B/s, $flows flows"
    local pings="$WORK/ping.txt"
    if [ "$flows" -gt 0 ]; then
        start_server
        start_client $((PINGS / 20 + 6)) "$flows"
        nap 3
    fi
    timeout $((PINGS / 10 + 15)) bash "$LAB" exec cli ping -n -c "$PINGS" -i 0.05 -W 5 "$SERVER" \
        >"$pings" 2>&1 || true
    [ "$flows" -gt 0 ] && finish_test
    python3 - "$pings" "$shaper" "$rate" "$flows" >>"$RESULTS" <<'EOF'
import re, sys
path, shaper, rate, flows = sys.argv[1:]
times = sorted(float(m.group(1)) for m in re.finditer(r"time=([\d.]+) ms", open(path).read()))
if times:
    avg = sum(times) / len(times)
    p99 = times[min(len(times) - 1, int(round(0.99 * len(times) + 0.5)) - 1)]
    print("latency|%s|%s|%s|%.3f|%.3f|%d" % (shaper, rate, flows, avg, p99, len(times)))
else:
    print("latency|%s|%s|%s|-|-|0" % (shaper, rate, flows))
EOF
}

latency_set() {
    local shaper=$1 rate=$2
    latency "$shaper" "$rate" 0
    latency "$shaper" "$rate" 1
    nap 1
    latency "$shaper" "$rate" 8
    nap 1
}

# --- 2. resends --------------------------------------------------------------------

resends() {
    local shaper=$1 rate=$2
    say "resends: $shaper, $rate B/s"
    start_server
    local t0 b0 s0 b1 s1 r0 r1
    t0=$(now)
    start_client 10 1
    sleep_until "$t0" 3
    r0=$(retrans)
    b0=$(rx_bytes)
    s0=$(now)
    sleep_until "$t0" 9
    b1=$(rx_bytes)
    s1=$(now)
    r1=$(retrans)
    finish_test
    echo "resend|$shaper|$rate|$(python3 -c "print('%.0f' % (($b1 - $b0) / ($s1 - $s0)))")|$((r1 - r0))" \
        >>"$RESULTS"
}

# --- the run -------------------------------------------------------------------------

started=$(now)
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
lab_up

for fairness in 0 1; do
    start_core "$fairness"
    for rate in 1000000 10000000; do
        set_rule "$rate"
        latency_set "qbcore fairness $fairness" "$rate"
    done
    set_rule 100000000
    resends "qbcore fairness $fairness" 100000000
    stop_core
done

for rate in 1000000 10000000; do
    htb_on "$rate"
    latency_set "tc htb" "$rate"
    qdisc_off
    if cake_on "$rate"; then
        latency_set "tc cake" "$rate"
        qdisc_off
    else
        echo "missing|tc cake|$rate" >>"$RESULTS"
    fi
done
htb_on 100000000
resends "tc htb" 100000000
qdisc_off

total=$(python3 -c "print('%.0f' % ($(now) - $started))")
load_after=$(cut -d' ' -f1-3 /proc/loadavg)

python3 - "$RESULTS" "$total" "$load_before" "$load_after" "$PINGS" <<'EOF'
import sys
results, total, before, after, pings = sys.argv[1:]
lat, res, missing = {}, [], []
for line in open(results):
    f = line.rstrip("\n").split("|")
    if f[0] == "latency":
        lat[(f[1], f[2], f[3])] = f[4:]
    elif f[0] == "resend":
        res.append(f[1:])
    elif f[0] == "missing":
        missing.append("%s at %s B/s" % (f[1], f[2]))

print("run took %s s; load average before %s, after %s" % (total, before, after))
print()
print("Latency: %s pings cli -> 10.77.2.2 at 0.05 s; TCP flows cli -> srv" % pings)
print("%-20s %11s %6s %9s %9s %10s %10s %6s" % ("shaper", "rate B/s", "flows", "avg ms",
                                                "p99 ms", "avg+ ms", "p99+ ms", "pings"))
for (shaper, rate, flows), (avg, p99, n) in lat.items():
    idle = lat.get((shaper, rate, "0"))
    plus_avg = plus_p99 = "-"
    if idle and idle[0] != "-" and avg != "-" and flows != "0":
        plus_avg = "%.3f" % (float(avg) - float(idle[0]))
        plus_p99 = "%.3f" % (float(p99) - float(idle[0]))
    print("%-20s %11s %6s %9s %9s %10s %10s %6s" % (shaper, "{:,}".format(int(rate)), flows, avg,
                                                    p99, plus_avg, plus_p99, n))
for m in missing:
    print("not measured: %s (the kernel has no such qdisc)" % m)
print()
print("Resends: one TCP flow cli -> srv, window 3-9 s")
print("%-20s %13s %14s %10s %8s" % ("shaper", "rate B/s", "wire B/s", "wire/rate", "resent"))
for shaper, rate, wire, resent in res:
    print("%-20s %13s %14s %10.3f %8s" % (shaper, "{:,}".format(int(rate)),
                                          "{:,}".format(int(wire)), float(wire) / float(rate),
                                          resent))
EOF
