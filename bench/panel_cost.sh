#!/usr/bin/env bash
# The panel's own cost in the browser against a minimal page doing the same polling, side by side
# in the same window.
#
#   bench/panel_cost.sh [program] [seconds]
#
# Starts a process tree named like LIVE Studio and two processes named like Discord, then the
# program (with a browser launcher that only records the address and a finished live of an hour
# in its data folder). Four headless Chromiums (the flags of the browser tests, each with a fresh
# profile, 1280 × 900) open about:blank, bench/panel_minimal.html (fetching from the program
# every 1.5 s what the panel fetches with each poll: the status, and the health where the program
# serves it), the panel at the top of the page, and the panel scrolled to "Histórico das lives"
# with the finished live's chart drawn. After 20 s (the live chart
# filling), the CPU time of each browser's whole process tree is read at the start and the end of
# the same window (bench/panel_cost.mjs). A page's own cost is its browser's minus the one on
# about:blank; the ratio is the panel's own cost to the minimal page's.
#
# METER=1 adds two pages: the minimal page with one of the panel's meters (its style rules and its
# script, as wide as the panel's CPU meter) set to the system CPU with each poll, moving as the
# panel moves it, and the same page with the meter written at once: what the meter's motion alone
# costs beside the minimal page.
#
# TRACE=1 records Chromium's trace of each panel page for the window instead and prints its work
# per status poll in thread CPU time (not wall time, which counts time spent descheduled), by
# thread and by event.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
program=${1:-build/linux/pavenor}
seconds=${2:-30}
echo "load average before the run: $(cut -d' ' -f1-3 /proc/loadavg)"

source bench/stand_ins.sh
bench_work pavenor-panel-cost
start_stand_ins

fake_browser
node bench/panel_cost.mjs seed "$work/data"
PATH="$work/bin:$PATH" PAVENOR_FAKE_BROWSER_FILE="$work/url" LOCALAPPDATA="$work/data" \
  setsid "$program" </dev/null >/dev/null 2>&1 &
pids+=($!)
disown

wait_for_url
[ -s "$work/url" ] || { echo "the program gave no panel address" >&2; exit 1; }
node bench/panel_cost.mjs run "$(head -n1 "$work/url")" "$seconds"
