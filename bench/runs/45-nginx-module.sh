#!/usr/bin/env bash
# nginx with the Tessaline module against nginx's own charset filter: the 10 KB
# and the 64 MB CP1250 document sent in ISO-8859-2 by one nginx through the
# module (bench/servers/nginx-module.conf) and by another through its charset
# filter with a map of the same letters (bench/servers/nginx-charset.conf, the
# whole-server run's rival), both at /cgi-bin/to88592.exe/; their bodies are
# checked to be the same first. wrk on loopback, at 1 and at 4 nginx workers,
# each side three times in turns (the best of each counts, as other work on
# the machine only ever slows a run down). Prints requests a second, the
# throughput on the 64 MB document and the ratios against the targets (the
# module at least 1.2 times the filter's requests a second on the 10 KB page
# and twice its throughput on the 64 MB document), and beside them what a
# request costs the workers: their CPU time (user and system, from /proc)
# over each wrk run divided by the requests it made, the median of the
# runs, which a busy machine sways less than requests a second. Run by
# scripts/bench, which sets BUILD, DOCS, SMALL and LARGE.
set -euo pipefail
module=$BUILD/nginx/ngx_http_tessaline_module.so
servers=$(cd "$(dirname "$0")/../servers" && pwd)
seconds=${TESSALINE_BENCH_SECONDS:-3}
rounds=3  # each side measured this often, in turns; the best of each counts
if [ ! -f "$module" ]; then
  echo "skipped: the benchmark build has no nginx module (needs nginx-dev)"
  exit 0
fi
for tool in nginx wrk curl; do
  command -v "$tool" >/dev/null || [ -x "/usr/sbin/$tool" ] ||
    { echo "bench: $tool is not installed" >&2; exit 1; }
done
nginx=$(command -v nginx || echo /usr/sbin/nginx)

results=$DOCS/results/nginx-module
work=$(mktemp -d /tmp/tessaline-bench-nginx-XXXXXX)
stop_nginx() {  # side
  local pid_file=$work/$1/nginx.pid pid
  [ -f "$pid_file" ] || return 0
  pid=$(cat "$pid_file")
  kill "$pid" 2>/dev/null || true
  while kill -0 "$pid" 2>/dev/null; do sleep 0.1; done
  rm -f "$pid_file"
}
trap 'stop_nginx module; stop_nginx charset; rm -rf "$work"' EXIT
mkdir -p "$results" "$work/module" "$work/charset"

free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
declare -A port=([module]=$(free_port) [charset]=$(free_port))
declare -A config=([module]=nginx-module.conf [charset]=nginx-charset.conf)
url() { echo "http://127.0.0.1:${port[$1]}/cgi-bin/to88592.exe/$(basename "$2")"; }  # side document
start_nginx() {  # side workers
  local dir=$work/$1
  sed -e "s|@MODULE@|$module|" -e "s|@WORKERS@|$2|" -e "s|@PORT@|${port[$1]}|" \
      -e "s|@DOCUMENT_ROOT@|$DOCS|g" -e "s|@RUN_DIR@|$dir|g" -e "s|@SERVERS@|$servers|g" \
      "$servers/${config[$1]}" > "$dir/nginx.conf"
  "$nginx" -p "$dir" -c "$dir/nginx.conf" 2>>"$dir/error.log"
  for _ in $(seq 50); do
    curl -s -o /dev/null "$(url "$1" "$SMALL")" && return 0
    sleep 0.1
  done
  echo "bench: nginx ($1) did not start:" >&2; cat "$dir/error.log" >&2; exit 1
}

start_nginx module 1
start_nginx charset 1
for doc in "$SMALL" "$LARGE"; do
  curl -s "$(url module "$doc")" > "$work/module.body"
  curl -s "$(url charset "$doc")" > "$work/charset.body"
  cmp -s "$work/module.body" "$work/charset.body" ||
    { echo "bench: the module and the charset filter send different bodies for $doc" >&2; exit 1; }
  rm -f "$work/module.body" "$work/charset.body"
done
stop_nginx module
stop_nginx charset

# The CPU time the side's nginx workers have used, in clock ticks.
worker_ticks() {  # side
  local total=0 pid
  for pid in $(pgrep -P "$(cat "$work/$1/nginx.pid")"); do
    total=$((total + $(awk '{print $14 + $15}' "/proc/$pid/stat")))
  done
  echo "$total"
}

