#!/usr/bin/env bash
# Form bodies: the peak memory of a POST through to88592.exe with an empty
# body, with 1 MiB bodies of empty fields ("a=&a=&...", the most pairs a byte)
# and of short pairs, and with a 30 MB body that the limit refuses unread.
# Prints each peak resident size (the median of five runs, from /usr/bin/time)
# and the targets. Run by scripts/bench, which sets BUILD and DOCS.
set -euo pipefail
gateway=$BUILD/cgi-bin/to88592.exe
work=$DOCS/body-memory
mkdir -p "$work"
printf 'ok\n' > "$work/page.html"

python3 - "$work" <<'EOF'
import sys
work = sys.argv[1]
mib = 1024 * 1024
for name, unit, size in (("empty-fields", b"a=&", mib), ("short-pairs", b"name=value&", mib),
                         ("refused", b"a=&", 30 * 1000 * 1000)):
    data = (unit * (size // len(unit) + 1))[:size]
    with open(f"{work}/{name}", "wb") as f:
        f.write(data)
open(f"{work}/empty", "wb").close()
EOF

# Peak resident size in KiB of a POST of the file, the median of five runs.
peak_kib() {
  local body=$1 length
  length=$(stat -c %s "$body")
  for _ in 1 2 3 4 5; do
    env -i REQUEST_METHOD=POST CONTENT_TYPE=application/x-www-form-urlencoded \
      CONTENT_LENGTH="$length" SCRIPT_NAME=/cgi-bin/to88592.exe PATH_INFO=/page.html \
      PATH_TRANSLATED="$work/page.html" DOCUMENT_ROOT="$work" \
      /usr/bin/time -f %M "$gateway" < "$body" 2>&1 >/dev/null | tail -1
  done | sort -n | sed -n 3p
}

# Each response must be what the body asks for, or the figures mean nothing.
for body in empty empty-fields short-pairs; do
  out=$(env -i REQUEST_METHOD=POST CONTENT_TYPE=application/x-www-form-urlencoded \
    CONTENT_LENGTH="$(stat -c %s "$work/$body")" SCRIPT_NAME=/cgi-bin/to88592.exe \
    PATH_TRANSLATED="$work/page.html" DOCUMENT_ROOT="$work" "$gateway" < "$work/$body")
  [ "$out" = "$(printf 'Content-Type: text/html\n\nok')" ] || { echo "bench: $body: unexpected response" >&2; exit 1; }
done
refused=$(env -i REQUEST_METHOD=POST CONTENT_TYPE=application/x-www-form-urlencoded \
  CONTENT_LENGTH="$(stat -c %s "$work/refused")" SCRIPT_NAME=/cgi-bin/to88592.exe \
  PATH_TRANSLATED="$work/page.html" "$gateway" < "$work/refused" | head -1)
[ "$refused" = "Status: 413 Payload Too Large" ] || { echo "bench: the 30 MB body was not refused" >&2; exit 1; }

empty=$(peak_kib "$work/empty")
fields=$(peak_kib "$work/empty-fields")
pairs=$(peak_kib "$work/short-pairs")
large=$(peak_kib "$work/refused")
printf '%-34s%10s KiB\n' "empty body" "$empty" "1 MiB of a=&a=&... (349,525 pairs)" "$fields" \
  "1 MiB of name=value&..." "$pairs" "30 MB body, refused (413)" "$large"
echo
check() {  # label value limit
  printf '%-42s%8s KiB   %s\n' "$1" "$2" "$([ "$2" -le "$3" ] && echo met || echo 'NOT MET')"
}
check "1 MiB of a=&... - empty body <= 8192 KiB" $((fields - empty)) 8192
check "30 MB refused - empty body <= 256 KiB" $((large - empty)) 256
