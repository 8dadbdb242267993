#!/usr/bin/env bash
# Whether the gateway's own traffic and the core's command port get through
# while shaped streams fill the kernel's packet queue, in the lab.
#
#   bench/flood_lab_bench.sh [path/to/qbcore]
#
# qbcore runs in rtr with CommandPort=8701 and one rule on rtr's cli-side
# adapter (to-cli): 10,000 B/s each way, a stream per source address. cli
# gets 200 more addresses (10.77.1.10-209) and sends UDP from each of them to
# srv as fast as it can, so 200 streams are saturated and would each hold a
# full queue (MaxQueueSize frames, 500 by default): about 100,000 frames, more
# than the kernel queue of to-cli holds (65,536; the core holds at most 49,152
# of its own). While that lasts, from cli's own address 10.77.1.2:
#   - 10 HTTP requests to 10.77.1.1:8701, a stand-in server in rtr on the
#     command port (the machine's own service; frames on the command port are
#     never shaped), each given 3 seconds;
#   - 20 pings to 10.77.1.1 (the machine itself) and 20 to srv 10.77.2.2
#     (forwarded, on cli's own stream, which is not flooded), 0.2 s apart.
# Reported: answers and times, the to-cli queue's figures from
# /proc/net/netfilter/nfnetlink_queue (packets waiting, dropped by the kernel
# because the queue was full, dropped for the socket), and the rate srv
# receives (what passed the full queue unshaped shows there).
#
# Needs root, python3, curl and ping. Builds its own lab (prefix QB_LAB_PREFIX,
# default "qbflood"), uses only the lab's 10.77.x addresses, stops only the
# processes it started (by PID) and removes the lab and its files on exit.
# Every wait and loop is bounded; a run takes about a minute.
set -euo pipefail
cd "$(dirname "$0")/.."

QBCORE=${1:-build/default/apps/qbcore}
BENCH=flood_lab_bench
LAB_DEFAULT_PREFIX=qbflood
# shellcheck source=bench/lablib.sh
source bench/lablib.sh
COMMAND_PORT=8701
FLOOD_SECONDS=40
# Flooding source addresses (at most 200).
STREAMS=${STREAMS:-200}
HTTP_PID=""
FLOOD_PID=""

cleanup() {
    stop_pid "$FLOOD_PID" 20
    stop_pid "$HTTP_PID" 20
    lab_cleanup 150
}
trap cleanup EXIT
trap 'exit 130' INT TERM

lab_require python3 curl ping sqlite3 ip

# The to-cli queue's line of /proc/net/netfilter/nfnetlink_queue as
# "waiting dropped_full dropped_socket" (the queue number is found from our
# iptables rule).
queue_figures() {
    local num
    num=$(bash "$LAB" exec rtr iptables -w 5 -t mangle -S QB-PRE 2>/dev/null |
        sed -n 's/.*-i to-cli .*--queue-num \([0-9]*\).*/\1/p' | head -1)
    [ -n "$num" ] || { echo "- - -"; return 0; }
    bash "$LAB" exec rtr cat /proc/net/netfilter/nfnetlink_queue |
        awk -v n="$num" '$1 == n { print $3, $6, $7; found = 1 } END { if (!found) print "- - -" }'
}

lab_up
for i in $(seq 10 $((9 + STREAMS))); do
    bash "$LAB" exec cli ip addr add "10.77.1.$i/24" dev eth0
done

# --- the core and its rule ---------------------------------------------------------

printf 'CommandPort=%s\n' "$COMMAND_PORT" >"$WORK/qbcore.conf"
lab_start_core '-A QB-PRE -i to-cli -j NFQUEUE'
CLI_ADAPTER=$(lab_adapter_id to-cli) || exit 1
# Tracking 1: a stream per source address.
lab_add_rule flood 10000 10000 "$CLI_ADAPTER" 1
sleep 2

# --- the stand-in command server and the flood ---------------------------------------

mkdir -p "$WORK/www"
echo ok >"$WORK/www/index.html"
(cd "$WORK/www" && exec ip netns exec "$QB_LAB_PREFIX-rtr" python3 -m http.server \
    "$COMMAND_PORT" --bind 10.77.1.1 >/dev/null 2>&1) &
HTTP_PID=$!
for _ in $(seq 50); do
    bash "$LAB" exec rtr curl -s -o /dev/null -m 1 "http://10.77.1.1:$COMMAND_PORT/" && break
    sleep 0.1
done

cat >"$WORK/flood.py" <<'EOF'
import socket, sys, time
end = time.time() + float(sys.argv[1])
socks = []
for i in range(10, 10 + int(sys.argv[2])):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("10.77.1.%d" % i, 0))
    s.setblocking(False)
    socks.append(s)
payload = b"q" * 1400
sent = 0
while time.time() < end:
    for s in socks:
        try:
            s.sendto(payload, ("10.77.2.2", 9))
            sent += 1
        except BlockingIOError:
            pass
print(sent)
EOF
echo "idle queue (waiting, dropped full, dropped socket): $(queue_figures)"
timeout -k 2 $((FLOOD_SECONDS + 10)) bash "$LAB" exec cli python3 "$WORK/flood.py" \
    "$FLOOD_SECONDS" "$STREAMS" >"$WORK/flood.out" 2>&1 &
FLOOD_PID=$!
sleep 5
rx_start=$(bash "$LAB" exec srv cat /sys/class/net/eth0/statistics/rx_bytes)
sleep 5
rx_end=$(bash "$LAB" exec srv cat /sys/class/net/eth0/statistics/rx_bytes)
echo "flooded queue after 10 s: $(queue_figures)"
echo "srv received $(((rx_end - rx_start) / 5)) B/s over seconds 5-10 (the rule allows $STREAMS x 10,000)"

# --- probes from cli's own address -----------------------------------------------------

ok=0
times=""
for i in $(seq 10); do
    r=$(bash "$LAB" exec cli curl -s -o /dev/null -m 3 --interface 10.77.1.2 \
        -w '%{http_code} %{time_total}' "http://10.77.1.1:$COMMAND_PORT/" 2>/dev/null || true)
    if [ "${r%% *}" = 200 ]; then
        ok=$((ok + 1))
        times="$times ${r#* }"
    fi
done
echo "command port: $ok of 10 requests answered; times (s):${times:- none}"
for target in 10.77.1.1 10.77.2.2; do
    summary=$(bash "$LAB" exec cli timeout 15 ping -n -q -c 20 -i 0.2 -W 1 -I 10.77.1.2 \
        "$target" 2>/dev/null | tail -2 | tr '\n' ' ' || true)
    echo "ping $target: ${summary:-no answer}"
done
echo "flooded queue at the end: $(queue_figures)"
wait "$FLOOD_PID" 2>/dev/null || true
FLOOD_PID=""
echo "datagrams the flood sent: $(cat "$WORK/flood.out" 2>/dev/null || echo '?')"
echo "streams stored: $(query "SELECT COUNT(*) FROM STREAM")"
