#!/usr/bin/env bash
# Whole servers on the 10 KB CP1250 page, through to88592.exe (ISO-8859-2),
# all in one run: nginx + Tessaline in FastCGI mode; nginx + the trivial
# libfcgi copier (bench/fastcgi_copier.cpp, the FastCGI floor); nginx's own
# charset filter (bench/servers/); lighttpd running the CGI program. At 1 and
# 4 FastCGI workers, 1 and 4 nginx workers, with and without kept FastCGI
# connections (32 in each nginx worker for Tessaline, as shipped; for the
# copier, which serves one connection at a time, no more than its processes). The bodies are checked identical before timing. Then the
# memory run: the peak resident size of one FastCGI process after 1,000 and
# after 200,000 requests of mixed kinds. Run by scripts/bench, which sets
# BUILD, DOCS and SMALL.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
source=$(dirname "$here")
tessaline=$BUILD/tessaline                # FastCGI mode
cgi=$BUILD/cgi-bin/to88592.exe            # the CGI program, as a web server starts it
copier=$BUILD/bench/fastcgi_copier
seconds=${TESSALINE_BENCH_SECONDS:-2}
rounds=${TESSALINE_BENCH_ROUNDS:-5}
work=$DOCS/servers
results=$DOCS/results/servers
rm -rf "$work"
mkdir -p "$work/site" "$results"
cp "$SMALL" "$work/site/czech.html"
ln -s "$BUILD/cgi-bin" "$work/site/cgi-bin"   # lighttpd runs the gateways inside the document root
site=$work/site
page=/cgi-bin/to88592.exe/czech.html

pids=()
stop_all() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  pids=()
  if [ -f "$work/copier.pid" ]; then
    kill $(cat "$work/copier.pid") 2>/dev/null || true
    rm -f "$work/copier.pid"
  fi
  sleep 0.3
}
trap stop_all EXIT

