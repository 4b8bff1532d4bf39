#!/usr/bin/env bash
# The offline commands. convert: the 64 MB CP1250 document into ISO-8859-2,
# side by side with iconv and recode (their outputs checked to be the same
# bytes first). render: a generated site of 2,000 pages (about 100 MB) into
# every encoding, against running the CGI program once per page and
# encoding, one after another and over all cores; peak memory of render for
# a site of 2,000 pages and one of 6,000. Run by scripts/bench, which sets BUILD, DOCS and LARGE.
set -euo pipefail
program=$BUILD/tessaline
large=$LARGE
results=$DOCS/results/offline
mkdir -p "$results"

# --- convert
# recode would rewrite a file named on its command line: it reads standard
# input. Its cp1250 assumes CR-LF line ends unless told otherwise: "cp1250/"
# is the same code page with none, the others' reading of the file.
printf "exec recode cp1250/..latin2 < '%s'\n" "$large" > "$results/recode.sh"
cmp -s <("$program" convert -f CP1250 -t ISO-8859-2 "$large") <(iconv -f CP1250 -t ISO-8859-2 "$large") &&
  cmp -s <("$program" convert -f CP1250 -t ISO-8859-2 "$large") <(sh "$results/recode.sh") ||
  { echo "bench: tessaline convert, iconv and recode disagree on $large" >&2; exit 1; }
hyperfine -N --style basic --warmup 2 --min-runs 10 --export-json "$results/convert.json" \
  -n "tessaline convert" "$program convert -f CP1250 -t ISO-8859-2 $large" \
  -n "iconv" "iconv -f CP1250 -t ISO-8859-2 $large" \
  -n "recode" "sh $results/recode.sh" >/dev/null 2>"$results/hyperfine-convert.log"

# --- render
# A site of folders of 100 pages each, every page about 50 KB of Czech prose
# with a bar, and a default.htm per folder.
make_site() {  # folder pages
  local site=$1 pages=$2
  [ -f "$site/.complete" ] && return
  rm -rf "$site"
  python3 - "$site" "$pages" "$DOCS/czech-50k.html" <<'PY'
import os, sys
site, pages, prose_file = sys.argv[1], int(sys.argv[2]), sys.argv[3]
prose = open(prose_file, "rb").read()
for n in range(pages):
    folder = os.path.join(site, f"part{n // 100:03d}")
    os.makedirs(folder, exist_ok=True)
    name = "default.htm" if n % 100 == 0 else f"page{n:05d}.html"
    with open(os.path.join(folder, name), "wb") as f:
        f.write(b"<HTML><BODY>\n<!--BAR-->\n<H1>Str\xe1nka %d</H1>\n" % n + prose + b"\n</BODY></HTML>\n")
open(os.path.join(site, ".complete"), "w").close()
PY
}
[ -f "$DOCS/czech-50k.html" ] || python3 "$(dirname "$0")/../czech_document.py" 51200 "$DOCS/czech-50k.html"
site=$DOCS/site-2000
make_site "$site" 2000
# Three times the site, for the peak memory: its pages linked, not copied.
big_site=$DOCS/site-6000
if [ ! -f "$big_site/.complete" ]; then
  rm -rf "$big_site"
  for copy in a b c; do mkdir -p "$big_site/$copy" && cp -al "$site"/part* "$big_site/$copy/"; done
  touch "$big_site/.complete"
fi
out=$DOCS/rendered
site_mb=$(du -sm --apparent-size "$site" | cut -f1)

# Once per page and encoding, as a web server would run the CGI program.
cgi_dir=$BUILD/cgi-bin
gateways=$("$program" convert --list | awk '$1 != "-" {print "to" $1 ".exe"}' | tr '\n' ' ')
cat > "$results/cgi-per-page.sh" <<SH
#!/usr/bin/env bash
# One request per page and encoding: \$1 is the number of requests run at once.
cd "$site"
export GATEWAY_INTERFACE=CGI/1.1 REQUEST_METHOD=GET SERVER_NAME=localhost SERVER_PORT=80 DOCUMENT_ROOT="$site"
find . -name '*.htm*' | sed 's|^\./||' | while read -r page; do
  for g in $gateways; do
    echo "SCRIPT_NAME=/cgi-bin/\$g PATH_INFO=/\$page PATH_TRANSLATED=$site/\$page $cgi_dir/\$g"
  done
done | xargs -P "\$1" -n 4 env > /dev/null
SH
cores=$(nproc)
hyperfine -N --style basic --runs 5 --export-json "$results/render.json" \
  --prepare "rm -rf $out" \
  -n "tessaline render" "$program render -q $site $out" >/dev/null 2>"$results/hyperfine-render.log"
hyperfine -N --style basic --runs 3 --export-json "$results/render-again.json" \
  -n "tessaline render, nothing changed" "$program render -q $site $out" >/dev/null 2>>"$results/hyperfine-render.log"
hyperfine -N --style basic --runs 1 --export-json "$results/cgi.json" \
  -n "CGI per page, one at a time" "bash $results/cgi-per-page.sh 1" \
  -n "CGI per page, $cores at a time" "bash $results/cgi-per-page.sh $cores" >/dev/null 2>>"$results/hyperfine-render.log"

# Peak resident size of the render (the largest of its processes), in KiB,
# through one gateway (and the chooser) to keep OUT small.
peak() {  # site
  rm -rf "$out"
  /usr/bin/time -f %M "$program" render -q -e 88592 "$1" "$out" 2>&1 >/dev/null | tail -1
}
{
  echo "render-2000 $(peak "$site")"
  echo "render-6000 $(peak "$big_site")"
} > "$results/peak.txt"
rm -rf "$out"

python3 - "$results" "$site_mb" "$cores" <<'PY'
import json, sys
results, site_mb, cores = sys.argv[1], sys.argv[2], sys.argv[3]
def load(name):
    return {r["command"]: r for r in json.load(open(f"{results}/{name}.json"))["results"]}
convert = load("convert")
print(f"{'convert, 64 MB CP1250 to ISO-8859-2':<44}{'mean':>10}{'± σ':>10}")
for name, r in convert.items():
    print(f"{name:<44}{r['mean'] * 1e3:>8.1f}ms{r['stddev'] * 1e3:>8.1f}ms")
render = {**load("render"), **load("render-again"), **load("cgi")}
print(f"\n{f'render, 2,000 pages ({site_mb} MB), every encoding':<44}{'mean':>10}")
for name, r in render.items():
    print(f"{name:<44}{r['mean']:>9.2f}s")
peak = dict(line.split() for line in open(f"{results}/peak.txt"))
print(f"\npeak RSS of render: 2,000 pages {peak['render-2000']} KiB, 6,000 pages {peak['render-6000']} KiB")
ratio = convert["tessaline convert"]["mean"] / convert["iconv"]["mean"]
one = render["CGI per page, one at a time"]["mean"] / render["tessaline render"]["mean"]
many = render[f"CGI per page, {cores} at a time"]["mean"] / render["tessaline render"]["mean"]
growth = int(peak["render-6000"]) - int(peak["render-2000"])
print()
for label, value, met in [
        ("convert / iconv <= 0.20", f"{ratio:.3f}", ratio <= 0.20),
        ("render vs CGI one at a time >= 10x", f"{one:.1f}x", one >= 10),
        (f"render vs CGI {cores} at a time >= 10x", f"{many:.1f}x", many >= 10),
        ("peak RSS 6,000 - 2,000 pages <= 256 KiB", f"{growth} KiB", growth <= 256)]:
    print(f"{label:<44}{value:>12}   {'met' if met else 'NOT MET'}")
PY
