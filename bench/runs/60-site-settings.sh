#!/usr/bin/env bash
# The settings for a site as it is (TESSALINE_SOURCE_DECLARED, _FORM_CHARSET,
# _KEEP_LINKS, with the label on): the gateway serving the 10 KB and the
# 64 MB document through to88592.exe with all of them off and all of them on,
# in pairs by processor time (bench/paired_runs) and by the instructions of
# one request (callgrind, when valgrind is installed), each on / off ratio
# against the target of 1.2 times. The same for the documents with a legacy
# site's markup added: a meta naming windows-1250 in the head, a form, and
# an absolute link to a page of the site in every tenth line of prose, so
# that every tag rule has tags to read. With BEFORE naming to88592.exe of
# another build, the plain documents are also timed through both programs
# with the settings off. TESSALINE_BENCH_PAIRS_10K and _64M set the number
# of pairs. Run by scripts/bench, which sets BUILD, DOCS, SMALL and LARGE.
set -euo pipefail
gateway=$BUILD/cgi-bin/to88592.exe
docs=$DOCS
results=$docs/results/site-settings
mkdir -p "$results"

export GATEWAY_INTERFACE=CGI/1.1 REQUEST_METHOD=GET SERVER_NAME=localhost SERVER_PORT=80
export SCRIPT_NAME=/cgi-bin/to88592.exe PATH_INFO=/czech.html
unset QUERY_STRING CONTENT_TYPE CONTENT_LENGTH TESSALINE_SOURCE_CHARSET TESSALINE_SOURCE_DECLARED \
  TESSALINE_FORM_CHARSET TESSALINE_KEEP_LINKS TESSALINE_CHARSET_LABEL

for size in 10k 64m; do
  source=$SMALL; [ $size = 64m ] && source=$LARGE
  legacy=$docs/legacy-$size.html
  [ "$legacy" -nt "$source" ] && [ "$legacy" -nt "$0" ] || python3 - "$source" "$legacy" <<'EOF'
import sys
lines = open(sys.argv[1], "rb").read().split(b"\n")
out = []
for i, line in enumerate(lines):
    if line == b"<head>":
        line += b'\n<meta http-equiv="Content-Type" content="text/html; charset=windows-1250">'
    elif line == b"<body>":
        line += b'\n<form method="post" action="/cgi-bin/hledej.cgi"><input name="q"></form>'
    elif i % 10 == 5 and line.startswith(b"<p>"):
        line += b' <a href="/clanky/zprava.html">v\xedce</a>'
    out.append(line)
open(sys.argv[2], "wb").write(b"\n".join(out))
EOF
done

settings="TESSALINE_SOURCE_DECLARED=1 TESSALINE_FORM_CHARSET=1 TESSALINE_KEEP_LINKS=1 TESSALINE_CHARSET_LABEL=1"
on=(env $settings)
rm -f "$results"/*.json "$results"/hyperfine-*.log "$results"/callgrind.*
# The settings must do their work on the legacy documents, and nothing off.
for size in 10k 64m; do
  legacy=$docs/legacy-$size.html
  body=$(PATH_TRANSLATED=$legacy "${on[@]}" "$gateway" | head -c 400000 || true)
  for wanted in 'charset=ISO-8859-2"' 'accept-charset="windows-1250"' 'href="/cgi-bin/to88592.exe/clanky/zprava.html"'; do
    [[ $body == *"$wanted"* ]] || { echo "bench: $wanted is not in the $size page with the settings on" >&2; exit 1; }
  done
  cmp -s <(PATH_TRANSLATED=$legacy "$gateway") <(iconv -f CP1250 -t ISO-8859-2 "$legacy" | sed '1s/^/Content-Type: text\/html\n\n/') ||
    { echo "bench: with the settings off the $size page is not plain conversion" >&2; exit 1; }
done

# The settings are the environment's: bench/paired_runs starts the program
# with them (its NAME=VALUE words) and without them in pairs, the order turned
# round at every pair, and the median of the pairs' ratios of processor time
# is the figure, which a loaded machine's waiting does not enter. The
# instructions of one request each way (callgrind, which has no AVX-512:
# they are those of the AVX2 loops) do not move from run to run.
pairs_10k=${TESSALINE_BENCH_PAIRS_10K:-1000}
pairs_64m=${TESSALINE_BENCH_PAIRS_64M:-60}
instructions() {  # DOCUMENT [SETTINGS...]: the instructions of one request
  local out=$results/callgrind.$$
  PATH_TRANSLATED=$1 env "${@:2}" valgrind --tool=callgrind --callgrind-out-file="$out" "$gateway" >/dev/null 2>&1
  sed -n 's/^summary: *//p' "$out"
  rm -f "$out"
}
printf '%-18s %-5s %8s %8s %8s %10s %10s   %s\n' request time median q1 q3 "off µs" "on µs" "target: on / off <= 1.20"
for size in 10k 64m; do
  runs=$pairs_10k; warmup=100
  [ $size = 64m ] && { runs=$pairs_64m; warmup=3; }
  doc=$SMALL; [ $size = 64m ] && doc=$LARGE
  for name in "$size" "legacy $size"; do
    [ "$name" = "legacy $size" ] && doc=$docs/legacy-$size.html
    PATH_TRANSLATED=$doc "$BUILD/bench/paired_runs" "$runs" "$warmup" "$gateway" "$settings $gateway" |
      while read -r kind median q1 q3 off_time on_time; do
        verdict=""
        [ "$kind" = cpu ] && verdict=$(python3 -c "print('met' if $median <= 1.2 else 'NOT MET')")
        printf '%-18s %-5s %8s %8s %8s %10s %10s   %s\n' "$name" "$kind" "$median" "$q1" "$q3" "$off_time" "$on_time" "$verdict"
      done
  done
done
if command -v valgrind >/dev/null; then
  printf '\n%-18s %14s %14s %8s   %s\n' request "instr. off" "instr. on" "on/off" "target: on / off <= 1.20 (AVX2)"
  for name in 10k 64m "legacy 10k" "legacy 64m"; do
    case $name in
      10k) doc=$SMALL ;; 64m) doc=$LARGE ;; *) doc=$docs/legacy-${name#legacy }.html ;;
    esac
    off=$(instructions "$doc")
    on=$(instructions "$doc" $settings)
    python3 -c "r = $on / $off; print(f'{\"$name\":<18} {$off:>14,} {$on:>14,} {r:>8.3f}   ' + ('met' if r <= 1.2 else 'NOT MET'))"
  done
fi
if [ -n "${BEFORE:-}" ]; then
  # The settings off, against another build.
  echo
  for size in 10k 64m; do
    runs=$pairs_10k; warmup=100; doc=$SMALL
    [ $size = 64m ] && { runs=$pairs_64m; warmup=3; doc=$LARGE; }
    PATH_TRANSLATED=$doc "$BUILD/bench/paired_runs" "$runs" "$warmup" "$BEFORE" "$gateway" |
      sed -n "s/^cpu /$size off, now \/ BEFORE: cpu /p"
  done
fi
