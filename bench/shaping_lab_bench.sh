#!/usr/bin/env bash
# How closely a rate rule holds its rate, and what it does to latency, in the lab.
#
#   bench/shaping_lab_bench.sh [path/to/qbcore]
#   QB_LAB_OFFLOADS=off bench/shaping_lab_bench.sh ...   without packet merging
#
# 1. Accuracy: a rule on rtr's cli-side adapter (to-cli) limits both
#    directions to 1,000, 1,000,000, 10,000,000 and 100,000,000 B/s in turn
#    (and, for reference, no rule at all). For each, one iperf3 TCP run cli ->
#    srv; the first seconds are left out (a bucket holds a second of its rate,
#    so an idle stream starts with a burst, and TCP starts slowly), then the
#    wire rate is taken over a steady window from srv eth0's rx_bytes. veth
#    counts the Ethernet header, so a full frame counts 1514 bytes, as the rule
#    charges it. Goodput is the receiving iperf3's own figure over the same
#    window; "resent" counts the segments cli's TCP sent again within it (a
#    full queue in the shaper drops frames). At 1,000 B/s a window holds only
#    a dozen or so frames: one frame more or less moves the ratio by several
#    per cent.
# 2. Latency: 20 pings cli -> 10.77.2.2, 0.2 s apart, idle and while 1 and
#    then 8 TCP flows cli -> srv fill a 1,000,000 B/s limit; first through
#    qbcore's rule, then (qbcore stopped) through an HTB qdisc of 8 Mbit/s on
#    rtr's egress interfaces to-srv and to-cli with its default leaf queue.
#
# The rules go in through the command server with qbctl (next to qbcore, or
# QBCTL), as the console would send them; sqlite3 only reads the core's state.
#
# Needs root, iperf3, ping, tc and sqlite3. Builds its own lab (prefix
# QB_LAB_PREFIX, default "qbshape"), uses only the lab's 10.77.x addresses,
# stops only the processes it started (by PID) and removes the lab, the qdiscs
# and its files on exit. Every wait and loop is bounded; a run takes about three
# minutes. On a small shared machine the figures wobble from run to run.
set -euo pipefail
cd "$(dirname "$0")/.."

QBCORE=${1:-build/default/apps/qbcore}
BENCH=shaping_lab_bench
LAB_DEFAULT_PREFIX=qbshape
# shellcheck source=bench/lablib.sh
source bench/lablib.sh
SERVER=10.77.2.2
RESULTS="$WORK/results"
SERVER_PID=""
CLIENT_PID=""
NAP_PID=""
HTB_DEVS=""

cleanup() {
    stop_pid "$NAP_PID" 10
    stop_pid "$CLIENT_PID" 10
    stop_pid "$SERVER_PID" 10
    stop_pid "$CORE_PID" 100
    for dev in $HTB_DEVS; do
        bash "$LAB" exec rtr tc qdisc del dev "$dev" root 2>/dev/null || true
    done
    lab_cleanup 100
}
trap cleanup EXIT
trap 'exit 130' INT TERM

lab_require iperf3 ping tc sqlite3 python3 ip

now() { date +%s.%N; }
# A sleep that a signal cuts short (bash runs traps only between commands).
nap() {
    sleep "$1" &
    NAP_PID=$!
    wait "$NAP_PID"
    NAP_PID=""
}
# Sleeps until `start` + `offset` seconds (at once when that has passed).
sleep_until() {
    local left
    left=$(python3 -c "import time; print(max(0.0, $1 + $2 - time.time()))")
    nap "$left"
}
rx_bytes() { bash "$LAB" exec srv cat /sys/class/net/eth0/statistics/rx_bytes; }
# Segments cli's TCP sent again so far: the sign of frames dropped on the way.
retrans() {
    bash "$LAB" exec cli cat /proc/net/snmp |
        awk '$1 == "Tcp:" { if (!n) { for (i = 2; i <= NF; i++) if ($i == "RetransSegs") f = i; n = 1 } else print $f }'
}

# An enabled rule for every frame on the adapter with `rate` bytes per second
# in and out; the core applies it at once, the sleeps let queued frames of the
# rule before drain and the new stream's bucket fill (the burst the windows
# skip).
set_rule() {
    lab_clear_rules
    nap 1.5
    [ "$1" = 0 ] && return 0
    lab_add_rule bench "$1" "$1" "$CLI_ADAPTER" 0
    nap 2
}

