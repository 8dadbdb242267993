#!/usr/bin/env bash
# Connections that no rule takes, handed back to the kernel, next to plain
# kernel forwarding and to the core's per-packet path, in the lab.
#
#   bench/handback_lab_bench.sh [path/to/qbcore] [seconds]
#
# With 100 rules loaded (rate limits on an adapter that does not exist, so
# none takes the transfer, but every frame is looked up), one iperf3 TCP run
# cli -> srv and one srv -> cli each: first with the kernel forwarding alone,
# then through qbcore with HandBack off (every packet through the queues),
# then with HandBack=1 (the connection bypasses the core after its first
# packet), then with HandBack=1 and an Unlimited rule behind the 100 that
# takes the transfer (its bytes booked from the kernel's connection
# counters; the bench prints what it booked next to iperf3's bytes on the
# wire). Prints the rates, their ratios to the kernel's from the same run,
# the core's CPU use and the frames the core read in each run. The lab keeps
# the kernel's default offloads.
#
# Needs root, iperf3, sqlite3 and python3. Builds its own lab (prefix
# QB_LAB_PREFIX, default "qbhand"), uses only the lab's 10.77.x addresses,
# stops only what it started (by PID) and removes the lab and its files on
# exit. Every wait and loop is bounded.
set -euo pipefail
cd "$(dirname "$0")/.."

QBCORE=${1:-build/default/apps/qbcore}
SECS=${2:-8}
BENCH=handback_lab_bench
LAB_DEFAULT_PREFIX=qbhand
# shellcheck source=bench/lablib.sh
source bench/lablib.sh
SERVER=10.77.2.2

trap 'lab_cleanup 100' EXIT
trap 'exit 130' INT TERM

lab_require iperf3 sqlite3 python3 ip

# Mbit/s received by the far end of one iperf3 run; with $BYTES_FILE set,
# its payload in bytes taken to wire frames (1514 bytes a 1448-byte segment)
# is added to that file's total.
rate() {
    timeout $((SECS + 20)) bash "$LAB" exec cli iperf3 -c "$SERVER" -t "$SECS" -J "$@" |
        BYTES_FILE="${BYTES_FILE:-}" python3 -c '
import json, os, sys
end = json.load(sys.stdin)["end"]["sum_received"]
print("%.0f" % (end["bits_per_second"] / 1e6))
if os.environ["BYTES_FILE"]:
    with open(os.environ["BYTES_FILE"], "a") as f:
        f.write("%.0f\n" % (end["bytes"] / 1448.0 * 1514))'
}

lab_up
lab_iperf_server
lab_wait_server

kernel_up=$(rate)
kernel_down=$(rate -R)

# One run through the core: HandBack $1, and with $2 = unlimited an
# Unlimited rule for the cli side after the 100 others; prints "up down cpu
# frames".
through_core() {
    printf 'CommandPort=%s\nHandBack=%s\n' "$LAB_CORE_PORT" "$1" >"$WORK/qbcore.conf"
    lab_start_core '-A QB-PRE -i to-cli -j NFQUEUE' '-A QB-POST -o to-srv -j NFQUEUE'
    if [ "$(query "SELECT COUNT(*) FROM RULE WHERE NAME LIKE 'r%'")" != 100 ]; then
        for i in $(seq 100); do lab_add_rule "r$i" 1000000 1000000 424242 0; done
    fi
    [ "$(query "SELECT COUNT(*) FROM RULE WHERE NAME LIKE 'r%'")" = 100 ] ||
        { say "the rules did not go in"; exit 1; }
    if [ "${2:-}" = unlimited ]; then
        lab_add_rule unlimited 0 0 "$(query "SELECT ID FROM ADAPTER WHERE NAME = 'to-cli'")" 0
        [ -n "$(query "SELECT ID FROM RULE WHERE NAME = 'unlimited'")" ] ||
            { say "the Unlimited rule did not go in"; exit 1; }
    fi
    sleep 2
    local up down cpu frames
    lab_cpu_mark
    up=$(rate)
    down=$(rate -R)
    cpu=$(lab_cpu_percent)
    stop_pid "$CORE_PID" 100
    CORE_PID=""
    # Frames read over both adapters, from the counts the core logs at stop.
    frames=$(query "SELECT MESSAGE_TEXT FROM EVENT WHERE MESSAGE_TEXT LIKE 'Frame counts of %'
                    ORDER BY ID DESC LIMIT 2" |
        python3 -c 'import re,sys; print(sum(int(a) + int(b) for a, b in re.findall(r"read (\d+) received and (\d+) sent", sys.stdin.read())))')
    echo "$up $down $cpu $frames"
}

read -r queued_up queued_down queued_cpu queued_frames <<<"$(through_core 0)"
read -r back_up back_down back_cpu back_frames <<<"$(through_core 1)"
# The Unlimited rule books what both runs carried: the data of the one and
# the acknowledgements of the other in each direction.
export BYTES_FILE="$WORK/carried"
: >"$BYTES_FILE"
read -r unl_up unl_down unl_cpu unl_frames <<<"$(through_core 1 unlimited)"
BYTES_FILE=""
carried=$(awk '{s += $1} END {printf "%.0f", s}' "$WORK/carried")
booked=$(query "SELECT COALESCE(SUM(RECV_BYTES + SEND_BYTES), 0) FROM HOUR_USAGE
                JOIN STREAM ON STREAM.ID = HOUR_USAGE.STREAM_ID
                JOIN RULE ON RULE.ID = STREAM.RULE_ID WHERE RULE.NAME = 'unlimited'")

uptime
printf '%-34s %10s %10s %6s %12s\n' "100 rules, none takes the flow" "cli->srv" "srv->cli" "CPU" "frames read"
printf '%-34s %5s Mb/s %5s Mb/s\n' "kernel forwarding" "$kernel_up" "$kernel_down"
printf '%-34s %5s Mb/s %5s Mb/s %5s%% %12s\n' "qbcore, every packet queued" "$queued_up" "$queued_down" "$queued_cpu" "$queued_frames"
printf '%-34s %5s Mb/s %5s Mb/s %5s%% %12s\n' "qbcore, HandBack=1" "$back_up" "$back_down" "$back_cpu" "$back_frames"
python3 -c "print('%-34s %10.2f %10.2f' % ('ratio queued/kernel', $queued_up/$kernel_up, $queued_down/$kernel_down))"
printf '%-34s %5s Mb/s %5s Mb/s %5s%% %12s\n' "qbcore, HandBack=1, Unlimited rule" "$unl_up" "$unl_down" "$unl_cpu" "$unl_frames"
python3 -c "print('%-34s %10.2f %10.2f' % ('ratio handed back/kernel', $back_up/$kernel_up, $back_down/$kernel_down))"
python3 -c "print('%-34s %10.2f %10.2f' % ('ratio Unlimited/kernel', $unl_up/$kernel_up, $unl_down/$kernel_down))"
python3 -c "print('Unlimited rule booked %d bytes; the data on the wire %d (%.4f, acknowledgements included)' % ($booked, $carried, $booked / $carried))"
