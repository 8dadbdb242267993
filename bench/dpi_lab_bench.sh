#!/usr/bin/env bash
# A rule restricted to a protocol group in the lab, and what detection costs
# the core's throughput.
#
#   bench/dpi_lab_bench.sh [path/to/qbcore]
#
# qbcore runs in rtr. srv serves a 40 MB file over HTTP (python3 on port
# 8080). cli downloads it with curl, once naming the host www.dropbox.com in
# the request (detected as Dropbox, groups Web and File transfer) and once
# with the plain address (HTTP, no group); iperf3 runs TCP from cli to srv
# and ping checks the path. All of it first without a rule, then with one
# rule for every frame restricted to "File transfer" at RATE bytes per second
# (500,000 by default). Reported: each download's rate, the iperf3 goodput
# with and without the rule (every iperf3 frame is then matched against the
# DPI rule), ping, and the core's CPU time.
#
# Needs root, python3, curl, iperf3 and ping. Builds its own lab (prefix
# QB_LAB_PREFIX, default "qbdpi"), uses only the lab's 10.77.x addresses,
# stops only the processes it started (by PID) and removes the lab and its
# files on exit. Every wait is bounded; a run takes about a minute.
set -euo pipefail
cd "$(dirname "$0")/.."

QBCORE=${1:-build/default/apps/qbcore}
BENCH=dpi_lab_bench
LAB_DEFAULT_PREFIX=qbdpi
# shellcheck source=bench/lablib.sh
source bench/lablib.sh
RATE=${RATE:-500000}
HTTP_PID=""

cleanup() {
    stop_pid "$HTTP_PID" 20
    lab_cleanup 150
}
trap cleanup EXIT
trap 'exit 130' INT TERM

lab_require python3 curl iperf3 ping sqlite3 ip

lab_up

printf 'CommandPort=%s\n' "$LAB_CORE_PORT" >"$WORK/qbcore.conf"
lab_start_core '-A QB-PRE -i to-cli -j NFQUEUE' '-A QB-PRE -i to-srv -j NFQUEUE'

mkdir -p "$WORK/www"
head -c 40000000 /dev/zero >"$WORK/www/file.bin"
(cd "$WORK/www" && exec ip netns exec "$QB_LAB_PREFIX-srv" python3 -m http.server 8080 \
    --bind 10.77.2.2 >/dev/null 2>&1) &
HTTP_PID=$!
lab_iperf_server
for _ in $(seq 50); do
    bash "$LAB" exec cli curl -s -o /dev/null -m 1 "http://10.77.2.2:8080/" && break
    sleep 0.1
done

# Bytes per second of a download of at most 8 s; $1: the Host header or "".
download() {
    local header=()
    [ -n "$1" ] && header=(-H "Host: $1")
    bash "$LAB" exec cli curl -s -o /dev/null -m 8 "${header[@]}" -w '%{speed_download}' \
        "http://10.77.2.2:8080/file.bin" 2>/dev/null || true
}

# iperf3 TCP goodput cli -> srv over 5 s (the first left out), bytes per second.
goodput() {
    bash "$LAB" exec cli timeout 20 iperf3 -c 10.77.2.2 -p 5201 -t 5 -O 1 -J 2>/dev/null |
        python3 -c 'import json,sys; print(int(json.load(sys.stdin)["end"]["sum_received"]["bits_per_second"] / 8))' ||
        echo 0
}

pings() {
    bash "$LAB" exec cli timeout 10 ping -n -q -c 5 -i 0.2 -W 1 10.77.2.2 2>/dev/null |
        grep -o '[0-9]* received' || echo "0 received"
}

run() {
    local label=$1 t0 t1
    t0=$(lab_cpu_ticks "$CORE_PID")
    echo "$label: download naming www.dropbox.com $(download www.dropbox.com) B/s," \
        "plain download $(download '') B/s, iperf3 $(goodput) B/s, ping $(pings)," \
        "core CPU $(( $(lab_cpu_ticks "$CORE_PID") - t0 )) ticks"
}

run "without a rule"
# Rule: every adapter, File transfer (0x80), RATE each way.
printf '%s' "<root><item><id>0</id><name>files</name><enabled>1</enabled>\
<adapterid>0</adapterid><srcaddr/><dstaddr/><srcport/><dstport/><mappingport/>\
<ratevalue><asstring>$RATE:$RATE</asstring></ratevalue><tracking>0</tracking><hwaddrmatch/>\
<ipheadmatch/><dpimask>128</dpimask><timepenalty/><sizepenalty/><connpenalty/><widethrottle/>\
<notifications/></item></root>" >"$WORK/rule.xml"
lab_ctl -a "$WORK/rule.xml" XmlAddRule
sleep 2
[ "$(query 'SELECT DPI_MASK FROM RULE')" = 128 ] || { say "the rule was not stored"; exit 1; }
run "with a File transfer rule of $RATE B/s"
