#!/usr/bin/env bash
# What rule changes in the database do to a shaped transfer that they do not
# touch, in the lab.
#
#   bench/reload_lab_bench.sh [path/to/qbcore]
#   RATES="1000000 10000000" RULES=1000 bench/reload_lab_bench.sh ...
#
# For each rate (bytes per second, in and out) a rule on rtr's cli-side
# adapter (to-cli) carries one iperf3 TCP upload cli -> srv of 14 s, and an
# idle rule for another port sits before it. Two runs per rate:
#   quiet    nothing changes during the run;
#   changes  at 4, 6, 8 and 10 s another database connection (sqlite3, as the
#            console writes) edits the idle rule's rate, adds a rule, moves
#            the added rule last and deletes it: four reloads of the rules.
# Over the window 3..12 s each run gives the wire rate (srv eth0's rx_bytes;
# veth counts the Ethernet header, so a full frame counts 1514 bytes, as the
# rule charges it) and the segments cli's TCP sent again (frames dropped on the
# way). The ratio changes/quiet of the rates and the difference of the resends
# are what a reload costs the untouched transfer. Run it with a core built
# before and after a change to compare.
#
# RULES=N (default 0) loads N more rules after the transfer's, each for a port
# no frame uses, so that every reload compares and keeps that many rules.
#
# With a qbcore built with QB_LOCK_TIMING (cmake -DQB_LOCK_TIMING=ON) each run
# also gives the rule list lock's longest hold by the reload
# (TCoreRuleList::Reload) and by the packet path (whatever holds it without a
# name: the capture, token and dequeue threads), as "wall/running" in
# microseconds, from the core's per-second lock report over the whole run
# ("n/a" in other builds).
#
# Needs root, iperf3, sqlite3 and python3. Builds its own lab (prefix
# QB_LAB_PREFIX, default "qbreload"), uses only the lab's 10.77.x addresses,
# stops only the processes it started (by PID) and removes the lab and its
# files on exit. Every wait and loop is bounded; a run takes about two minutes
# per rate. On a small shared machine the figures wobble from run to run.
set -euo pipefail
cd "$(dirname "$0")/.."

QBCORE=${1:-build/default/apps/qbcore}
BENCH=reload_lab_bench
LAB_DEFAULT_PREFIX=qbreload
# shellcheck source=bench/lablib.sh
source bench/lablib.sh
SERVER=10.77.2.2
RATES=${RATES:-"1000000 10000000"}
RULES=${RULES:-0}
SERVER_PID=""
CLIENT_PID=""

cleanup() {
    stop_pid "$CLIENT_PID" 10
    stop_pid "$SERVER_PID" 10
    lab_cleanup 100
}
trap cleanup EXIT
trap 'exit 130' INT TERM

lab_require iperf3 sqlite3 python3 ip

now() { date +%s.%N; }
sleep_until() {
    local left
    left=$(python3 -c "import time; print(max(0.0, $1 + $2 - time.time()))")
    sleep "$left"
}
rx_bytes() { bash "$LAB" exec srv cat /sys/class/net/eth0/statistics/rx_bytes; }
retrans() {
    bash "$LAB" exec cli cat /proc/net/snmp |
        awk '$1 == "Tcp:" { if (!n) { for (i = 2; i <= NF; i++) if ($i == "RetransSegs") f = i; n = 1 } else print $f }'
}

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

