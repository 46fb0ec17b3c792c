#!/usr/bin/env bash
# Start-up benchmark of the desktop program under Xvfb (with openbox and
# xcompmgr), against WebKitGTK's own MiniBrowser showing the same built page
# (ui/dist, served to it over HTTP on 127.0.0.1), as it starts by default and
# with the switches ours starts WebKit with: from the exec to the first frame
# of the settled home view on the screen (the screen read every few
# milliseconds), and the memory (PSS) of all of each program's processes 5 s
# after start, with the largest mappings of each of ours; medians of
# alternating starts. Run as root (the memory is counted page by page from
# /proc/PID/pagemap).
# Then the page bridge's round trip, when its benchmark is there.
# Not part of `make test`; build first (make build). BENCH_RUNS sets the
# number of starts of each program (default 10); BENCH_OURS_ENV
# ("NAME=VALUE ...") starts ours with those values of its switches.
set -euo pipefail
cd "$(dirname "$0")/../.."
/usr/bin/python3 scripts/bench/startup.py
if [ -f scripts/bench/bridge.py ]; then
    /usr/bin/python3 scripts/bench/bridge.py
fi
