# Shared by the benchmark runs that time whole requests for the 10 KB and the
# 64 MB document against other programs: sourced, not run. The caller sets
# RESULTS, the folder for the figures.

# time_requests SIZE DOCUMENT WARMUP RUNS NAME COMMAND [NAME COMMAND...]:
# hyperfine side by side, with PATH_TRANSLATED naming the document.
time_requests() {
  local size=$1 doc=$2 warmup=$3 runs=$4 commands=()
  shift 4
  while [ $# -ge 2 ]; do commands+=(-n "$1" "$2"); shift 2; done
  PATH_TRANSLATED=$doc hyperfine -N --style basic --warmup "$warmup" --min-runs "$runs" \
    --export-json "$RESULTS/$size.json" "${commands[@]}" >/dev/null 2>"$RESULTS/hyperfine-$size.log"
}

# peak_kib DOCUMENT COMMAND...: the peak resident size of a request, the
# median of five runs, in KiB.
peak_kib() {
  local doc=$1; shift
  for _ in 1 2 3 4 5; do
    PATH_TRANSLATED=$doc /usr/bin/time -v "$@" 2>&1 >/dev/null |
      sed -n 's/^[[:space:]]*Maximum resident set size (kbytes): //p'
  done | sort -n | sed -n 3p
}

# paired_cpu NAME RUNS WARMUP BEFORE AFTER [--pipe]: bench/paired_runs on the
# two commands (each a program and its arguments, split at spaces); appends
# "NAME MEDIAN Q1 Q3 BEFORE_US AFTER_US" to $RESULTS/paired.txt: the median
# and quartiles of the pairs' processor-time ratios (AFTER / BEFORE) and the
# median processor time of each.
paired_cpu() {
  local name=$1 runs=$2 warmup=$3 before=$4 after=$5 pipe=()
  [ "${6:-}" = --pipe ] && pipe=(--pipe)
  "$BUILD/bench/paired_runs" "${pipe[@]}" "$runs" "$warmup" "$before" "$after" |
    while read -r kind median q1 q3 before_us after_us; do
      if [ "$kind" = cpu ]; then echo "$name $median $q1 $q3 $before_us $after_us"; fi
    done >> "$RESULTS/paired.txt"
}