finish_run() {
    for _ in $(seq 200); do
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

# A rule row as the console's connection would insert it, a copy of the
# rule "bench" with another name, position, rate and port (frames to or from
# it only).
insert_rule() {
    sql "CREATE TEMP TABLE ADDED AS SELECT * FROM RULE WHERE NAME = 'bench';
        UPDATE ADDED SET ID = NULL, NAME = '$1', POS = $2, RATE_IN = $3, RATE_OUT = $3,
        DST_PORT = '$4', ADAPTER_ID = 0;
        INSERT INTO RULE SELECT * FROM ADDED"
}

# RULES copies of the rule "bench" after it, each for a port of its own from
# 20001 on (no frame of the runs uses them), in one statement.
insert_fillers() {
    [ "$RULES" -gt 0 ] || return 0
    sql "CREATE TEMP TABLE FILLER AS WITH RECURSIVE N(I) AS
            (SELECT 1 UNION ALL SELECT I + 1 FROM N WHERE I < $RULES)
            SELECT RULE.*, N.I AS FILLER_NO FROM RULE, N WHERE NAME = 'bench';
        UPDATE FILLER SET ID = NULL, NAME = 'filler' || FILLER_NO, POS = 100 + FILLER_NO,
            DST_PORT = CAST(20000 + FILLER_NO AS TEXT);
        ALTER TABLE FILLER DROP COLUMN FILLER_NO;
        INSERT INTO RULE SELECT * FROM FILLER"
}

# The longest hold by `name` ("-": unnamed) among the core's lock reports
# after line `from`, as "wall/running" microseconds ("n/a" where none).
longest_hold() {
    tail -n +"$(($1 + 1))" "$WORK/core.log" |
        awk -v name="$2:" '/rule list lock hold in / && $7 == name {
                 n++; if ($10 + 0 > w) w = $10 + 0; if ($15 + 0 > r) r = $15 + 0
             }
             END { if (n) printf "%s/%s\n", w + 0, r + 0; else print "n/a" }'
}
lock_lines() { wc -l <"$WORK/core.log"; }

# rate, "quiet" or "changes": prints "rate_Bps resends reload_hold packet_hold".
run() {
    local rate=$1 kind=$2
    lab_clear_rules
    lab_add_rule bench "$rate" "$rate" "$CLI_ADAPTER" 0
    sql "UPDATE RULE SET DST_PORT_TYPE = 1, DST_PORT = '5201' WHERE NAME = 'bench'"
    insert_rule idle 0 3000000 5301
    insert_fillers
    sleep 3
    start_server
    local t0 b0 s0 b1 s1 r0 r1 from
    from=$(lock_lines)
    t0=$(now)
    timeout -k 2 24 bash "$LAB" exec cli iperf3 -c "$SERVER" -t 14 \
        --connect-timeout 3000 >/dev/null 2>&1 &
    CLIENT_PID=$!
    sleep_until "$t0" 3
    r0=$(retrans)
    b0=$(rx_bytes)
    s0=$(now)
    if [ "$kind" = changes ]; then
        sleep_until "$t0" 4
        sql "UPDATE RULE SET RATE_IN = 2000000, RATE_OUT = 2000000 WHERE NAME = 'idle'"
        sleep_until "$t0" 6
        insert_rule added 0 4000000 5302
        sleep_until "$t0" 8
        sql "UPDATE RULE SET POS = 1000000 WHERE NAME = 'added'"
        sleep_until "$t0" 10
        sql "DELETE FROM RULE WHERE NAME = 'added'"
    fi
    sleep_until "$t0" 12
    b1=$(rx_bytes)
    s1=$(now)
    r1=$(retrans)
    finish_run
    sleep 1  # the run's last second is reported
    python3 -c "print('%.0f %d' % (($b1 - $b0) / ($s1 - $s0), $r1 - $r0))" |
        tr '\n' ' '
    echo "$(longest_hold "$from" TCoreRuleList::Reload) $(longest_hold "$from" -)"
}

printf 'CommandPort=%s\n' "$LAB_CORE_PORT" >"$WORK/qbcore.conf"
lab_up
lab_start_core '-A QB-PRE -i to-cli -j NFQUEUE' '-A QB-POST -o to-cli -j NFQUEUE'
CLI_ADAPTER=$(lab_adapter_id to-cli) || exit 1
say "load before: $(cut -d' ' -f1-3 /proc/loadavg); rules loaded besides: $RULES"
printf '%-12s %-8s %14s %10s %8s %20s %20s\n' rate run wire_Bps ratio resends \
    reload_hold_us packet_hold_us
for rate in $RATES; do
    read -r quiet_rate quiet_resends quiet_reload quiet_packet < <(run "$rate" quiet)
    read -r change_rate change_resends change_reload change_packet < <(run "$rate" changes)
    printf '%-12s %-8s %14s %10s %8s %20s %20s\n' "$rate" quiet "$quiet_rate" 1.000 \
        "$quiet_resends" "$quiet_reload" "$quiet_packet"
    printf '%-12s %-8s %14s %10s %8s %20s %20s\n' "$rate" changes "$change_rate" \
        "$(python3 -c "print('%.3f' % ($change_rate / max(1, $quiet_rate)))")" \
        "$change_resends" "$change_reload" "$change_packet"
done
say "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
