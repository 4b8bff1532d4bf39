#!/usr/bin/env bash
# The 8-bit CGI paths against an earlier build of the program, side by side:
# to88592.exe serving the 10 KB and the 64 MB document to /dev/null, built at
# BASE (TESSALINE_BENCH_BASE, a commit; by default the one before the
# incremental document core) and as it is now, timed in pairs by
# bench/paired_runs.cpp, which turns the order round at every pair. Prints,
# by the processor time charged to each run and by the wall clock, the
# median of the pairs' ratios (now / base), its quartiles and each median
# time, against the target of a median ratio of at most 1.00.
# Then the page faults of each run (the median, and of the ratios), against
# the target of no more than the base's. TESSALINE_BENCH_PAIRS_10K and
# TESSALINE_BENCH_PAIRS_64M set the number of pairs; TESSALINE_BENCH_BASE_PROGRAM
# names a to88592.exe built elsewhere at BASE, which is then not built here.
# Run by scripts/bench, which sets BUILD, SMALL and LARGE.
set -euo pipefail
source=$(cd "$(dirname "$0")/../.." && pwd)
base=${TESSALINE_BENCH_BASE:-$(git -C "$source" log --format=%H -1 --grep='^Incremental document core')^}
base=$(git -C "$source" rev-parse --short "$base")
tree=$BUILD/base-$base
before=${TESSALINE_BENCH_BASE_PROGRAM:-$tree/build/cgi-bin/to88592.exe}
if [ ! -x "$before" ]; then
  rm -rf "$tree"
  mkdir -p "$tree"
  git -C "$source" archive "$base" | tar -x -C "$tree"
  cmake -S "$tree" -B "$tree/build" -DCMAKE_BUILD_TYPE=Release -DTESSALINE_TESTS=OFF >/dev/null
  cmake --build "$tree/build" -j "${TESSALINE_JOBS:-4}" --target gateways >/dev/null 2>&1
fi
after=$BUILD/cgi-bin/to88592.exe

# A program just linked sits in the page cache in pages of 4 KiB, and its
# start faults in more of them than a program read back from the disk: both
# are settled as scripts/bench settles the documents.
python3 - "$(readlink -f "$before")" "$(readlink -f "$after")" <<'EOF'
import os, sys
for path in sys.argv[1:]:
    fd = os.open(path, os.O_RDONLY)
    os.fdatasync(fd)
    os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
    while os.read(fd, 1 << 20):
        pass
    os.close(fd)
EOF

export GATEWAY_INTERFACE=CGI/1.1 REQUEST_METHOD=GET SERVER_NAME=localhost SERVER_PORT=80
export SCRIPT_NAME=/cgi-bin/to88592.exe PATH_INFO=/czech.html
unset QUERY_STRING CONTENT_TYPE CONTENT_LENGTH DOCUMENT_ROOT
for doc in "$SMALL" "$LARGE"; do
  cmp -s <(PATH_TRANSLATED=$doc "$before") <(PATH_TRANSLATED=$doc "$after") ||
    { echo "bench: $base and now give different bytes for $doc" >&2; exit 1; }
done

echo "base $base, now $(git -C "$source" rev-parse --short HEAD)$(git -C "$source" diff --quiet HEAD || echo ' (with changes)')"
# base and now: median µs, or page faults a run
printf '%-8s %-6s %8s %8s %8s %10s %10s   %s\n' request what median q1 q3 base now "target: median <= 1.00, faults no more"
for size in 10k 64m; do
  doc=$SMALL; runs=${TESSALINE_BENCH_PAIRS_10K:-2000}; warmup=100
  [ $size = 64m ] && { doc=$LARGE; runs=${TESSALINE_BENCH_PAIRS_64M:-100}; warmup=5; }
  # The processor time first: on a loaded machine it is the figure to read.
  PATH_TRANSLATED=$doc "$BUILD/bench/paired_runs" "$runs" "$warmup" "$before" "$after" |
    while read -r kind median q1 q3 b a; do
      verdict=$(python3 -c "print('met' if ($median if '$kind' != 'faults' else $a / $b) <= 1.0 else 'NOT MET')")
      printf '%-8s %-6s %8s %8s %8s %10s %10s   %s\n' "$size" "$kind" "$median" "$q1" "$q3" "$b" "$a" "$verdict"
    done
done
