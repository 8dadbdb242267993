# Set-up shared by the lab benchmarks (bench/*_lab_bench.sh, stream_flood_bench.sh,
# traffic_bench.sh); sourced from the repository's root, never run.
#
# Before sourcing, a script sets BENCH (its name for messages), QBCORE (the
# core to run) and LAB_DEFAULT_PREFIX (its lab prefix when QB_LAB_PREFIX is
# not set). It gets LAB, WORK (a fresh scratch folder), DB, CORE_PID, QBCTL
# (next to QBCORE unless set), LAB_CORE_PORT (the command port its
# qbcore.conf should name; the core's namespace is one of its own, so the
# default port is free there), LAB_CORE_NS and LAB_SERVER (the core's
# namespace and the server's address, set by lab_up) and the functions
# below. Its own cleanup stops what it started, then calls lab_cleanup, which
# stops the iperf3 server of lab_iperf_server and the core, takes the lab down
# and removes WORK.

export QB_LAB_PREFIX=${QB_LAB_PREFIX:-$LAB_DEFAULT_PREFIX}
LAB=scripts/lab.sh
WORK=$(mktemp -d)
DB="$WORK/data/Quenbrook.DB"
CORE_PID=""
QBCTL=${QBCTL:-$(dirname "$QBCORE")/qbctl}
LAB_CORE_PORT=8701
LAB_CORE_NS=rtr
LAB_SERVER=10.77.2.2
LAB_SERVER_PID=""

say() { echo "$BENCH: $*" >&2; }

# Whether a child we started still runs (a zombie does not count).
alive() {
    local state
    state=$(sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | cut -d' ' -f1) || return 1
    [ -n "$state" ] && [ "$state" != Z ]
}

# Stops one process we started: TERM, up to `limit` tenths of a second, KILL.
stop_pid() {
    local pid=$1 limit=${2:-50}
    [ -n "$pid" ] || return 0
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq "$limit"); do
        alive "$pid" || break
        sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
}

# The iperf3 server, the core (given `limit` tenths of a second to stop), the
# lab and WORK.
lab_cleanup() {
    stop_pid "$LAB_SERVER_PID" 10
    LAB_SERVER_PID=""
    stop_pid "$CORE_PID" "${1:-100}"
    CORE_PID=""
    bash "$LAB" down || true
    rm -rf "$WORK"
}

# Root, the core and the given programs, or the script ends.
lab_require() {
    [ "$(id -u)" = 0 ] || { say "needs root"; exit 1; }
    [ -x "$QBCORE" ] || { say "no qbcore at $QBCORE (build first)"; exit 1; }
    [ -x "$QBCTL" ] || { say "no qbctl at $QBCTL (build first)"; exit 1; }
    local program
    for program in "$@"; do
        command -v "$program" >/dev/null || { say "$program is not installed"; exit 1; }
    done
}

# A fresh lab (whatever the prefix left before goes first): the router lab
# (cli -- rtr -- srv 10.77.2.2, the core in rtr), or with `bridge` the bridge
# lab (cli -- br -- srv 10.77.3.2, the core in br). The lab's own output goes
# to standard error.
# shellcheck disable=SC2120
lab_up() {
    bash "$LAB" down >/dev/null 2>&1 || true
    if [ "${1:-}" = bridge ]; then
        LAB_CORE_NS=br
        LAB_SERVER=10.77.3.2
        bash "$LAB" bridge-up >&2
    else
        bash "$LAB" up >&2
    fi
    say "offloads: ${QB_LAB_OFFLOADS:-on} (on: the kernel's defaults, as the lab sets them; off: no merging)"
}

# An iperf3 server in srv on LAB_SERVER (more iperf3 options may follow),
# stopped by lab_cleanup.
# shellcheck disable=SC2120
lab_iperf_server() {
    bash "$LAB" exec srv iperf3 -s -B "$LAB_SERVER" "$@" >/dev/null 2>&1 &
    LAB_SERVER_PID=$!
}

# Waits (bounded) until a short iperf3 run from cli reaches the server, or
# the script ends.
lab_wait_server() {
    for _ in $(seq 50); do
        bash "$LAB" exec cli iperf3 -c "$LAB_SERVER" -t 1 -J >/dev/null 2>&1 && return 0
        sleep 0.2
    done
    say "the iperf3 server in srv cannot be reached from cli"
    exit 1
}

# Mbit/s that the far end of one iperf3 run from cli to LAB_SERVER received
# (0 when the report holds none): the run's seconds, then more iperf3 options.
lab_iperf_mbit() {
    local secs=$1
    shift
    timeout $((secs + 22)) bash "$LAB" exec cli iperf3 -c "$LAB_SERVER" -t "$secs" -J "$@" |
        python3 -c 'import json,sys
try: print("%.0f" % (json.load(sys.stdin)["end"]["sum_received"]["bits_per_second"]/1e6))
except Exception: print(0)'
}

