#!/usr/bin/env bash
# Apache httpd with the Tessaline module against the other ways Apache can
# send the 10 KB and the 64 MB CP1250 document in ISO-8859-2, all in one run:
# its own recoder mod_charset_lite (APR's iconv) on the file, the file
# unconverted (the ceiling), the CGI program through mod_cgid, and Tessaline's
# FastCGI mode (4 workers) behind mod_proxy_fcgi. Five Apache servers side by
# side (bench/servers/apache.conf, the same event MPM, two processes of 32
# threads), all at /cgi-bin/to88592.exe/; the bodies are checked to be the
# same first. wrk on loopback, each side three times in turns (the best of
# each counts, as other work on the machine only ever slows a run down). Then
# the module's memory: the resident size of Apache's children after a second
# and after 200,000 mixed requests (bench/servers/apache-mixed.lua), and what
# a thread adds to it, by one child of 8 and of 64 threads under load.
# Prints requests a second, the throughput on the 64 MB document and the
# ratios against the targets. Run by scripts/bench, which sets BUILD, DOCS,
# SMALL and LARGE.
set -euo pipefail
module=$BUILD/apache/mod_tessaline.so
servers=$(cd "$(dirname "$0")/../servers" && pwd)
source=$(cd "$(dirname "$0")/../.." && pwd)
tessaline=$BUILD/tessaline                # FastCGI mode
cgi=$BUILD/cgi-bin/to88592.exe            # the CGI program, as a web server starts it
seconds=${TESSALINE_BENCH_SECONDS:-3}
rounds=3  # each side measured this often, in turns; the best of each counts
if [ ! -f "$module" ]; then
  echo "skipped: the benchmark build has no Apache module (needs apache2-dev)"
  exit 0
fi
for tool in apache2 wrk curl; do
  command -v "$tool" >/dev/null || [ -x "/usr/sbin/$tool" ] ||
    { echo "bench: $tool is not installed" >&2; exit 1; }
done
apache=$(command -v apache2 || echo /usr/sbin/apache2)
modules=/usr/lib/apache2/modules
user=$(id -un) group=$(id -gn)
[ "$(id -u)" -eq 0 ] && user=www-data group=www-data

results=$DOCS/results/apache-module
work=$(mktemp -d /tmp/tessaline-bench-apache-XXXXXX)
sides=(module charset_lite static cgi fastcgi)
pids=()
stop_all() {
  local side
  for side in "${sides[@]}"; do
    [ -f "$work/$side/httpd.pid" ] && kill "$(cat "$work/$side/httpd.pid")" 2>/dev/null || true
  done
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  pids=()
}
trap 'stop_all; rm -rf "$work"' EXIT
mkdir -p "$results"

# The documents in a tree of their own, linked (the gateway serves only what
# lies inside its tree: no symlink out of it), and the sample for the mixed run.
site=$work/site
mkdir -p "$site"
ln "$SMALL" "$site/czech-10k.html" 2>/dev/null || cp "$SMALL" "$site/czech-10k.html"
ln "$LARGE" "$site/czech-64m.html" 2>/dev/null || cp "$LARGE" "$site/czech-64m.html"
cp -r "$source/sample" "$site/sample"
chmod -R a+rX "$work"

free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
declare -A port
for side in "${sides[@]}"; do port[$side]=$(free_port); done
fastcgi=127.0.0.1:$(free_port)
url() { echo "http://127.0.0.1:${port[$1]}/cgi-bin/to88592.exe/$2"; }  # side document

start_apache() {  # side [threads: one child of that many, instead of the configuration's two of 32]
  local side=$1 dir=$work/$1 one=()
  [ $# -gt 1 ] && one=(-e "s|^StartServers .*|StartServers 1|" -e "s|^ServerLimit .*|ServerLimit 1|"
    -e "s|^ThreadsPerChild .*|ThreadsPerChild $2|" -e "s|^ThreadLimit .*|ThreadLimit $2|"
    -e "s|^MaxRequestWorkers .*|MaxRequestWorkers $2|" -e "s|^MinSpareThreads .*|MinSpareThreads 1|"
    -e "s|^MaxSpareThreads .*|MaxSpareThreads $2|")
  mkdir -p "$dir"
  sed -e "s|@PORT@|${port[$side]}|g" -e "s|@RUN_DIR@|$dir|g" -e "s|@MODULES_DIR@|$modules|g" \
      -e "s|@DOCUMENT_ROOT@|$site|g" -e "s|@MODULE@|$module|g" -e "s|@CGI_DIR@|$BUILD/cgi-bin|g" \
      -e "s|@FASTCGI@|$fastcgi|g" -e "s|@MIME_TYPES@|/etc/mime.types|g" \
      -e "s|@USER@|$user|g" -e "s|@GROUP@|$group|g" "${one[@]}" "$servers/apache.conf" > "$dir/httpd.conf"
  "$apache" -D FOREGROUND -D "${side^^}" -f "$dir/httpd.conf" 2>>"$dir/error.log" &
  pids+=($!)
  for _ in $(seq 100); do
    curl -s -o /dev/null "$(url "$side" czech-10k.html)" && return 0
    sleep 0.1
  done
  echo "bench: Apache ($side) did not start:" >&2; cat "$dir/error.log" >&2; exit 1
}

