#!/usr/bin/env bash
# nginx with the Tessaline module against nginx's own charset filter: the 10 KB
# and the 64 MB CP1250 document sent in ISO-8859-2 by one nginx through the
# module with "tessaline;" alone in its location (bench/servers/nginx-module.conf),
# by another through the module with the location as deploy/nginx/module.conf
# ships it (the charset label, cache headers, reads in the thread pool), and
# by a third through its charset filter with a map of the same letters
# (bench/servers/nginx-charset.conf, the whole-server run's rival), all at
# /cgi-bin/to88592.exe/; their bodies are checked to be the same first. wrk on
# loopback, at 1 and at 4 nginx workers, each side three times in turns (the
# best of each counts, as other work on the machine only ever slows a run
# down). Prints requests a second, the throughput on the 64 MB document and
# the ratios against the targets (the module at least 1.2 times the filter's
# requests a second on the 10 KB page and twice its throughput on the 64 MB
# document), and beside them what a request costs the workers: their CPU
# time (user and system, from /proc) over each wrk run divided by the
# requests it made, the median of the runs, which a busy machine sways less
# than requests a second. Run by scripts/bench, which sets BUILD, DOCS, SMALL
# and LARGE.
set -euo pipefail
module=$BUILD/nginx/ngx_http_tessaline_module.so
servers=$(cd "$(dirname "$0")/../servers" && pwd)
deploy=$(cd "$(dirname "$0")/../../deploy/nginx" && pwd)/module.conf
seconds=${TESSALINE_BENCH_SECONDS:-3}
rounds=3  # each side measured this often, in turns; the best of each counts
sides=(module shipped charset)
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
stop_all() { for side in "${sides[@]}"; do stop_nginx "$side"; done; }
trap 'stop_all; rm -rf "$work"' EXIT
mkdir -p "$results"
for side in "${sides[@]}"; do mkdir -p "$work/$side"; done

free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
declare -A port=([module]=$(free_port) [shipped]=$(free_port) [charset]=$(free_port))
declare -A config=([module]=nginx-module.conf [shipped]=nginx-module.conf [charset]=nginx-charset.conf)
url() { echo "http://127.0.0.1:${port[$1]}/cgi-bin/to88592.exe/$(basename "$2")"; }  # side document

# The configuration's gateway location replaced by the one the deployment ships.
ship_location() {  # config file
  python3 - "$1" "$deploy" <<'PY'
import re, sys
config, shipped = (open(path).read() for path in sys.argv[1:3])
block = re.compile(r"^ *location /cgi-bin/ \{\n.*?^ *\}\n", re.S | re.M)
own = block.search(config)
open(sys.argv[1], "w").write(config[:own.start()] + block.search(shipped)[0] + config[own.end():])
PY
}

start_nginx() {  # side workers
  local dir=$work/$1
  sed -e "s|@MODULE@|$module|" -e "s|@WORKERS@|$2|" -e "s|@PORT@|${port[$1]}|" \
      -e "s|@DOCUMENT_ROOT@|$DOCS|g" -e "s|@RUN_DIR@|$dir|g" -e "s|@SERVERS@|$servers|g" \
      "$servers/${config[$1]}" > "$dir/nginx.conf"
  [ "$1" != shipped ] || ship_location "$dir/nginx.conf"
  "$nginx" -p "$dir" -c "$dir/nginx.conf" 2>>"$dir/error.log"
  for _ in $(seq 50); do
    curl -s -o /dev/null "$(url "$1" "$SMALL")" && return 0
    sleep 0.1
  done
  echo "bench: nginx ($1) did not start:" >&2; cat "$dir/error.log" >&2; exit 1
}

for side in "${sides[@]}"; do start_nginx "$side" 1; done
for doc in "$SMALL" "$LARGE"; do
  curl -s "$(url charset "$doc")" > "$work/charset.body"
  for side in module shipped; do
    curl -s "$(url $side "$doc")" > "$work/$side.body"
    cmp -s "$work/$side.body" "$work/charset.body" ||
      { echo "bench: the module ($side) and the charset filter send different bodies for $doc" >&2; exit 1; }
  done
  rm -f "$work"/*.body
done
stop_all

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
  for side in "${sides[@]}"; do start_nginx "$side" "$workers"; done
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
  stop_all
done

python3 - "$results/figures.txt" <<'PY'
import statistics, sys
figures, cpu = {}, {}
for line in open(sys.argv[1]):
    kind, size, workers, rps, bps, per_request = line.split()
    best = figures.get((kind, size, workers), (0.0, 0.0))
    figures[(kind, size, workers)] = (max(best[0], float(rps)), max(best[1], float(bps)))
    cpu.setdefault((kind, size, workers), []).append(float(per_request))
# "module": tessaline alone in its location; "shipped": the location as deployed.
print(f"{'document':<10}{'workers':>8}{'module':>14}{'shipped':>14}{'charset filter':>16}"
      f"{'module / it':>13}{'shipped / it':>14}")
checks = []
for size in ("10k", "64m"):
    for workers in ("1", "4"):
        m, s, c = (figures[(kind, size, workers)] for kind in ("module", "shipped", "charset"))
        if size == "10k":
            shown = [f"{f[0]:>10.0f} r/s" for f in (m, s)] + [f"{c[0]:>12.0f} r/s"]
            ratios = (m[0] / c[0], s[0] / c[0])
        else:
            shown = [f"{f[1] / 2**20:>8.0f} MiB/s" for f in (m, s)] + [f"{c[1] / 2**20:>10.0f} MiB/s"]
            ratios = (m[1] / c[1], s[1] / c[1])
        print(f"{size:<10}{workers:>8}{shown[0]:>14}{shown[1]:>14}{shown[2]:>16}{ratios[0]:>13.2f}{ratios[1]:>14.2f}")
        what = "requests/s" if size == "10k" else "throughput"
        target = 1.2 if size == "10k" else 2.0
        for kind, ratio in zip(("module", "shipped"), ratios):
            checks.append((f"{size}, {workers} worker(s): {kind} / charset filter {what} >= {target:.2f}", ratio, target))
print()
print(f"{'document':<10}{'workers':>8}{'module CPU':>16}{'shipped CPU':>16}{'filter CPU':>16}"
      f"{'filter / module':>17}{'filter / shipped':>18}")
for size in ("10k", "64m"):
    for workers in ("1", "4"):
        m, s, c = (statistics.median(cpu[(kind, size, workers)]) for kind in ("module", "shipped", "charset"))
        unit = "us/req" if size == "10k" else "ms/req"
        scale = 1 if size == "10k" else 1e-3
        print(f"{size:<10}{workers:>8}{m * scale:>10.1f} {unit}{s * scale:>10.1f} {unit}{c * scale:>10.1f} {unit}"
              f"{c / m:>17.2f}{c / s:>18.2f}")
print()
for label, value, target in checks:
    print(f"{label:<62}{value:>8.2f}   {'met' if value >= target else 'NOT MET'}")
PY
