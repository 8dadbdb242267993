#!/usr/bin/env bash
# Peak memory of the core during a database restore over HTTP.
#
#   bench/restore_rss_bench.sh [path/to/qbcore] [path/to/qbctl] [MB of event text]
#
# Makes a database with about the given size of incompressible-ish event text
# (default 200 MB of hexadecimal digits), takes a backup through qbctl
# XmlDBBackup, restarts the core (so its peak starts fresh), restores the
# backup through qbctl XmlDBRestore and prints the core's peak resident size
# (VmHWM) before and after the restore, with the sizes of the database, the
# gzip and the request. Runs the core on the memory driver on loopback: no
# root needed, no traffic.
set -euo pipefail
cd "$(dirname "$0")/.."

QBCORE=${1:-build/default/apps/qbcore}
QBCTL=${2:-build/default/apps/qbctl}
MB=${3:-200}
PORT=18703
WORK=$(mktemp -d)
CORE_PID=""

cleanup() {
    [ -n "$CORE_PID" ] && kill -TERM "$CORE_PID" 2>/dev/null && wait "$CORE_PID" 2>/dev/null || true
    rm -rf "$WORK"
}
trap cleanup EXIT

[ -x "$QBCORE" ] || { echo "restore_rss_bench: no qbcore at $QBCORE (build first)" >&2; exit 1; }
[ -x "$QBCTL" ] || { echo "restore_rss_bench: no qbctl at $QBCTL (build first)" >&2; exit 1; }
printf 'CommandPort=%s\n' "$PORT" > "$WORK/qbcore.conf"
CTL() { "$QBCTL" -p "$PORT" "$@"; }

start_core() {
    "$QBCORE" run --driver=memory --data-dir "$WORK/data" --config "$WORK/qbcore.conf" &
    CORE_PID=$!
    for _ in $(seq 100); do CTL XmlGetAdapters >/dev/null 2>&1 && break; sleep 0.1; done
}
stop_core() {
    kill -TERM "$CORE_PID"
    wait "$CORE_PID" || true
    CORE_PID=""
}
peak_kb() { awk '/^VmHWM/ {print $2}' "/proc/$CORE_PID/status"; }

start_core
stop_core
DB=$(ls "$WORK"/data/*.DB)
# 1 MB of hexadecimal text per row.
sqlite3 "$DB" "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $MB)
    INSERT INTO EVENT (MESSAGE_TEXT, MESSAGE_TYPE) SELECT hex(randomblob(524288)), 2 FROM n"
start_core
CTL XmlDBBackup > "$WORK/backup.xml"
stop_core
start_core
before=$(peak_kb)
start=$(date +%s.%N)
CTL -a "$WORK/backup.xml" XmlDBRestore > /dev/null
end=$(date +%s.%N)
after=$(peak_kb)
python3 -c "
import os
print('database %.0f MB, request %.0f MB (gzip as Base64)' % (os.path.getsize('$DB') / 1e6, os.path.getsize('$WORK/backup.xml') / 1e6))
print('core peak resident size: %.0f MB before the restore, %.0f MB after (%.0f MB for the restore), restore took %.1f s' % ($before / 1024.0, $after / 1024.0, ($after - $before) / 1024.0, $end - $start))
"