# FastCGI mode will not serve as root: then as Apache's own account.
account=()
[ "$(id -u)" -eq 0 ] && account=(--user "$user" --group "$group")
# Its log (a 64 MB response that wrk cuts off at the end of a run is a write
# failure) is kept out of the figures.
(exec env -i "$tessaline" --fastcgi "$fastcgi" --workers 4 "${account[@]}" 2>"$work/fastcgi.log") &
pids+=($!)
for side in "${sides[@]}"; do start_apache "$side"; done

# The same bytes from every side, and those of the CGI program run by hand.
for doc in czech-10k.html czech-64m.html; do
  env -i GATEWAY_INTERFACE=CGI/1.1 REQUEST_METHOD=GET SCRIPT_NAME=/cgi-bin/to88592.exe \
    PATH_INFO="/$doc" PATH_TRANSLATED="$site/$doc" "$cgi" | tail -c +26 > "$work/expected"
  for side in "${sides[@]}"; do
    curl -s "$(url "$side" "$doc")" > "$work/body"
    if [ "$side" = static ]; then
      cmp -s "$work/body" "$site/$doc" || { echo "bench: Apache does not send $doc as it is" >&2; exit 1; }
    else
      cmp -s "$work/body" "$work/expected" ||
        { echo "bench: $side sends another body for $doc than the CGI program" >&2; exit 1; }
    fi
  done
done
rm -f "$work/body" "$work/expected"

