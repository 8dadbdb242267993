# Set-up shared by the lab benchmarks (flood_lab_bench.sh, stream_flood_bench.sh,
# shaping_lab_bench.sh); sourced from the repository's root, never run.
#
# Before sourcing, a script sets BENCH (its name for messages), QBCORE (the
# core to run) and LAB_DEFAULT_PREFIX (its lab prefix when QB_LAB_PREFIX is
# not set). It gets LAB, WORK (a fresh scratch folder), DB, CORE_PID, QBCTL
# (next to QBCORE unless set) and LAB_CORE_PORT (the command port its
# qbcore.conf should name; rtr is a namespace of its own, so the default port
# is free there), and the functions below. Its own cleanup stops what it started, then calls
# lab_cleanup, which stops the core, takes the lab down and removes WORK.

export QB_LAB_PREFIX=${QB_LAB_PREFIX:-$LAB_DEFAULT_PREFIX}
LAB=scripts/lab.sh
WORK=$(mktemp -d)
DB="$WORK/data/Quenbrook.DB"
CORE_PID=""
QBCTL=${QBCTL:-$(dirname "$QBCORE")/qbctl}
LAB_CORE_PORT=8701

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

# The core (given `limit` tenths of a second to stop), the lab and WORK.
lab_cleanup() {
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

sql() { sqlite3 -cmd '.timeout 5000' "$DB" "$1"; }
query() { [ -f "$DB" ] && sqlite3 -readonly -cmd '.timeout 2000' "$DB" "$1" 2>/dev/null; }

# Starts the core in rtr with data in $WORK/data, the configuration file
# $WORK/qbcore.conf and its output appended to $WORK/core.log, and waits (20 s
# at most) until it has logged its start (one more start than before: the
# core may be started again on the same data) and rtr's mangle table holds
# every given line (e.g. '-A QB-PRE -i to-cli -j NFQUEUE'). Otherwise shows
# the core's output and ends the script.
lab_start_core() {
    local starts
    starts=$(query "SELECT COUNT(*) FROM EVENT WHERE MESSAGE_TEXT LIKE '% started'" || true)
    starts=$((${starts:-0} + 1))
    bash "$LAB" exec rtr "$QBCORE" run --data-dir "$WORK/data" --config "$WORK/qbcore.conf" \
        >>"$WORK/core.log" 2>&1 &
    CORE_PID=$!
    local rules line ready
    for _ in $(seq 200); do
        alive "$CORE_PID" || break
        if [ "$(query "SELECT COUNT(*) FROM EVENT WHERE MESSAGE_TEXT LIKE '% started'")" = "$starts" ]; then
            rules=$(bash "$LAB" exec rtr iptables -w 5 -t mangle -S 2>/dev/null || true)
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

# One command to the core through its command server, from inside rtr (the
# administrator password is empty, which loopback clients may use).
lab_ctl() { bash "$LAB" exec rtr timeout 30 "$QBCTL" -p "$LAB_CORE_PORT" -t 20 "$@" >/dev/null; }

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