free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
wait_for_port() {
  for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.05
  done
  echo "bench: nothing listens on port $1" >&2
  return 1
}
wait_for_socket() {
  for _ in $(seq 100); do [ -S "$1" ] && return 0; sleep 0.05; done
  echo "bench: no socket $1" >&2
  return 1
}
# fill TEMPLATE OUTPUT NAME=VALUE...
fill() {
  local template=$1 output=$2; shift 2
  local text; text=$(cat "$template")
  for pair in "$@"; do text=${text//@${pair%%=*}@/${pair#*=}}; done
  printf '%s\n' "$text" > "$output"
}

start_nginx() {  # config-template workers run-folder [NAME=VALUE...]; sets port
  local template=$1 workers=$2 run=$work/$3; shift 3
  port=$(free_port)
  rm -rf "$run"; mkdir -p "$run"
  fill "$template" "$run/nginx.conf" PORT="$port" WORKERS="$workers" DOCUMENT_ROOT="$site" \
    RUN_DIR="$run" SERVERS="$here/servers" "$@"
  nginx -e "$run/error.log" -p "$run" -c "$run/nginx.conf" -g 'daemon off;' 2>>"$work/nginx.log" &
  pids+=($!)
  wait_for_port "$port"
}
start_tessaline() {  # workers
  rm -f "$work/tessaline.sock"
  # umask 0: nginx's workers run under an account of their own; as root,
  # Tessaline serves as that account
  local account=()
  [ "$(id -u)" -eq 0 ] && account=(--user www-data --socket-mode 0666)
  (umask 0; exec env -i "$tessaline" --fastcgi "unix:$work/tessaline.sock" --workers "$1" "${account[@]}") &
  pids+=($!)
  wait_for_socket "$work/tessaline.sock"
}
start_copier() {  # workers
  rm -f "$work/copier.sock"
  spawn-fcgi -s "$work/copier.sock" -M 0666 -F "$1" -P "$work/copier.pid" -- "$copier" >/dev/null
  wait_for_socket "$work/copier.sock"
}
start_lighttpd() {
  port=$(free_port)
  local user=$(id -un) group=$(id -gn)
  [ "$(id -u)" -eq 0 ] && user=www-data group=www-data   # lighttpd will not run as root
  fill "$source/deploy/lighttpd/lighttpd.conf" "$work/lighttpd.conf" PORT="$port" \
    DOCUMENT_ROOT="$site" RUN_DIR="$work" USER="$user" GROUP="$group"
  lighttpd -D -f "$work/lighttpd.conf" &
  pids+=($!)
  wait_for_port "$port"
}
# Kept FastCGI connections in each nginx worker, as the shipped
# configurations keep them: a Tessaline worker waits on all it holds. The
# copier (plain libfcgi) serves one connection at a time, and a kept one
# holds its process even while idle: it keeps as many in all as it has
# processes, and none when it has fewer processes than nginx has workers.
keepalive_for() {  # program fastcgi-workers nginx-workers
  if [ "$1" = tessaline ]; then echo 32; else echo $(( $2 / $3 )); fi
}

body_of() { curl -sS --max-time 10 "http://127.0.0.1:$1$page"; }
expected=$work/expected.html
env -i GATEWAY_INTERFACE=CGI/1.1 REQUEST_METHOD=GET SCRIPT_NAME=/cgi-bin/to88592.exe \
  PATH_INFO=/czech.html PATH_TRANSLATED="$site/czech.html" "$cgi" | tail -c +26 > "$expected"
check_body() {  # what port expected-file
  if ! cmp -s <(body_of "$2") "$3"; then
    echo "bench: $1 does not send the expected body" >&2
    exit 1
  fi
}
# The best of several wrk runs: this machine may be busy with other work, and
# the best run is the one least disturbed by it. Servers compared with each
# other run side by side and take their turns round by round.
wrk_rate() {  # port nginx-workers output
  local connections=16 threads=2
  [ "$2" -gt 1 ] && connections=64 threads=4
  wrk -t"$threads" -c"$connections" -d"${seconds}s" "http://127.0.0.1:$1$page" > "$3"
  if grep -q 'Non-2xx\|Socket errors' "$3"; then
    echo "bench: $(basename "$3" .txt) had failed requests:" >&2; cat "$3" >&2
  fi
  sed -n 's/^Requests\/sec: *//p' "$3"
}
measure() {  # nginx-workers name port [name port]
  local workers=$1; shift
  local -A best=()
  for round in $(seq "$rounds"); do
    local pairs=("$@")
    while [ ${#pairs[@]} -gt 0 ]; do
      local name=${pairs[0]} at=${pairs[1]} rate
      pairs=("${pairs[@]:2}")
      rate=$(wrk_rate "$at" "$workers" "$results/$name-$round.txt")
      best[$name]=$(python3 -c "print(max(${best[$name]:-0}, $rate))")
    done
  done
  for name in "${!best[@]}"; do echo "$name ${best[$name]}" >> "$results/rates.txt"; done
  for name in "${!best[@]}"; do echo "$name $(cut -d' ' -f1 /proc/loadavg)" >> "$results/load.txt"; done
}

rm -f "$results/rates.txt" "$results/load.txt"
for nginx_workers in 1 4; do
  start_nginx "$here/servers/nginx-charset.conf" "$nginx_workers" nginx-charset
  check_body "nginx's charset filter" "$port" "$expected"
  measure "$nginx_workers" "charset-n$nginx_workers" "$port"
  stop_all
  for fastcgi_workers in 1 4; do
    for keep in off on; do
      keep_lines=(KEEP_CONN=off KEEPALIVE=)
      copier_keep=("${keep_lines[@]}")
      if [ "$keep" = on ]; then
        keep_lines=(KEEP_CONN=on "KEEPALIVE=keepalive $(keepalive_for tessaline "$fastcgi_workers" "$nginx_workers");")
        copier_kept=$(keepalive_for copier "$fastcgi_workers" "$nginx_workers")
        [ "$copier_kept" -gt 0 ] && copier_keep=(KEEP_CONN=on "KEEPALIVE=keepalive $copier_kept;")
      fi
      start_tessaline "$fastcgi_workers"
      start_copier "$fastcgi_workers"
      start_nginx "$here/servers/nginx-fastcgi.conf" "$nginx_workers" nginx-tessaline \
        FASTCGI="unix:$work/tessaline.sock" "${keep_lines[@]}"
      tessaline_port=$port
      start_nginx "$here/servers/nginx-fastcgi.conf" "$nginx_workers" nginx-copier \
        FASTCGI="unix:$work/copier.sock" "${copier_keep[@]}"
      copier_port=$port
      check_body "nginx + Tessaline FastCGI" "$tessaline_port" "$expected"
      check_body "nginx + the copier" "$copier_port" "$site/czech.html"
      name=$keep-f$fastcgi_workers-n$nginx_workers
      measure "$nginx_workers" "tessaline-$name" "$tessaline_port" "copier-$name" "$copier_port"
      stop_all
    done
  done
done
start_lighttpd
check_body "lighttpd + the CGI program" "$port" "$expected"
measure 1 lighttpd-cgi "$port"
stop_all

# Memory: one process, mixed requests straight over FastCGI.
start_tessaline 1
python3 "$here/fastcgi_mixed.py" "$work/tessaline.sock" "$source/sample" "$(pgrep -P "${pids[0]}" | head -1)" \
  > "$results/memory.txt"
stop_all

python3 - "$results" <<'PY'
import sys
results = sys.argv[1]
rates = {}
for line in open(f"{results}/rates.txt"):
    name, value = line.split()
    rates[name] = None if value == "n/a" else float(value)
memory = dict(line.split() for line in open(f"{results}/memory.txt"))
load = dict(line.split() for line in open(f"{results}/load.txt"))

def shown(value):
    return f"{value:>10,.0f}" if value is not None else f"{'n/a':>10}"

print(f"{'requests a second (wrk, 10 KB page)':<50}{'Tessaline':>10}{'copier':>10}{'T/copier':>10}{'T/filter':>10}"
      f"{'load avg':>10}")
checks = []
for n in (1, 4):
    charset = rates[f"charset-n{n}"]
    for f in (1, 4):
        for keep in ("off", "on"):
            t, c = rates[f"tessaline-{keep}-f{f}-n{n}"], rates[f"copier-{keep}-f{f}-n{n}"]
            label = f"{f} FastCGI worker(s), {n} nginx worker(s), keep-alive {keep}"
            print(f"{label:<50}{shown(t)}{shown(c)}{t / c:>10.2f}{t / charset:>10.2f}"
                  f"{load[f'tessaline-{keep}-f{f}-n{n}']:>10}")
            checks.append((f"Tessaline / copier, {f} worker(s), {n} nginx, keep {keep} >= 1.0", t / c, 1.0))
    print(f"{f'nginx charset filter, {n} nginx worker(s)':<50}{shown(charset)}")
cgi = rates["lighttpd-cgi"]
print(f"{'lighttpd + the CGI program':<50}{shown(cgi)}")
best = max(v for k, v in rates.items() if k.startswith("tessaline") and v is not None)
one, four = rates["tessaline-off-f1-n1"], rates["tessaline-off-f4-n1"]
# lighttpd runs a CGI process per request on every core; four workers are the like of it.
checks.append(("Tessaline, 4 workers, 1 nginx / lighttpd CGI >= 5", four / cgi, 5.0))
print()
print(f"Tessaline FastCGI / the CGI program under lighttpd: {one / cgi:.1f}x with one worker, "
      f"{four / cgi:.1f}x with four, {best / cgi:.1f}x at best ({best:,.0f} requests a second)")
after_1k, after_200k = int(memory["after_1000"]), int(memory["after_200000"])
print(f"peak RSS of one FastCGI process: {after_1k} KiB after 1,000 requests, {after_200k} KiB after 200,000")
checks.append(("peak RSS growth, 1,000 to 200,000 requests <= 1024 KiB", after_200k - after_1k, 1024))
print()
for label, value, limit in checks:
    met = value <= limit if "RSS" in label else value >= limit
    shown_value = f"{value} KiB" if isinstance(value, int) else f"{value:.2f}"
    print(f"{label:<62}{shown_value:>10}   {'met' if met else 'NOT MET'}")
PY
