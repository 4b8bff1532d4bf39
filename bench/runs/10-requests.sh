#!/usr/bin/env bash
# Whole CGI requests: the gateway serving a 10 KB and a 64 MB CP1250 HTML
# document through to88592.exe to /dev/null, side by side with cat of the same
# file, tr with the same 128-byte map of the upper half, and iconv from CP1250
# to ISO-8859-2. Prints the times, the ratios and the peak memory of each
# request, then the 64 MB request against cat in alternating pairs
# (bench/paired_runs, by processor time), with the output to /dev/null and
# into a pipe read to the end, each ratio beside its target. Run by
# scripts/bench, which sets BUILD, DOCS, SMALL and LARGE.
set -euo pipefail
gateway=$BUILD/cgi-bin/to88592.exe
docs=$DOCS
small=$SMALL
large=$LARGE

# A request for a document, as a web server would start the gateway.
export GATEWAY_INTERFACE=CGI/1.1 REQUEST_METHOD=GET SERVER_NAME=localhost SERVER_PORT=80
export SCRIPT_NAME=/cgi-bin/to88592.exe PATH_INFO=/czech.html
unset QUERY_STRING CONTENT_TYPE CONTENT_LENGTH
body_of() { PATH_TRANSLATED=$1 "$gateway" | tail -c +26; }  # after "Content-Type: text/html\n\n"

# tr's two sets: every byte from 0x80 to 0xFF, and what CP1250 to ISO-8859-2
# makes of it, a space for every byte that is not a letter of the table.
read -r set1 set2 < <(python3 - <<'EOF'
letters = "ÁÂĂÄĄĆÇČĎĐÉĘËĚÍÎĹŁĽŃŇÓÔŐÖ÷ŘŔŠŞŚŤŢŮÚŰÜÝŽŹŻáâăäąćçčďđéęëěíîĺłľńňóôőö÷řŕšşśťţůúűüýžźż"
upper = range(0x80, 0x100)
mapped = []
for b in upper:
    ch = bytes([b]).decode("cp1250", errors="replace")
    mapped.append(ch.encode("iso8859_2")[0] if ch in letters else 0x20)
print("".join("\\%03o" % b for b in upper), "".join("\\%03o" % b for b in mapped))
EOF
)
# The map must be the gateway's own: serve the 128 bytes and compare.
python3 -c 'import sys; sys.stdout.buffer.write(bytes(range(0x80, 0x100)))' > "$docs/upper-half.txt"
if ! cmp -s <(PATH_TRANSLATED=$docs/upper-half.txt "$gateway" | tail -c +27) \
            <(tr "$set1" "$set2" < "$docs/upper-half.txt"); then
  echo "bench: tr's map is not the gateway's" >&2
  exit 1
fi
# The documents hold no directive, so all three give the same bytes.
for doc in "$small" "$large"; do
  cmp -s <(body_of "$doc") <(tr "$set1" "$set2" < "$doc") &&
    cmp -s <(body_of "$doc") <(iconv -f CP1250 -t ISO-8859-2 "$doc") ||
    { echo "bench: the gateway, tr and iconv disagree on $doc" >&2; exit 1; }
done

# tr reads only its standard input, so it runs from a one-line shell script.
for doc in "$small" "$large"; do
  printf "exec tr '%s' '%s' < '%s'\n" "$set1" "$set2" "$doc" > "${doc%.html}-tr.sh"
done

results=$docs/results/requests
mkdir -p "$results"
RESULTS=$results
. "$(dirname "$0")/../request_runs.sh"
for size in 10k 64m; do
  doc=$small; warmup=50; runs=500
  [ $size = 64m ] && { doc=$large; warmup=3; runs=20; }
  time_requests $size "$doc" $warmup $runs "gateway $size" "$gateway" "cat $size" "cat $doc" \
    "tr $size" "sh ${doc%.html}-tr.sh" "iconv $size" "iconv -f CP1250 -t ISO-8859-2 $doc"
done
{
  for size in 10k 64m; do
    doc=$small; [ $size = 64m ] && doc=$large
    echo "gateway $size $(peak_kib "$doc" "$gateway")"
    echo "cat $size $(peak_kib "$doc" cat "$doc")"
    echo "tr $size $(peak_kib "$doc" sh "${doc%.html}-tr.sh")"
    echo "iconv $size $(peak_kib "$doc" iconv -f CP1250 -t ISO-8859-2 "$doc")"
  done
} > "$results/peak.txt"
rm -f "$results/paired.txt"
cat_path=$(command -v cat)
export PATH_TRANSLATED=$large
paired_cpu "null" "${TESSALINE_BENCH_PAIRS_64M:-100}" 5 "$cat_path $large" "$gateway"
paired_cpu "pipe" "${TESSALINE_BENCH_PAIRS_64M:-100}" 5 "$cat_path $large" "$gateway" --pipe
unset PATH_TRANSLATED

python3 - "$results" "$(dirname "$0")/.." <<'EOF'
import sys
sys.path.insert(0, sys.argv[2])
from request_table import load, load_paired, print_checks, print_paired, print_table
times, peak = load(sys.argv[1])
paired = load_paired(sys.argv[1])
print_table("request", ("gateway", "cat", "tr", "iconv"), times, peak)

def ratio(a, b):
    return times[a][0] / times[b][0]
growth = peak["gateway 64m"] - peak["gateway 10k"]
print()
print_checks([
    ("64 MB: gateway / tr", ratio("gateway 64m", "tr 64m"), 0.50),
    ("64 MB: gateway / iconv", ratio("gateway 64m", "iconv 64m"), 0.20),
    ("64 MB: gateway / cat", ratio("gateway 64m", "cat 64m"), 1.30),
    ("64 MB: gateway / cat, paired, to /dev/null", paired["null"][0], 1.30),
    ("64 MB: gateway / cat, paired, into a pipe", paired["pipe"][0], 1.30),
    ("10 KB: gateway / cat", ratio("gateway 10k", "cat 10k"), 1.10),
    ("peak RSS 64 MB - 10 KB (KiB)", growth, 1024),
])
print("(paired: the median of the pairs' ratios of processor time)")
print_paired(paired, "cat")
EOF