# User and system time of a process we started, in clock ticks.
lab_cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

# The core's CPU use (user and system time) from lab_cpu_mark to
# lab_cpu_percent, in per cent of one core.
lab_cpu_mark() {
    LAB_CPU_TICKS=$(lab_cpu_ticks "$CORE_PID")
    LAB_CPU_SINCE=$(date +%s.%N)
}
lab_cpu_percent() {
    local ticks now
    ticks=$(lab_cpu_ticks "$CORE_PID")
    now=$(date +%s.%N)
    python3 -c "print('%.0f' % (100.0 * ($ticks - $LAB_CPU_TICKS) / $(getconf CLK_TCK) / ($now - $LAB_CPU_SINCE)))"
}

sql() { sqlite3 -cmd '.timeout 5000' "$DB" "$1"; }
query() { [ -f "$DB" ] && sqlite3 -readonly -cmd '.timeout 2000' "$DB" "$1" 2>/dev/null; }

# Starts the core in LAB_CORE_NS with data in $WORK/data, the configuration file
# $WORK/qbcore.conf and its output appended to $WORK/core.log, and waits (20 s
# at most) until it has logged its start (one more start than before: the
# core may be started again on the same data) and its mangle table holds
# every given line (e.g. '-A QB-PRE -i to-cli -j NFQUEUE'). Otherwise shows
# the core's output and ends the script.
# shellcheck disable=SC2120
lab_start_core() {
    local starts
    starts=$(query "SELECT COUNT(*) FROM EVENT WHERE MESSAGE_TEXT LIKE '% started'" || true)
    starts=$((${starts:-0} + 1))
    bash "$LAB" exec "$LAB_CORE_NS" "$QBCORE" run --data-dir "$WORK/data" --config "$WORK/qbcore.conf" \
        >>"$WORK/core.log" 2>&1 &
    CORE_PID=$!
    local rules line ready
    for _ in $(seq 200); do
        alive "$CORE_PID" || break
        if [ "$(query "SELECT COUNT(*) FROM EVENT WHERE MESSAGE_TEXT LIKE '% started'")" = "$starts" ]; then
            rules=$(bash "$LAB" exec "$LAB_CORE_NS" iptables -w 5 -t mangle -S 2>/dev/null || true)
            ready=1
            for line in "$@"; do
                grep -q -- "$line" <<<"$rules" || ready=""
            done
            [ -n "$ready" ] && return 0
        fi
        sleep 0.1
    done
    say "qbcore did not start; its output:"
    cat "$WORK/core.log" >&2
    exit 1
}

# The ID of the adapter `name` as the core stored it, or the script ends.
lab_adapter_id() {
    local id
    id=$(query "SELECT ID FROM ADAPTER WHERE NAME = '$1'")
    [ -n "$id" ] && [ "$id" != 0 ] || { say "no adapter $1 in ADAPTER"; exit 1; }
    echo "$id"
}

# One command to the core through its command server, from inside its
# namespace (the administrator password is empty, which loopback clients may
# use).
lab_ctl() { bash "$LAB" exec "$LAB_CORE_NS" timeout 30 "$QBCTL" -p "$LAB_CORE_PORT" -t 20 "$@" >/dev/null; }

# Removes every rule.
lab_clear_rules() { lab_ctl XmlDelAllRules; }

# Appends an enabled rule for every frame: name, rate in, rate out (bytes per
# second, 0 Unlimited), adapter ID (0: every adapter), tracking (0 none, 1 by
# source address). The core applies it at once.
lab_add_rule() {
    local rate="$2:$3"
    [ "$2" = 0 ] && [ "$3" = 0 ] && rate=Unlimited
    printf '%s' "<root><item><id>0</id><name>$1</name><enabled>1</enabled>\
<adapterid>$4</adapterid><srcaddr/><dstaddr/><srcport/><dstport/><mappingport/>\
<ratevalue><asstring>$rate</asstring></ratevalue><tracking>$5</tracking><hwaddrmatch/>\
<ipheadmatch/><timepenalty/><sizepenalty/><connpenalty/><widethrottle/><notifications/>\
</item></root>" >"$WORK/rule.xml"
    lab_ctl -a "$WORK/rule.xml" XmlAddRule
}

# Appends a bridge of the core between two adapters: name, the adapter IDs.
lab_add_bridge() {
    printf '%s' "<root><item><id>0</id><name>$1</name><srcadapterid>$2</srcadapterid>\
<dstadapterid>$3</dstadapterid></item></root>" >"$WORK/bridge.xml"
    lab_ctl -a "$WORK/bridge.xml" XmlAddBridge
}
