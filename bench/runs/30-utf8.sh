#!/usr/bin/env bash
# UTF-8 out: the gateway serving the 10 KB and the 64 MB CP1250 HTML document
# through toUTF8.exe to /dev/null, side by side with iconv from CP1250 to
# UTF-8 on the same file. Checks the outputs first: the upper half against
# Python's cp1250 codec (a byte it leaves undefined is a space for the
# gateway), and each document's body against iconv's output (the documents
# hold only bytes that both define). Prints the times, the ratios and the
# peak memory. Run by scripts/bench, which sets BUILD, DOCS, SMALL and LARGE.
set -euo pipefail
gateway=$BUILD/cgi-bin/toUTF8.exe
docs=$DOCS
small=$SMALL
large=$LARGE

export GATEWAY_INTERFACE=CGI/1.1 REQUEST_METHOD=GET SERVER_NAME=localhost SERVER_PORT=80
export SCRIPT_NAME=/cgi-bin/toUTF8.exe PATH_INFO=/czech.html
unset QUERY_STRING CONTENT_TYPE CONTENT_LENGTH
header="Content-Type: text/html; charset=UTF-8"
text_header="Content-Type: text/plain; charset=UTF-8"
body_of() { PATH_TRANSLATED=$1 "$gateway" | tail -c +$((${#header} + 3)); }

python3 -c 'import sys; sys.stdout.buffer.write(bytes(range(0x80, 0x100)))' > "$docs/upper-half.txt"
if ! cmp -s <(PATH_TRANSLATED=$docs/upper-half.txt "$gateway" | tail -c +$((${#text_header} + 3))) \
            <(python3 -c '
import sys
chars = [bytes([b]).decode("cp1250", errors="replace") for b in range(0x80, 0x100)]
sys.stdout.buffer.write("".join(" " if c == "\ufffd" else c for c in chars).encode("utf-8"))'); then
  echo "bench: the gateway's CP1250 upper half is not Python's" >&2
  exit 1
fi
for doc in "$small" "$large"; do
  cmp -s <(body_of "$doc") <(iconv -f CP1250 -t UTF-8 "$doc") ||
    { echo "bench: the gateway and iconv disagree on $doc" >&2; exit 1; }
done

results=$docs/results/utf8
mkdir -p "$results"
time_requests() {  # size document warmup runs
  local size=$1 doc=$2
  PATH_TRANSLATED=$doc hyperfine -N --style basic --warmup "$3" --min-runs "$4" \
    --export-json "$results/$size.json" \
    -n "gateway $size" "$gateway" \
    -n "iconv $size" "iconv -f CP1250 -t UTF-8 $doc" >/dev/null
}
time_requests 10k "$small" 50 500 2>"$results/hyperfine-10k.log"
time_requests 64m "$large" 3 20 2>"$results/hyperfine-64m.log"

peak_kib() {  # document command...: the median of five runs, in KiB
  local doc=$1; shift
  for _ in 1 2 3 4 5; do
    PATH_TRANSLATED=$doc /usr/bin/time -v "$@" 2>&1 >/dev/null |
      sed -n 's/^[[:space:]]*Maximum resident set size (kbytes): //p'
  done | sort -n | sed -n 3p
}
{
  for size in 10k 64m; do
    doc=$small; [ $size = 64m ] && doc=$large
    echo "gateway $size $(peak_kib "$doc" "$gateway")"
    echo "iconv $size $(peak_kib "$doc" iconv -f CP1250 -t UTF-8 "$doc")"
  done
} > "$results/peak.txt"

python3 - "$results" <<'EOF'
import json, sys
results = sys.argv[1]
times = {}
for size in ("10k", "64m"):
    for r in json.load(open(f"{results}/{size}.json"))["results"]:
        times[r["command"]] = (r["mean"], r["stddev"])
peak = {}
for line in open(f"{results}/peak.txt"):
    tool, size, kib = line.split()
    peak[f"{tool} {size}"] = int(kib)

print(f"{'to UTF-8':<14}{'mean':>12}{'± σ':>10}{'gateway / it':>14}{'peak RSS':>12}")
for size in ("10k", "64m"):
    gateway = times[f"gateway {size}"][0]
    for tool in ("gateway", "iconv"):
        name = f"{tool} {size}"
        mean, sd = times[name]
        print(f"{name:<14}{mean * 1e3:>10.3f}ms{sd * 1e3:>8.3f}ms{gateway / mean:>14.2f}{peak[name]:>9} KiB")

ratio = times["gateway 64m"][0] / times["iconv 64m"][0]
print()
print(f"{'64 MB: gateway / iconv <= 0.20':<38}{ratio:>12.3f}   {'met' if ratio <= 0.20 else 'NOT MET'}")
EOF
