#!/usr/bin/env bash
# Screenshots of the console showing a core that carries real traffic, for a
# person to look at.
#
#   tests/gui/live_screenshot.sh OUTDIR [build folder]
#
# Builds the lab, starts qbcore in rtr with a few rules (two tracked by source
# address, one shaped, one disabled), runs three iperf3 transfers from three of
# cli's addresses to srv, and meanwhile runs the console's screenshot test in
# rtr under xvfb-run against that core, at 100 % and 200 % scale. Writes
# OUTDIR/main-live-1x.png and main-live-2x.png. Needs root, iperf3 and
# xvfb-run; removes the lab and stops what it started on exit.
set -euo pipefail
cd "$(dirname "$0")/../.."
OUT=$(realpath -m "$1")
BUILD=${2:-build/default}
QBCORE=$BUILD/apps/qbcore
BENCH=live_screenshot
LAB_DEFAULT_PREFIX=qbshot
# shellcheck source=bench/lablib.sh
source bench/lablib.sh
SERVER_PIDS=()
CLIENT_PIDS=()

cleanup() {
    for pid in "${CLIENT_PIDS[@]}" "${SERVER_PIDS[@]}"; do stop_pid "$pid" 10; done
    lab_cleanup 100
}
trap cleanup EXIT
trap 'exit 130' INT TERM
lab_require iperf3 xvfb-run sqlite3
mkdir -p "$OUT"

bash "$LAB" up >/dev/null
for n in 10 11 12; do bash "$LAB" exec cli ip addr add "10.77.1.$n/24" dev eth0; done
printf 'CommandPort=%s\n' "$LAB_CORE_PORT" >"$WORK/qbcore.conf"
lab_start_core '-A QB-PRE -i to-cli -j NFQUEUE'
cli_side=$(lab_adapter_id to-cli)
lab_add_rule "Office clients" 2000000 2000000 "$cli_side" 1
lab_add_rule "Guest Wi-Fi" 500000 500000 "$cli_side" 1
lab_add_rule "Everything else" 0 0 0 0
sed -e 's/Everything else/Night backups/' -e 's/<enabled>1/<enabled>0/' \
    -e 's/Unlimited/100000:100000/' "$WORK/rule.xml" >"$WORK/disabled.xml"
lab_ctl -a "$WORK/disabled.xml" XmlAddRule

port=5301
for n in 10 11 12; do
    bash "$LAB" exec srv iperf3 -s -p "$port" -1 >/dev/null 2>&1 &
    SERVER_PIDS+=($!)
    sleep 0.3
    bash "$LAB" exec cli timeout 40 iperf3 -c 10.77.2.2 -p "$port" -B "10.77.1.$n" -t 30 \
        >/dev/null 2>&1 &
    CLIENT_PIDS+=($!)
    port=$((port + 1))
done
sleep 3
for scale in 1 2; do
    bash "$LAB" exec rtr env QT_QPA_PLATFORM=xcb QT_SCALE_FACTOR=$scale \
        QB_GUI_TEST_CLASS=CoreSessionTest QB_SCREENSHOT_DIR="$OUT" \
        QB_SCREENSHOT_HOST="localhost:$LAB_CORE_PORT" \
        xvfb-run -a -s "-screen 0 3200x1400x24" "$BUILD/tests/qb_gui_tests" Screenshots
done
ls -l "$OUT"/main-live-*.png
