#!/usr/bin/env bash
# Start-up benchmark of the desktop program under Xvfb: start-to-load time
# (median of 10 fresh starts), resident memory after load, and the bridge's
# round trip from the page (1,000 sequential get_system_info calls).
# Peer: WebKitGTK's own MiniBrowser showing the same built page.
# Not part of `make test`; build first (make build).
set -euo pipefail
cd "$(dirname "$0")/../.."
exec /usr/bin/python3 scripts/bench/startup.py "$@"
