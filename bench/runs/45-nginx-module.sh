#!/usr/bin/env bash
# nginx with the Tessaline module against nginx's own charset filter: the 10 KB
# and the 64 MB CP1250 document sent in ISO-8859-2 through
# /cgi-bin/to88592.exe/ and through a location whose charset filter has a map
# of the same letters (every other byte of the upper half to a space, as the
# gateway writes it), so that both send the same bodies, which are checked
# first. wrk on loopback, at 1 and at 4 nginx workers, each side three times
# in turns (the best of each counts, as other work on the machine only ever
# slows a run down). Prints requests a second, the throughput on the 64 MB
# document and the ratios against the targets. Run by scripts/bench, which sets BUILD, DOCS, SMALL and LARGE.
set -euo pipefail
module=$BUILD/nginx/ngx_http_tessaline_module.so
gateway=$BUILD/cgi-bin/to88592.exe
here=$(cd "$(dirname "$0")/.." && pwd)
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
run_dir=$(mktemp -d /tmp/tessaline-bench-nginx-XXXXXX)
trap '[ -f "$run_dir/nginx.pid" ] && kill "$(cat "$run_dir/nginx.pid")" 2>/dev/null; sleep 0.3; rm -rf "$run_dir"' EXIT
mkdir -p "$results"

# The charset filter's map, read off the gateway itself: the 128 bytes of
# the upper half served through it give what each becomes.
python3 -c 'import sys; sys.stdout.buffer.write(bytes(range(0x80, 0x100)))' > "$DOCS/upper-half.txt"
GATEWAY_INTERFACE=CGI/1.1 REQUEST_METHOD=GET SERVER_NAME=localhost SERVER_PORT=80 \
  SCRIPT_NAME=/cgi-bin/to88592.exe PATH_INFO=/upper-half.txt PATH_TRANSLATED=$DOCS/upper-half.txt \
  "$gateway" | tail -c 128 > "$run_dir/upper-half.out"
python3 - "$run_dir/upper-half.out" "$run_dir/map.conf" <<'PY'
import sys
mapped = open(sys.argv[1], "rb").read()
assert len(mapped) == 128
with open(sys.argv[2], "w") as f:
    f.write("charset_map windows-1250 iso-8859-2 {\n")
    for i, b in enumerate(mapped):
        f.write(f"    {0x80 + i:02X} {b:02X};\n")
    f.write("}\n")
PY

port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
start_nginx() {  # workers
  sed -e "s|@MODULE@|$module|" -e "s|@WORKERS@|$1|" -e "s|@PORT@|$port|" -e "s|@DOCS@|$DOCS|g" \
      -e "s|@RUN_DIR@|$run_dir|g" -e "s|@MAP@|$run_dir/map.conf|" \
      "$here/servers/nginx-module-vs-charset.conf" > "$run_dir/nginx.conf"
  "$nginx" -p "$run_dir" -c "$run_dir/nginx.conf" 2>>"$run_dir/error.log"
  for _ in $(seq 50); do
    curl -s -o /dev/null "http://127.0.0.1:$port/charset/czech-10k.html" && return 0
    sleep 0.1
  done
  echo "bench: nginx did not start:" >&2; cat "$run_dir/error.log" >&2; exit 1
}
stop_nginx() {
  local pid; pid=$(cat "$run_dir/nginx.pid")
  kill "$pid"
  while kill -0 "$pid" 2>/dev/null; do sleep 0.1; done
}
module_url() { echo "http://127.0.0.1:$port/cgi-bin/to88592.exe/$(basename "$1")"; }
charset_url() { echo "http://127.0.0.1:$port/charset/$(basename "$1")"; }

start_nginx 1
for doc in "$SMALL" "$LARGE"; do
  curl -s "$(module_url "$doc")" > "$run_dir/module.body"
  curl -s "$(charset_url "$doc")" > "$run_dir/charset.body"
  cmp -s "$run_dir/module.body" "$run_dir/charset.body" ||
    { echo "bench: the module and the charset filter send different bodies for $doc" >&2; exit 1; }
  rm -f "$run_dir/module.body" "$run_dir/charset.body"
done
stop_nginx

# wrk's requests a second and bytes a second, as "rps bps".
measure() {  # url threads connections
  wrk -t"$2" -c"$3" -d"${seconds}s" --timeout 30s "$1" > "$run_dir/wrk.out"
  python3 - "$run_dir/wrk.out" <<'PY'
import re, sys
out = open(sys.argv[1]).read()
if "Non-2xx" in out or "Socket errors" in out:
    sys.exit("bench: wrk saw errors:\n" + out)
rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out)[1])
value, unit = re.search(r"Transfer/sec:\s+([\d.]+)(\w+)", out).groups()
scale = {"B": 1, "KB": 1 << 10, "MB": 1 << 20, "GB": 1 << 30}[unit]
print(rps, float(value) * scale)
PY
}

: > "$results/figures.txt"
for workers in 1 4; do
  start_nginx "$workers"
  threads=$((workers == 1 ? 2 : 4))
  for size in 10k 64m; do
    doc=$SMALL; connections=$((workers == 1 ? 16 : 64))
    [ $size = 64m ] && { doc=$LARGE; connections=$((workers * 2)); }
    curl -s -o /dev/null "$(module_url "$doc")"; curl -s -o /dev/null "$(charset_url "$doc")"
    for _ in $(seq $rounds); do
      echo "module $size $workers $(measure "$(module_url "$doc")" $threads $connections)" >> "$results/figures.txt"
      echo "charset $size $workers $(measure "$(charset_url "$doc")" $threads $connections)" >> "$results/figures.txt"
    done
  done
  stop_nginx
done

python3 - "$results/figures.txt" <<'PY'
import sys
figures = {}
for line in open(sys.argv[1]):
    kind, size, workers, rps, bps = line.split()
    best = figures.get((kind, size, workers), (0.0, 0.0))
    figures[(kind, size, workers)] = (max(best[0], float(rps)), max(best[1], float(bps)))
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
        checks.append((f"{size}, {workers} worker(s): module / charset filter {what} >= 1.00", ratio))
print()
for label, value in checks:
    print(f"{label:<60}{value:>8.2f}   {'met' if value >= 1.0 else 'NOT MET'}")
PY
