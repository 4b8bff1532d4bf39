#!/usr/bin/env bash
# UTF-8 out: the gateway serving the 10 KB and the 64 MB CP1250 HTML document
# and the 64 MB sparse one through toUTF8.exe to /dev/null, side by side with
# iconv from CP1250 to UTF-8 on the same file. Checks the outputs first: the
# upper half against Python's cp1250 codec (a byte it leaves undefined is a
# space for the gateway), and each document's body against iconv's output
# (the documents hold only bytes that both define). Prints the times, the
# ratios and the peak memory, then each 64 MB document against iconv in
# alternating pairs (bench/paired_runs, by processor time), each ratio beside
# its target. Run by scripts/bench, which sets BUILD, DOCS, SMALL, LARGE and
# SPARSE.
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
for doc in "$small" "$large" "$SPARSE"; do
  cmp -s <(body_of "$doc") <(iconv -f CP1250 -t UTF-8 "$doc") ||
    { echo "bench: the gateway and iconv disagree on $doc" >&2; exit 1; }
done

results=$docs/results/utf8
mkdir -p "$results"
RESULTS=$results
. "$(dirname "$0")/../request_runs.sh"
for size in 10k 64m; do
  doc=$small; warmup=50; runs=500
  [ $size = 64m ] && { doc=$large; warmup=3; runs=20; }
  time_requests $size "$doc" $warmup $runs "gateway $size" "$gateway" \
    "iconv $size" "iconv -f CP1250 -t UTF-8 $doc"
done
{
  for size in 10k 64m; do
    doc=$small; [ $size = 64m ] && doc=$large
    echo "gateway $size $(peak_kib "$doc" "$gateway")"
    echo "iconv $size $(peak_kib "$doc" iconv -f CP1250 -t UTF-8 "$doc")"
  done
} > "$results/peak.txt"
rm -f "$results/paired.txt"
iconv_path=$(command -v iconv)
for doc in dense:"$large" sparse:"$SPARSE"; do
  export PATH_TRANSLATED=${doc#*:}
  paired_cpu "${doc%%:*}" "${TESSALINE_BENCH_PAIRS_UTF8:-30}" 2 "$iconv_path -f CP1250 -t UTF-8 ${doc#*:}" "$gateway"
done
unset PATH_TRANSLATED

python3 - "$results" "$(dirname "$0")/.." <<'EOF'
import sys
sys.path.insert(0, sys.argv[2])
from request_table import load, load_paired, print_checks, print_paired, print_table
times, peak = load(sys.argv[1])
paired = load_paired(sys.argv[1])
print_table("to UTF-8", ("gateway", "iconv"), times, peak)
print()
print_checks([
    ("64 MB: gateway / iconv", times["gateway 64m"][0] / times["iconv 64m"][0], 0.20),
    ("64 MB: gateway / iconv, paired", paired["dense"][0], 0.20),
    ("64 MB sparse: gateway / iconv, paired", paired["sparse"][0], 0.10),
])
print("(paired: the median of the pairs' ratios of processor time)")
print_paired(paired, "iconv")
EOF
