#!/usr/bin/env bash
# nginx with the Tessaline module against nginx's own charset filter: the 10 KB
# and the 64 MB CP1250 document sent in ISO-8859-2 by one nginx with four
# server blocks (bench/servers/nginx-module.conf), all at /cgi-bin/to88592.exe/:
# the module with "tessaline;" alone in its location, the charset filter with
# a map of the same letters, the module as deploy/nginx/module.conf ships it
# (its part marked "Tessaline": the index files, reads in the thread pool,
# the charset label, cache headers), and the filter again reading the files
# as that part has nginx read them; their bodies are checked to be the same
# first. wrk on loopback, at 1 and at 4 nginx workers, each side three times
# in turns (the best of each counts, as other work on the machine only ever
# slows a run down). Prints requests a second, the throughput on the 64 MB
# document and the ratios against the targets (the module at least 1.2 times
# the filter's requests a second on the 10 KB page and twice its throughput
# on the 64 MB document), and beside them what a request costs the workers:
# their CPU time (user and system, from /proc) over each wrk run divided by
# the requests it made, the median of the runs, which a busy machine sways
# less than requests a second. Run by scripts/bench, which sets BUILD, DOCS,
# SMALL and LARGE.
set -euo pipefail
module=$BUILD/nginx/ngx_http_tessaline_module.so
servers=$(cd "$(dirname "$0")/../servers" && pwd)
deploy=$(cd "$(dirname "$0")/../../deploy/nginx" && pwd)/module.conf
seconds=${TESSALINE_BENCH_SECONDS:-3}
rounds=3  # each side measured this often, in turns; the best of each counts
sides=(module charset shipped charset_shipped)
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
stop_nginx() {
  local pid_file=$work/nginx.pid pid
  [ -f "$pid_file" ] || return 0
  pid=$(cat "$pid_file")
  kill "$pid" 2>/dev/null || true
  while kill -0 "$pid" 2>/dev/null; do sleep 0.1; done
  rm -f "$pid_file"
}
trap 'stop_nginx; rm -rf "$work"' EXIT
mkdir -p "$results"

free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
declare -A port
for side in "${sides[@]}"; do port[$side]=$(free_port); done
url() { echo "http://127.0.0.1:${port[$1]}/cgi-bin/to88592.exe/$(basename "$2")"; }  # side document

# The configuration with the shipped server's part taken from the deployment's.
write_config() {  # workers
  sed -e "s|@MODULE@|$module|" -e "s|@WORKERS@|$1|" -e "s|@PORT_MODULE@|${port[module]}|" \
      -e "s|@PORT_SHIPPED@|${port[shipped]}|" -e "s|@PORT_CHARSET@|${port[charset]}|" \
      -e "s|@PORT_CHARSET_SHIPPED@|${port[charset_shipped]}|" \
      -e "s|@DOCUMENT_ROOT@|$DOCS|g" -e "s|@RUN_DIR@|$work|g" -e "s|@SERVERS@|$servers|g" \
      "$servers/nginx-module.conf" > "$work/nginx.conf"
  python3 - "$work/nginx.conf" "$deploy" <<'PY'
import re, sys
config, shipped = (open(path).read() for path in sys.argv[1:3])
part = re.search(r"^ *# --- Tessaline -+\n(.*?)^ *# -{20,}\n", shipped, re.S | re.M)[1]
# The part's directives before its location: how nginx reads the files.
reads = [line.strip() for line in part[:re.search(r"^ *location", part, re.M).start()].splitlines()
         if line.strip() and not line.strip().startswith("#")]
config = config.replace("@SHIPPED@", part.strip()).replace("@SHIPPED_READS@", "\n        ".join(reads))
open(sys.argv[1], "w").write(config)
PY
}

start_nginx() {  # workers
  write_config "$1"
  "$nginx" -p "$work" -c "$work/nginx.conf" 2>>"$work/error.log" ||
    { echo "bench: nginx did not start:" >&2; cat "$work/error.log" >&2; exit 1; }
  for _ in $(seq 50); do
    curl -s -o /dev/null "$(url module "$SMALL")" && return 0
    sleep 0.1
  done
  echo "bench: nginx did not start:" >&2; cat "$work/error.log" >&2; exit 1
}