# --- the core --------------------------------------------------------------------

start_core() {
    printf 'CommandPort=%s\n' "$LAB_CORE_PORT" >"$WORK/qbcore.conf"
    lab_start_core '-A QB-PRE -i to-cli -j NFQUEUE' '-A QB-POST -o to-cli -j NFQUEUE' \
        '-A QB-PRE -i to-srv -j NFQUEUE' '-A QB-POST -o to-srv -j NFQUEUE'
    CLI_ADAPTER=$(lab_adapter_id to-cli) || exit 1
}

stop_core() {
    stop_pid "$CORE_PID" 100
    CORE_PID=""
    # With the core gone its queue rules must be gone too, or nothing passes.
    for _ in $(seq 50); do
        bash "$LAB" exec rtr iptables-save -t mangle 2>/dev/null | grep -q NFQUEUE || return 0
        sleep 0.1
    done
    say "qbcore left its NFQUEUE rules in rtr behind"
    exit 1
}

# --- iperf3 ------------------------------------------------------------------------

# A one-test iperf3 server in srv logging per-second receive rates (Kbit/s).
start_server() {
    bash "$LAB" exec srv iperf3 -s -1 -B "$SERVER" -i 1 -f k --forceflush \
        --logfile "$1" >/dev/null 2>&1 &
    SERVER_PID=$!
    for _ in $(seq 100); do
        bash "$LAB" exec srv cat /proc/net/tcp | grep -q ':1451 00000000:0000 0A' && return 0
        alive "$SERVER_PID" || break
        sleep 0.1
    done
    say "iperf3 server did not start"
    exit 1
}

# A bounded iperf3 TCP client cli -> srv in the background: seconds, streams.
start_client() {
    timeout -k 2 $(($1 + 10)) bash "$LAB" exec cli iperf3 -c "$SERVER" -t "$1" -P "$2" \
        --connect-timeout 3000 >/dev/null 2>&1 &
    CLIENT_PID=$!
}