# wrk's requests a second and bytes a second, as "rps bps".
measure() {  # url threads connections
  wrk -t"$2" -c"$3" -d"${seconds}s" --timeout 30s "$1" > "$work/wrk.out"
  python3 - "$work/wrk.out" <<'PY'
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
for doc in czech-10k.html czech-64m.html; do
  threads=4 connections=32
  [ $doc = czech-64m.html ] && threads=2 connections=4
  for side in "${sides[@]}"; do curl -s -o /dev/null "$(url "$side" "$doc")"; done
  for _ in $(seq $rounds); do
    for side in "${sides[@]}"; do
      figures=$(measure "$(url "$side" "$doc")" $threads $connections) || { echo "bench: ($side)" >&2; exit 1; }
      echo "$side $doc $figures" >> "$results/figures.txt"
    done
  done
done

# The module's memory: the resident size of Apache's children (VmRSS, added
# up) after a second of mixed requests (thousands), then after runs of them up
# to 200,000 or more. (Their VmHWM is no measure here: it was seen to fall
# between two readings of the same children.)
children() { pgrep -P "$(cat "$work/module/httpd.pid")" | sort | tr '\n' ,; }
resident_kib() {
  local total=0 pid
  for pid in $(children | tr , ' '); do
    total=$((total + $(sed -n 's/^VmRSS:[[:space:]]*\([0-9]*\) kB$/\1/p' "/proc/$pid/status")))
  done
  echo "$total"
}
mixed() {  # seconds: the number of requests made
  wrk -t2 -c16 -d"$1"s --timeout 30s -s "$servers/apache-mixed.lua" \
    "http://127.0.0.1:${port[module]}" > "$work/mixed.out"
  grep -q "Socket errors" "$work/mixed.out" && { echo "bench: the mixed run saw errors:" >&2; cat "$work/mixed.out" >&2; exit 1; }
  sed -n 's/^ *\([0-9]*\) requests in.*/\1/p' "$work/mixed.out"
}
total=$(mixed 1) || exit 1
echo "early $(resident_kib) $total" > "$results/memory.txt"
serving=$(children)
while [ "$total" -lt 200000 ]; do
  made=$(mixed 5) || exit 1
  total=$((total + made))
done
echo "late $(resident_kib) $total" >> "$results/memory.txt"
# A child replaced meanwhile would start afresh.
[ "$(children)" = "$serving" ] || { echo "bench: Apache replaced a child during the mixed run" >&2; exit 1; }
stop_all

# Memory a thread: one child of 8 and of 64 threads, as many connections on
# the 10 KB page for 3 seconds, then the child's resident size; the module
# against Apache sending the file unconverted. The event MPM gives each
# connection a pool of its own, which keeps what its requests allocated (up
# to MaxMemFree) for the next one: a thread that has served pays for its
# requests' records until the child ends.
: > "$results/threads.txt"
for side in module static; do
  for threads in 8 64; do
    start_apache "$side" "$threads"
    wrk -t4 -c"$threads" -d3s "$(url "$side" czech-10k.html)" > "$work/wrk.out"
    # (A child with every thread busy closes a kept connection now and then:
    # wrk's read errors then, which change nothing here.)
    grep -q "Non-2xx" "$work/wrk.out" && { echo "bench: ($side, $threads threads)" >&2; cat "$work/wrk.out" >&2; exit 1; }
    child=$(pgrep -P "$(cat "$work/$side/httpd.pid")")
    echo "$side $threads $(sed -n 's/^VmRSS:[[:space:]]*\([0-9]*\) kB$/\1/p' "/proc/$child/status")" >> "$results/threads.txt"
    stop_all
  done
done

python3 - "$results/figures.txt" "$results/memory.txt" "$results/threads.txt" <<'PY'
import sys
figures = {}
for line in open(sys.argv[1]):
    side, doc, rps, bps = line.split()
    best = figures.get((side, doc), (0.0, 0.0))
    figures[(side, doc)] = (max(best[0], float(rps)), max(best[1], float(bps)))
names = {"module": "the module", "charset_lite": "mod_charset_lite", "static": "unconverted (ceiling)",
         "cgi": "the CGI program (mod_cgid)", "fastcgi": "FastCGI (mod_proxy_fcgi)"}
print(f"{'Apache, event MPM':<30}{'10 KB page':>16}{'64 MB document':>18}{'module / it':>14}")
for side in names:
    page, large = figures[(side, "czech-10k.html")], figures[(side, "czech-64m.html")]
    ratio = "" if side == "module" else f"{figures[('module', 'czech-10k.html')][0] / page[0]:>7.2f} /{figures[('module', 'czech-64m.html')][1] / large[1]:>5.2f}"
    print(f"{names[side]:<30}{page[0]:>12.0f} r/s{large[1] / 2**20:>12.0f} MiB/s{ratio:>14}")
memory = {}
for line in open(sys.argv[2]):
    label, kib, count = line.split()
    memory[label] = (int(kib), int(count))
(early, n1), (late, n2) = memory["early"], memory["late"]
print(f"\nthe module's children, resident size: {early} KiB after {n1:,} mixed requests, "
      f"{late} KiB after {n2:,}")
m = figures[("module", "czech-10k.html")][0], figures[("module", "czech-64m.html")][1]
checks = [
    ("10 KB: module / mod_charset_lite requests/s >= 1.0", m[0] / figures[("charset_lite", "czech-10k.html")][0], 1.0),
    ("64 MB: module / mod_charset_lite throughput >= 2.0", m[1] / figures[("charset_lite", "czech-64m.html")][1], 2.0),
    ("10 KB: module / the CGI program requests/s >= 10", m[0] / figures[("cgi", "czech-10k.html")][0], 10.0),
]
print()
for label, value, target in checks:
    print(f"{label:<60}{value:>8.2f}   {'met' if value >= target else 'NOT MET'}")
growth = late - early
print(f"{'resident growth over 200,000 requests <= 1024 KiB':<60}{growth:>5} KiB   "
      f"{'met' if growth <= 1024 and n2 >= 200000 else 'NOT MET'}")
threads = {}
for line in open(sys.argv[3]):
    side, count, kib = line.split()
    threads[(side, int(count))] = int(kib)
print()
print("one child under load on the 10 KB page, resident size at 8 and 64 threads, and a thread's share:")
for side, name in (("module", "the module"), ("static", "unconverted")):
    low, high = threads[(side, 8)], threads[(side, 64)]
    print(f"  {name:<14}{low:>12} KiB{high:>12} KiB{(high - low) / 56:>9.1f} KiB a thread")
own = ((threads[("module", 64)] - threads[("module", 8)]) - (threads[("static", 64)] - threads[("static", 8)])) / 56
print(f"  {'the module, beyond Apache sending the file':<44}{own:>9.1f} KiB a thread")
PY