start_nginx 1
for doc in "$SMALL" "$LARGE"; do
  curl -s "$(url charset "$doc")" > "$work/charset.body"
  for side in module shipped charset_shipped; do
    curl -s "$(url $side "$doc")" > "$work/$side.body"
    cmp -s "$work/$side.body" "$work/charset.body" ||
      { echo "bench: $side and the charset filter send different bodies for $doc" >&2; exit 1; }
  done
  rm -f "$work"/*.body
done
stop_nginx

# The CPU time nginx's workers have used, in clock ticks: the sides are
# measured in turns, so a run's ticks are its own side's.
worker_ticks() {
  local total=0 pid
  for pid in $(pgrep -P "$(cat "$work/nginx.pid")"); do
    total=$((total + $(awk '{print $14 + $15}' "/proc/$pid/stat")))
  done
  echo "$total"
}

# wrk's requests a second and bytes a second, and the workers' CPU time a
# request in microseconds, as "rps bps cpu".
measure() {  # side url threads connections
  local before after
  before=$(worker_ticks)
  wrk -t"$3" -c"$4" -d"${seconds}s" --timeout 30s "$2" > "$work/wrk.out"
  after=$(worker_ticks)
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
  start_nginx "$workers"
  threads=$((workers == 1 ? 2 : 4))
  for size in 10k 64m; do
    doc=$SMALL; connections=$((workers == 1 ? 16 : 64))
    [ $size = 64m ] && { doc=$LARGE; connections=$((workers * 2)); }
    for side in "${sides[@]}"; do curl -s -o /dev/null "$(url $side "$doc")"; done
    for _ in $(seq $rounds); do
      for side in "${sides[@]}"; do
        echo "$side $size $workers $(measure $side "$(url $side "$doc")" $threads $connections)" >> "$results/figures.txt"
      done
    done
  done
  stop_nginx
done

python3 - "$results/figures.txt" <<'PY'
import statistics, sys
figures, cpu = {}, {}
for line in open(sys.argv[1]):
    kind, size, workers, rps, bps, per_request = line.split()
    best = figures.get((kind, size, workers), (0.0, 0.0))
    figures[(kind, size, workers)] = (max(best[0], float(rps)), max(best[1], float(bps)))
    cpu.setdefault((kind, size, workers), []).append(float(per_request))
# Each module side against the filter that reads the file as it does:
# "module" (tessaline alone) against the plain filter, "shipped" against
# the filter with the shipped reads (the thread pool, 256 KB); the targets
# are the module's against the plain filter.
sides = ("module", "charset", "shipped", "charset_shipped")
pairs = (("module", "charset"), ("shipped", "charset"), ("shipped", "charset_shipped"))
names = {"module": "module", "charset": "filter", "shipped": "shipped", "charset_shipped": "filter, shipped reads"}
print(f"{'document':<10}{'workers':>8}" + "".join(f"{names[side]:>23}" for side in sides)
      + "".join(f"{names[a] + ' / ' + names[b]:>32}" for a, b in pairs))
checks = []
for size in ("10k", "64m"):
    for workers in ("1", "4"):
        figure = {side: figures[(side, size, workers)][0 if size == "10k" else 1] for side in sides}
        shown = [f"{figure[side]:>19.0f} r/s" if size == "10k" else f"{figure[side] / 2**20:>17.0f} MiB/s"
                 for side in sides]
        ratios = [figure[a] / figure[b] for a, b in pairs]
        print(f"{size:<10}{workers:>8}" + "".join(shown) + "".join(f"{r:>32.2f}" for r in ratios))
        what = "requests/s" if size == "10k" else "throughput"
        target = 1.2 if size == "10k" else 2.0
        for (a, b), ratio in zip(pairs, ratios):
            checks.append((f"{size}, {workers} worker(s): {names[a]} / {names[b]} {what} >= {target:.2f}", ratio,
                           target))
print()
print("the workers' CPU time a request (median of the runs)")
print(f"{'document':<10}{'workers':>8}" + "".join(f"{names[side]:>23}" for side in sides)
      + "".join(f"{names[b] + ' / ' + names[a]:>32}" for a, b in pairs))
for size in ("10k", "64m"):
    for workers in ("1", "4"):
        used = {side: statistics.median(cpu[(side, size, workers)]) for side in sides}
        unit, scale = ("us", 1) if size == "10k" else ("ms", 1e-3)
        print(f"{size:<10}{workers:>8}" + "".join(f"{used[side] * scale:>20.1f} {unit}" for side in sides)
              + "".join(f"{used[b] / used[a]:>32.2f}" for a, b in pairs))
print()
for label, value, target in checks:
    print(f"{label:<72}{value:>8.2f}   {'met' if value >= target else 'NOT MET'}")
PY