# wrk's requests a second and bytes a second, and the workers' CPU time a
# request in microseconds, as "rps bps cpu".
measure() {  # side url threads connections
  local before after
  before=$(worker_ticks "$1")
  wrk -t"$3" -c"$4" -d"${seconds}s" --timeout 30s "$2" > "$work/wrk.out"
  after=$(worker_ticks "$1")
  python3 - "$work/wrk.out" $((after - before)) "$(getconf CLK_TCK)" <<'PY'
import re, sys
out = open(sys.argv[1]).read()
if "Non-2xx" in out or "Socket errors" in out:
    sys.exit("bench: wrk saw errors:\n" + out)
rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out)[1])
value, unit = re.search(r"Transfer/sec:\s+([\d.]+)(\w+)", out).groups()
scale = {"B": 1, "KB": 1 << 10, "MB": 1 << 20, "GB": 1 << 30}[unit]
requests = int(re.search(r"(\d+) requests in", out)[1])
print(rps, float(value) * scale, int(sys.argv[2]) / int(sys.argv[3]) * 1e6 / max(requests, 1))
PY
}

: > "$results/figures.txt"
for workers in 1 4; do
  start_nginx module "$workers"
  start_nginx charset "$workers"
  threads=$((workers == 1 ? 2 : 4))
  for size in 10k 64m; do
    doc=$SMALL; connections=$((workers == 1 ? 16 : 64))
    [ $size = 64m ] && { doc=$LARGE; connections=$((workers * 2)); }
    curl -s -o /dev/null "$(url module "$doc")"; curl -s -o /dev/null "$(url charset "$doc")"
    for _ in $(seq $rounds); do
      for side in module charset; do
        echo "$side $size $workers $(measure $side "$(url $side "$doc")" $threads $connections)" >> "$results/figures.txt"
      done
    done
  done
  stop_nginx module
  stop_nginx charset
done

python3 - "$results/figures.txt" <<'PY'
import statistics, sys
figures, cpu = {}, {}
for line in open(sys.argv[1]):
    kind, size, workers, rps, bps, per_request = line.split()
    best = figures.get((kind, size, workers), (0.0, 0.0))
    figures[(kind, size, workers)] = (max(best[0], float(rps)), max(best[1], float(bps)))
    cpu.setdefault((kind, size, workers), []).append(float(per_request))
print(f"{'document':<10}{'workers':>8}{'module':>14}{'charset filter':>16}{'module / it':>13}")
checks = []
for size in ("10k", "64m"):
    for workers in ("1", "4"):
        m, c = figures[("module", size, workers)], figures[("charset", size, workers)]
        if size == "10k":
            shown = (f"{m[0]:>10.0f} r/s", f"{c[0]:>12.0f} r/s")
            ratio = m[0] / c[0]
        else:
            shown = (f"{m[1] / 2**20:>8.0f} MiB/s", f"{c[1] / 2**20:>10.0f} MiB/s")
            ratio = m[1] / c[1]
        print(f"{size:<10}{workers:>8}{shown[0]:>14}{shown[1]:>16}{ratio:>13.2f}")
        what = "requests/s" if size == "10k" else "throughput"
        target = 1.2 if size == "10k" else 2.0
        checks.append((f"{size}, {workers} worker(s): module / charset filter {what} >= {target:.2f}", ratio, target))
print()
print(f"{'document':<10}{'workers':>8}{'module CPU':>16}{'filter CPU':>16}{'filter / module':>17}")
for size in ("10k", "64m"):
    for workers in ("1", "4"):
        m = statistics.median(cpu[("module", size, workers)])
        c = statistics.median(cpu[("charset", size, workers)])
        unit = "us/req" if size == "10k" else "ms/req"
        scale = 1 if size == "10k" else 1e-3
        print(f"{size:<10}{workers:>8}{m * scale:>10.1f} {unit}{c * scale:>10.1f} {unit}{c / m:>17.2f}")
print()
for label, value, target in checks:
    print(f"{label:<60}{value:>8.2f}   {'met' if value >= target else 'NOT MET'}")
PY
