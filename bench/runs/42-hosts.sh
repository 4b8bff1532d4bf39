#!/usr/bin/env bash
# Several FastCGI hosts behind one nginx, each a network namespace of its own
# on a bridge, with the shipped upstream configuration: requests a second
# with one, two and three hosts taking turns (wrk, 96 connections, a 100 KB
# CP1250 page through to88592.exe, so that each host is the limit; best of
# three 10 s runs, nginx with six workers), the front alone (nginx sending
# the page as a file), a 60 s run with three, and
# the requests lost under load (half GET and half POST) when one host is
# killed, one stopped and one brought back. Needs root and `ip netns`; run by
# scripts/bench, which sets BUILD and DOCS.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
source=$(dirname "$here")
page=$DOCS/czech-100k.html
[ "$page" -nt "$here/czech_document.py" ] || python3 "$here/czech_document.py" $((100 * 1024)) "$page"
if [ "$(id -u)" -ne 0 ]; then
  echo "bench: the hosts run needs root, to make network namespaces" >&2
  exit 0
fi
python3 "$source/tests/e2e/run_multihost.py" --bench --build-dir "$BUILD" --cmake cmake \
  --seconds "${TESSALINE_BENCH_SECONDS:-10}" --long-seconds "${TESSALINE_BENCH_LONG_SECONDS:-60}" \
  --document "$page"