finish_test() {
    # The client's run ends by itself; a slow rate may hold its last exchange
    # in the queue, so it is bounded.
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

# Mean goodput in B/s over the one-second intervals inside [from, to] of a
# server log ("-" when there is none).
goodput() {
    python3 - "$1" "$2" "$3" <<'EOF'
import re, sys
log, lo, hi = sys.argv[1], float(sys.argv[2]), float(sys.argv[3])
rates = []
line_re = re.compile(r"^\[\s*(?:\d+|SUM)\]\s+([\d.]+)-([\d.]+)\s+sec\s+[\d.]+\s+\S+\s+([\d.]+)\s+Kbits/sec")
try:
    text = open(log).read().splitlines()
except OSError:
    text = []
for line in text:
    m = line_re.match(line)
    if not m or "receiver" in line or "sender" in line:
        continue
    start, end, kbits = float(m.group(1)), float(m.group(2)), float(m.group(3))
    if end - start < 1.5 and start >= lo - 0.01 and end <= hi + 0.01:
        rates.append(kbits * 1000 / 8)
print("%.0f" % (sum(rates) / len(rates)) if rates else "-")
EOF
}

# --- 1. accuracy -------------------------------------------------------------------

# rate (0: no rule), run seconds, window start and end (seconds after launch).
accuracy() {
    local rate=$1 secs=$2 from=$3 to=$4
    say "accuracy: rate $rate B/s, $secs s run, window ${from}-${to} s"
    set_rule "$rate"
    local log="$WORK/iperf-$rate.log"
    start_server "$log"
    local t0 b0 s0 b1 s1 r0 r1
    t0=$(now)
    start_client "$secs" 1
    sleep_until "$t0" "$from"
    r0=$(retrans)
    b0=$(rx_bytes)
    s0=$(now)
    sleep_until "$t0" "$to"
    b1=$(rx_bytes)
    s1=$(now)
    r1=$(retrans)
    finish_test
    local wire
    wire=$(python3 -c "print('%.0f' % (($b1 - $b0) / ($s1 - $s0)))")
    echo "accuracy $rate $secs $from $to $wire $(goodput "$log" "$from" "$to") $((r1 - r0))" \
        >>"$RESULTS"
}

# --- 2. latency --------------------------------------------------------------------

# One latency case: label, parallel flows (0: idle). Pings after the load has
# run three seconds; the wire rate is taken over the pings.
latency() {
    local label=$1 flows=$2
    say "latency: $label"
    local pings="$WORK/ping.txt" b0="" s0="" b1 s1
    if [ "$flows" -gt 0 ]; then
        start_server "$WORK/iperf-load.log"
        start_client 12 "$flows"
        nap 3
        b0=$(rx_bytes)
        s0=$(now)
    fi
    timeout 20 bash "$LAB" exec cli ping -n -c 20 -i 0.2 -W 5 "$SERVER" >"$pings" 2>&1 || true
    local wire="-"
    if [ -n "$b0" ]; then
        b1=$(rx_bytes)
        s1=$(now)
        wire=$(python3 -c "print('%.0f' % (($b1 - $b0) / ($s1 - $s0)))")
        finish_test
    fi
    local loss avg max
    loss=$(sed -n 's/.* \([0-9.]*\)% packet loss.*/\1/p' "$pings")
    read -r avg max < <(sed -n 's|^rtt [^=]*= [0-9.]*/\([0-9.]*\)/\([0-9.]*\)/.*|\1 \2|p' "$pings") || true
    echo "latency|$label|${avg:--}|${max:--}|${loss:-100}|$wire" >>"$RESULTS"
}

htb_on() {
    for dev in to-srv to-cli; do
        bash "$LAB" exec rtr tc qdisc add dev "$dev" root handle 1: htb default 10
        HTB_DEVS="$HTB_DEVS $dev"
        bash "$LAB" exec rtr tc class add dev "$dev" parent 1: classid 1:10 htb rate 8mbit ceil 8mbit
    done
}

htb_off() {
    for dev in $HTB_DEVS; do
        bash "$LAB" exec rtr tc qdisc del dev "$dev" root
    done
    HTB_DEVS=""
}

# --- the run -------------------------------------------------------------------------

started=$(now)
lab_up
start_core

accuracy 0 10 3 9
accuracy 1000 30 4 29
accuracy 1000000 10 3 9
accuracy 10000000 10 3 9
accuracy 100000000 10 3 9

set_rule 1000000
latency "idle, qbcore rule" 0
latency "qbcore rule, 1 flow" 1
nap 1
latency "qbcore rule, 8 flows" 8
stop_core

htb_on
latency "idle, tc htb" 0
latency "tc htb, 1 flow" 1
nap 1
latency "tc htb, 8 flows" 8
htb_off

total=$(python3 -c "print('%.0f' % ($(now) - $started))")

python3 - "$RESULTS" "${QB_LAB_OFFLOADS:-on}" "$total" <<'EOF'
import sys
results, offloads, total = sys.argv[1], sys.argv[2], sys.argv[3]
acc, lat = [], []
for line in open(results):
    if line.startswith("accuracy "):
        acc.append(line.split()[1:])
    elif line.startswith("latency|"):
        lat.append(line.rstrip("\n").split("|")[1:])

def num(text):
    return "-" if text == "-" else "{:,}".format(int(float(text)))

print("offloads: %s; run took %s s" % (offloads, total))
print()
print("Shaping accuracy: rule on rtr to-cli, both directions; one TCP flow cli -> srv")
print("%-13s %5s %8s %14s %10s %14s %8s" % ("rate B/s", "run", "window", "wire B/s", "wire/rate",
                                            "goodput B/s", "resent"))
for rate, secs, lo, hi, wire, good, resent in acc:
    ratio = "%.3f" % (float(wire) / float(rate)) if rate != "0" else "-"
    print("%-13s %4ss %8s %14s %10s %14s %8s" % (num(rate) if rate != "0" else "no rule", secs,
                                                 "%s-%s s" % (lo, hi), num(wire), ratio, num(good),
                                                 resent))
print()
print("Latency: 20 pings cli -> 10.77.2.2 at 0.2 s; TCP flows cli -> srv; limit 1,000,000 B/s")
print("%-24s %10s %10s %7s %14s" % ("case", "avg ms", "max ms", "loss %", "wire B/s"))
for label, avg, mx, loss, wire in lat:
    print("%-24s %10s %10s %7s %14s" % (label, avg, mx, loss, num(wire)))
EOF
