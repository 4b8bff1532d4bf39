#!/usr/bin/env bash
# The settings for a site as it is (TESSALINE_SOURCE_DECLARED, _FORM_CHARSET,
# _KEEP_LINKS, with the label on): the gateway serving the 10 KB and the
# 64 MB document through to88592.exe with all of them off and all of them on,
# in turns, against the target of 1.2 times. Then the same
# for the documents with a legacy site's markup added: a meta naming
# windows-1250 in the head, a form, and an absolute link to a page of the
# site in every tenth line of prose, so that every tag rule has tags to read. With BEFORE naming to88592.exe of another build (one
# without the settings), the plain documents are also timed through both
# programs with the settings off. Run by scripts/bench, which sets BUILD,
# DOCS, SMALL and LARGE.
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

on=(env TESSALINE_SOURCE_DECLARED=1 TESSALINE_FORM_CHARSET=1 TESSALINE_KEEP_LINKS=1 TESSALINE_CHARSET_LABEL=1)
rm -f "$results"/*.json "$results"/hyperfine-*.log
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

time_pair() {  # SIZE DOCUMENT WARMUP RUNS NAME COMMAND NAME COMMAND
  PATH_TRANSLATED=$2 hyperfine -N --style basic --warmup "$3" --min-runs "$4" \
    --export-json "$results/$1.json" -n "$5" "$6" -n "$7" "$8" >/dev/null 2>"$results/hyperfine-$1.log"
}
# The settings are the environment's, and starting env(1) for them would cost
# a 10 KB request more than the settings do: the two sides are timed with
# the settings exported or not, in turns of a third of the runs each, so
# that a busy machine weighs on both alike.
time_settings() {  # NAME DOCUMENT WARMUP RUNS
  local turn
  for turn in 1 2 3; do
    PATH_TRANSLATED=$2 hyperfine -N --style basic --warmup "$3" --min-runs $(($4 / 3)) \
      --export-json "$results/$1-off-$turn.json" -n "$1 off" "$gateway" >/dev/null 2>>"$results/hyperfine-$1.log"
    env "${on[@]:1}" PATH_TRANSLATED="$2" hyperfine -N --style basic --warmup "$3" --min-runs $(($4 / 3)) \
      --export-json "$results/$1-on-$turn.json" -n "$1 on" "$gateway" >/dev/null 2>>"$results/hyperfine-$1.log"
  done
}
for size in 10k 64m; do
  warmup=50; runs=600; [ $size = 64m ] && { warmup=3; runs=30; }
  doc=$SMALL; [ $size = 64m ] && doc=$LARGE
  time_settings "$size" "$doc" $warmup $runs
  time_settings "legacy $size" "$docs/legacy-$size.html" $warmup $runs
  if [ -n "${BEFORE:-}" ]; then
    time_pair "before-$size" "$doc" $warmup $runs "before $size" "$BEFORE" "after $size" "$gateway"
  fi
done

python3 - "$results" "${BEFORE:-}" <<'EOF'
import json, sys
results, before = sys.argv[1], sys.argv[2]
times = {}
import statistics
for name in ["10k", "64m", "legacy 10k", "legacy 64m"]:
    for side in ("off", "on"):
        runs = []
        for turn in (1, 2, 3):
            runs += json.load(open(f"{results}/{name}-{side}-{turn}.json"))["results"][0]["times"]
        times[f"{side} {name}" if not name.startswith("legacy") else f"legacy {side} {name[7:]}"] = (
            statistics.mean(runs), statistics.stdev(runs))
for name in (["before-10k", "before-64m"] if before else []):
    for r in json.load(open(f"{results}/{name}.json"))["results"]:
        times[r["command"]] = (r["mean"], r["stddev"])
print(f"{'site settings':<18}{'mean':>12}{'± σ':>10}")
for name, (mean, sd) in times.items():
    print(f"{name:<18}{mean * 1e3:>10.3f}ms{sd * 1e3:>8.3f}ms")
print()
checks = [(f"{size}: on / off <= 1.20", times[f"on {size}"][0] / times[f"off {size}"][0], 1.20)
          for size in ("10k", "64m")]
checks += [(f"{size} legacy markup: on / off", times[f"legacy on {size}"][0] / times[f"legacy off {size}"][0], None)
           for size in ("10k", "64m")]
if before:
    checks += [(f"{size}: after / before (off)", times[f"after {size}"][0] / times[f"before {size}"][0], None)
               for size in ("10k", "64m")]
else:
    print("(BEFORE unset: the settings-off build is not compared with an older one)")
for label, value, limit in checks:
    verdict = "" if limit is None else ("met" if value <= limit else "NOT MET")
    print(f"{label:<38}{value:>12.3f}   {verdict}")
EOF
