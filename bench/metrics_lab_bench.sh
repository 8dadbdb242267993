#!/usr/bin/env bash
# What a Prometheus server scraping the core sees against what iperf3 measured,
# and what a scrape costs, in the lab.
#
#   bench/metrics_lab_bench.sh [path/to/qbcore] [rate in B/s, default 2000000]
#
# The core runs in rtr with MetricsPort=9711 on rtr's loopback; a rule on
# rtr's cli-side adapter (to-cli) limits both directions to the rate. A
# Prometheus server (Debian package prometheus) runs in rtr too, with a scratch
# configuration and storage, and scrapes the core every second. One iperf3 TCP
# run cli -> srv of 14 s (the first 2 s left out: the full bucket's burst and
# TCP's slow start); then PromQL's rate() of the rule's received bytes over
# the 10 s before the run ended is set against iperf3's goodput. The rule
# counts whole frames (1514 bytes for 1448 of TCP payload), so the ratio sits
# near 1.045. Last, 50 scrapes with curl inside rtr, timed, for the latency of
# one scrape.
#
# Needs root, iperf3, prometheus, curl, sqlite3 and python3. Builds its own lab
# (prefix QB_LAB_PREFIX, default "qbmetrics"), uses only the lab's 10.77.x
# addresses and rtr's loopback, stops only the processes it started (by PID)
# and removes the lab and its files on exit. Every wait is bounded.
set -euo pipefail
cd "$(dirname "$0")/.."

QBCORE=${1:-build/default/apps/qbcore}
RATE=${2:-2000000}
BENCH=metrics_lab_bench
LAB_DEFAULT_PREFIX=qbmetrics
# shellcheck source=bench/lablib.sh
source bench/lablib.sh
SERVER=10.77.2.2
METRICS_PORT=9711
PROM_PORT=9712
PROM_PID=""

cleanup() {
    stop_pid "$PROM_PID" 50
    lab_cleanup 100
}
trap cleanup EXIT
trap 'exit 130' INT TERM

lab_require iperf3 prometheus curl sqlite3 python3 ip

lab_up
printf 'CommandPort=%s\nMetricsPort=%s\n' "$LAB_CORE_PORT" "$METRICS_PORT" >"$WORK/qbcore.conf"
lab_start_core '-A QB-PRE -i to-cli -j NFQUEUE' '-A QB-POST -o to-srv -j NFQUEUE'
lab_iperf_server
lab_add_rule metrics "$RATE" "$RATE" "$(lab_adapter_id to-cli)" 0

cat >"$WORK/prometheus.yml" <<CONF
global:
  scrape_interval: 1s
  scrape_timeout: 1s
scrape_configs:
  - job_name: quenbrook
    static_configs:
      - targets: ['127.0.0.1:$METRICS_PORT']
CONF
bash "$LAB" exec rtr prometheus --config.file="$WORK/prometheus.yml" \
    --storage.tsdb.path="$WORK/tsdb" --web.listen-address="127.0.0.1:$PROM_PORT" \
    >"$WORK/prometheus.log" 2>&1 &
PROM_PID=$!

query() {  # PromQL [time] -> the single value, or empty
    local args=(--data-urlencode "query=$1")
    [ -n "${2:-}" ] && args+=(--data-urlencode "time=$2")
    bash "$LAB" exec rtr curl -s -m 5 -G "http://127.0.0.1:$PROM_PORT/api/v1/query" "${args[@]}" |
        python3 -c 'import json,sys
d=json.load(sys.stdin); r=d.get("data",{}).get("result",[])
print(r[0]["value"][1] if len(r)==1 else "")' 2>/dev/null || true
}

up=""
for _ in $(seq 60); do
    up=$(query 'up{job="quenbrook"}')
    [ "$up" = 1 ] && break
    sleep 0.5
done
[ "$up" = 1 ] || { say "Prometheus does not scrape the core"; cat "$WORK/prometheus.log" >&2; exit 1; }

bash "$LAB" exec cli timeout 40 iperf3 -c "$SERVER" -t 14 -O 2 -J --connect-timeout 3000 \
    >"$WORK/iperf.json"
end=$(date +%s.%N)
goodput=$(python3 -c 'import json,sys
print(json.load(open(sys.argv[1]))["end"]["sum_received"]["bits_per_second"]/8)' "$WORK/iperf.json")
at=$(python3 -c "print($end - 1)")
scraped=$(query 'rate(quenbrook_rule_received_bytes_total{rule="metrics"}[10s])' "$at")
[ -n "$scraped" ] || { say "no rate from Prometheus"; exit 1; }
python3 -c "print(f'rule at $RATE B/s: iperf3 goodput {$goodput:.0f} B/s, Prometheus rate() {$scraped:.0f} B/s, ratio {$scraped/$goodput:.4f}')"

# 50 scrapes, one after the other, inside rtr.
bash "$LAB" exec rtr bash -c "for i in \$(seq 50); do curl -s -o /dev/null -w '%{time_total}\n' \
    http://127.0.0.1:$METRICS_PORT/metrics; done" >"$WORK/scrapes.txt"
python3 -c 'import sys,statistics
t=sorted(float(x)*1000 for x in open(sys.argv[1]))
print(f"scrape latency over {len(t)} scrapes: median {statistics.median(t):.2f} ms, max {t[-1]:.2f} ms")' \
    "$WORK/scrapes.txt"
echo "load: $(uptime)"
