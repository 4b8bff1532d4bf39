#!/usr/bin/env python3
"""Browser test: the sample's legacy site (sample/obec/) in headless Chromium.

The legacy site is built the way old sites are: one page in ISO-8859-2 that
says so only in <meta charset>, one in windows-1250 that says so in a meta
http-equiv, no MYCHARSET anywhere, forms that post to the site's own script
(obec/ozvena.cgi, which answers with the posted bytes in hex), and links
written as absolute paths. It is served with the shipped lighttpd
configuration, to which this run adds only what the shipped file leaves off
of TESSALINE_SOURCE_DECLARED, TESSALINE_FORM_CHARSET and TESSALINE_KEEP_LINKS,
and the CGI assignment of the site's script. Chromium is driven over its
DevTools pipe, and must:

- read each page right through the five gateways whose encoding it decodes
  (ASCII and ISO-8859-1, both of which it reads as windows-1252, ISO-8859-2,
  CP1250 and UTF-8; it has no decoder for Kamenický, CP852, KOI8-CS or Mac),
  with the encoding the gateway sends;
- read the same response bodies right when saved and opened as files, where
  no header names the encoding;
- post what is typed into each form in the page's own encoding, byte for
  byte, whether the form was shown through to88592.exe or toUTF8.exe;
- follow the absolute links of a page shown through to88592.exe into
  to88592.exe;
- read the site right after `tessaline convert -r --in-place --declared
  -t UTF8`, served by a plain nginx that names no charset;
- read each head of tests/gateway/prescan_cases.tsv as that file says
  (document.characterSet of the page opened raw), the cases whose first
  column the unit tests check against Tessaline's pre-scan;
- show, for a page of each rule of the pre-scan and of windows-1252, the
  Czech sentence with Š and Ž raw, through to88592.exe and toUTF8.exe with
  the label on, and from the saved copy of each.
- run no handler from a page whose form and link stand in other tags'
  values: the gateway edits only the tags a browser reads.

Exit status: 0 when every check passes, 1 when one fails, 77 (skipped) when
lighttpd, nginx or Chromium is not installed, unless TESSALINE_REQUIRE_SERVERS=1
says that they must be.
"""

import argparse
import html.parser
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import run_browser  # noqa: E402  (the words a reader sees)
import run_e2e  # noqa: E402  (the install, the site and the server are shared)

SKIP = 77
BROWSER_TIMEOUT = 30       # seconds for any one answer or event from Chromium
RUN_LIMIT = 240            # seconds for the whole run

# The legacy pages: file in sample/, and the encoding it is written in (a
# Translator code, with the Python codec for it).
PAGES = [("obec/zpravy.html", "88592"), ("obec/urad.html", "CP1250")]
SOURCE_CODECS = {"88592": "iso8859_2", "CP1250": "cp1250"}
# What document.characterSet says for each gateway's response: browsers read
# US-ASCII and ISO-8859-1 as windows-1252.
CHARACTER_SETS = {"ASCII": "windows-1252", "88591": "windows-1252", "88592": "ISO-8859-2",
                  "CP1250": "windows-1250", "UTF8": "UTF-8"}
# The gateways whose letters a browser shows exactly as the page means them.
EXACT = ("88592", "CP1250", "UTF8")
SETTINGS = ("TESSALINE_SOURCE_DECLARED", "TESSALINE_FORM_CHARSET", "TESSALINE_KEEP_LINKS")
# Each page's links, in the order they stand, and whether the gateway is to
# lead it through itself (a document of the site) or leave it as it is.
LINKS = {"obec/zpravy.html": [("/obec/urad.html", True), ("/obec/urad.html#formular", True),
                              ("/index.html", True), ("/obrazky/vlajka.gif", False)],
         "obec/urad.html": [("/obec/zpravy.html", True), ("/abeceda.txt", True),
                            ("/cgi-bin/towhichcode.exe/obec/urad.html", False)]}
SCRIPT = "/obec/ozvena.cgi"
# What the reader types into a form: letters whose bytes differ between
# windows-1250 and ISO-8859-2, a space and a sign a form encodes.
TYPED = "Jiří Šťastný & Žofie Ďurišová, Ľubľana"
FORM_FORMATS = ("88592", "UTF8")     # the gateways the form is shown through
# A page of the site whose form and link stand in other tags' values, as a
# guest book may keep what a stranger wrote: a quote inserted into the form
# there would end the title and make the rest a handler that names the page.
MARKUP_PAGE = "obec/kniha.html"
MARKUP_TITLES = {"img": "<form onerror=document.title=document.domain x", "p": "<a href=/obec/urad.html>"}
MARKUP_DOCUMENT = ('<html><head><meta charset="windows-1250"><title>kniha</title></head><body>\n'
                   f'<img src="/chybi.gif" alt="x" title="{MARKUP_TITLES["img"]}">\n'
                   f'<p title="{MARKUP_TITLES["p"]}">text</p>\n</body></html>\n').encode("ascii")

# The pre-scan's cases, and the body that makes Chromium guess windows-1251
# for a page whose head declares nothing it reads.
PRESCAN_CASES = os.path.join(run_e2e.SOURCE_DIR, "tests", "gateway", "prescan_cases.tsv")
UNDECLARED_BODY = ("<p>" + "Съешь же ещё этих мягких французских булок, да выпей чаю. " * 3 + "</p>").encode("cp1251")
UNDECLARED = "windows-1251"

# A page for each rule of the pre-scan, in the folder DECLARATIONS of the
# site: its name, the head, the codec its text is written in (windows-1252
# writes the letters it lacks as character references), and what Chromium
# reads it as raw. The site's source is CP1250.
DECLARATIONS = "deklarace"
SENTENCE = "Příliš žluťoučký kůň úpěl ďábelské ódy: Šumava, Žatec"
RULE_PAGES = [
    ("latin1_is_windows_1252", b'<meta charset="iso-8859-1">', "cp1252", "windows-1252"),
    ("x_cp1252", b'<meta charset=x-cp1252>', "cp1252", "windows-1252"),
    ("byte_order_mark_and_xml_declaration",
     b'\xef\xbb\xbf<?xml version="1.0" encoding="windows-1250"?>\n<html xmlns="http://www.w3.org/1999/xhtml">',
     "utf-8", "UTF-8"),
    ("xml_declaration", b'<?xml version="1.0" encoding="iso-8859-2"?>\n<html>', "iso8859_2", "ISO-8859-2"),
    ("meta_beats_xml_declaration", b'<?xml version="1.0" encoding="windows-1250"?><html><head>'
     b'<meta charset="iso-8859-2">', "iso8859_2", "ISO-8859-2"),
    ("content_with_other_parameters", b'<meta http-equiv="Content-Type" '
     b'content="text/html; charset=iso-8859-2; level=1">', "iso8859_2", "ISO-8859-2"),
    ("unknown_label_passed_over", b'<meta charset="bogus"><meta charset="iso8859-2">', "iso8859_2", "ISO-8859-2"),
    ("lacking_label_ends_the_scan", b'<meta charset="koi8-r"><meta charset="iso-8859-2">', "cp1250", "KOI8-R"),
    ("utf16_label_is_utf8", b'<meta charset="utf-16">', "utf-8", "UTF-8"),
    ("unicode20utf8", b'<meta charset="unicode20utf8">', "utf-8", "UTF-8"),
    ("http_equiv_with_a_space", b'<meta http-equiv="Content-Type " content="text/html; charset=utf-8">'
     b'<meta charset="iso-8859-2">', "iso8859_2", "ISO-8859-2"),
    ("last_charset_attribute", b'<meta charset=utf-8 charset=iso-8859-2>', "iso8859_2", "ISO-8859-2"),
    ("meta_in_title", b'<title><meta charset=utf-8></title><meta charset=iso-8859-2>', "iso8859_2", "ISO-8859-2"),
    ("comment_closed_at_once", b'<!--><meta charset="iso-8859-2">', "iso8859_2", "ISO-8859-2"),
]
# windows-1252's signs, which only UTF-8 carries on (and which CP1250 reads otherwise).
PUNCTUATION = "„€£“"


# ---------------------------------------------------------------- Chromium

class Browser:
    """One page of headless Chromium, over the DevTools pipe that
    run_browser.DevTools speaks: opened, read, typed into."""

    def __init__(self, chromium, work):
        self.tools = run_browser.DevTools(chromium, os.path.join(work, "profile"),
                                          os.path.join(work, "chromium.log"))
        self.session = None
        try:
            targets = self.call("Target.getTargets")["targetInfos"]
            page = next((t for t in targets if t["type"] == "page"), None)
            run_e2e.require(page, f"Chromium opened no page: {targets}")
            self.session = self.call("Target.attachToTarget", targetId=page["targetId"],
                                     flatten=True)["sessionId"]
            self.call("Page.enable", session=True)
        except BaseException:
            self.close()
            raise

    def call(self, method, session=False, **params):
        """A command's result; the events that come meanwhile are kept in order."""
        return self.tools.call(method, params, self.session if session else None)

    def next_event(self, method, deadline):
        events = self.tools.events
        while True:
            while events:
                event = events.pop(0)
                if event.get("method") == method:
                    return event["params"]
            events.append(self.tools.read_one(deadline, method))

    def navigating(self, start):
        """Runs start(), which sets off a navigation of the page, and returns
        once the new document has loaded."""
        self.tools.events.clear()
        start()
        deadline = time.monotonic() + BROWSER_TIMEOUT
        while "parentId" in self.next_event("Page.frameNavigated", deadline)["frame"]:
            pass
        self.next_event("Page.loadEventFired", deadline)

    def open(self, url):
        def start():
            result = self.call("Page.navigate", session=True, url=url)
            run_e2e.require("errorText" not in result, f"{url}: {result.get('errorText')}")
        self.navigating(start)

    def evaluate(self, expression):
        result = self.call("Runtime.evaluate", session=True, expression=expression, returnByValue=True)
        run_e2e.require("exceptionDetails" not in result, f"{expression}: {result.get('exceptionDetails')}")
        return result["result"].get("value")

    def document(self):
        """The loaded document: its markup as Chromium parsed it, its encoding, its address."""
        return self.evaluate("[document.documentElement.outerHTML, document.characterSet, location.href]")

    def type_text(self, text):
        self.call("Input.insertText", session=True, text=text)

    def close(self):
        self.tools.close()


# ------------------------------------------------------------ expectations

class Hrefs(html.parser.HTMLParser):
    """The href of each <a> of a document, in order."""

    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.hrefs = []

    def handle_starttag(self, tag, attrs):
        if tag == "a":
            self.hrefs.extend(value for name, value in attrs if name == "href")


def source_of(site, page):
    with open(os.path.join(site, page), "rb") as f:
        return f.read()


def meant_words(translator, document, source, code):
    """The words a reader of gateway `code` is to see: the page's own text
    where the encoding holds every letter, the plain substitutes elsewhere."""
    if code in EXACT:
        text = document.decode(SOURCE_CODECS[source])
    else:
        text = translator.convert(document, source, code).decode("cp1252")
    return run_browser.words_of(text, True)


def reads_right(browser, translator, document, source, code, what):
    markup, charset, _ = browser.document()
    run_e2e.require(charset == CHARACTER_SETS[code], f"{what}: Chromium read it as {charset}")
    run_browser.same_words(run_browser.words_of(markup, True), meant_words(translator, document, source, code),
                           what)


def form_encoded(data):
    """What a browser posts for the bytes of a field value (application/x-www-form-urlencoded)."""
    keep = set(b"*-._0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz")
    return b"".join(bytes([b]) if b in keep else b"+" if b == 0x20 else b"%%%02X" % b for b in data)


# ------------------------------------------------------------------ checks

def check(name, function, *args):
    try:
        function(*args)
        print(f"  ok    {name}")
        return 0
    except (run_e2e.CheckFailed, OSError, subprocess.SubprocessError, UnicodeDecodeError, ValueError) as failure:
        print(f"  FAIL  {name}\n        {failure}")
        return 1


def gateway_checks(browser, client, translator, site, work):
    saved = os.path.join(work, "saved")
    os.makedirs(saved)

    def page_reads_right(page, source, code):
        browser.open(f"{client.base}/cgi-bin/to{code}.exe/{page}")
        reads_right(browser, translator, source_of(site, page), source, code, f"to{code}.exe/{page}")

    def saved_copy_reads_right(page, source, code):
        response = client.fetch(f"/cgi-bin/to{code}.exe/{page}")
        run_e2e.require(response.status == 200, f"status {response.status}")
        file = os.path.join(saved, f"to{code}-{os.path.basename(page)}")
        with open(file, "wb") as f:
            f.write(response.body)
        browser.open("file://" + file)
        reads_right(browser, translator, source_of(site, page), source, code, file)

    def form_posts_in_the_page_encoding(page, source, code):
        browser.open(f"{client.base}/cgi-bin/to{code}.exe/{page}")
        browser.evaluate("document.querySelector('input[name=jmeno]').focus()")
        browser.type_text(TYPED)
        browser.navigating(lambda: browser.evaluate("document.querySelector('input[type=submit]').click()"))
        markup, _, address = browser.document()
        run_e2e.require(address == client.base + SCRIPT, f"the form went to {address}")
        echoed = re.search(r"<pre[^>]*>([0-9a-f]*)\s*</pre>", markup)
        run_e2e.require(echoed, f"the script's answer reads {markup[:300]!r}")
        run_e2e.same_bytes(bytes.fromhex(echoed[1]), b"jmeno=" + form_encoded(TYPED.encode(SOURCE_CODECS[source])),
                           f"the body posted from to{code}.exe/{page}")

    def links_stay_in_the_gateway(page, source):
        parser = Hrefs()
        parser.feed(source_of(site, page).decode(SOURCE_CODECS[source]))
        run_e2e.require(parser.hrefs == [href for href, _ in LINKS[page]],
                        f"the sample's links are {parser.hrefs}, this test knows {LINKS[page]}")
        gateway = "/cgi-bin/to88592.exe"
        browser.open(f"{client.base}{gateway}/{page}")
        hrefs = browser.evaluate("[...document.querySelectorAll('a[href]')].map(a => a.href)")
        meant = [client.base + (gateway if inside else "") + href for href, inside in LINKS[page]]
        run_e2e.require(hrefs == meant, f"the links lead to {hrefs}, not {meant}")
        # Followed as a reader follows it, the first leads to a page of the
        # site that reads right through the same gateway.
        first = LINKS[page][0][0]
        browser.navigating(lambda: browser.evaluate("document.querySelector('a[href]').click()"))
        _, _, address = browser.document()
        run_e2e.require(address == client.base + gateway + first, f"the first link led to {address}")
        target = next((p, s) for p, s in PAGES if "/" + p == first)
        reads_right(browser, translator, source_of(site, target[0]), target[1], "88592", address)

    failures = 0
    for page, source in PAGES:
        for code, _ in run_browser.GATEWAYS:
            failures += check(f"to{code}.exe/{page} reads right in Chromium", page_reads_right, page, source, code)
    for page, source in PAGES:
        for code, _ in run_browser.GATEWAYS:
            failures += check(f"to{code}.exe/{page} saved as a file reads right", saved_copy_reads_right,
                              page, source, code)
    for page, source in PAGES:
        for code in FORM_FORMATS:
            failures += check(f"to{code}.exe/{page}: the form posts {source} bytes",
                              form_posts_in_the_page_encoding, page, source, code)
    for page, source in PAGES:
        failures += check(f"to88592.exe/{page}: absolute links lead into to88592.exe",
                          links_stay_in_the_gateway, page, source)
    return failures


def unescaped(text):
    """A head of prescan_cases.tsv: \\xNN, \\t, \\n, \\\\, and \\*N:c for c N times."""
    out, i = bytearray(), 0
    while i < len(text):
        c = text[i]
        if c != "\\" or i + 1 == len(text):
            out += c.encode("utf-8")
            i += 1
            continue
        kind = text[i + 1]
        if kind == "x":
            out.append(int(text[i + 2:i + 4], 16))
            i += 4
        elif kind == "*":
            colon = text.index(":", i)
            out += text[colon + 1].encode() * int(text[i + 2:colon])
            i = colon + 2
        else:
            out += {"t": b"\t", "n": b"\n"}.get(kind, kind.encode())
            i += 2
    return bytes(out)


def prescan_checks(browser, work):
    """Each head read raw as prescan_cases.tsv says Chromium reads it."""
    folder = os.path.join(work, "prescan")
    os.makedirs(folder)
    failures = 0
    with open(PRESCAN_CASES, encoding="utf-8") as f:
        cases = [line.rstrip("\n").split("\t", 3) for line in f if line.strip() and not line.startswith("#")]
    for name, _, chromium, head in cases:
        def reads_as(name=name, chromium=chromium, head=head):
            file = os.path.join(folder, name + ".html")
            with open(file, "wb") as f:
                f.write(unescaped(head) + UNDECLARED_BODY)
            browser.open("file://" + file)
            meant = UNDECLARED if chromium == "undeclared" else chromium
            charset = browser.evaluate("document.characterSet")
            run_e2e.require(charset == meant, f"Chromium read it as {charset}, the case says {meant}")
        failures += check(f"the pre-scan's case {name} reads in Chromium as the case says", reads_as)
    return failures


def rule_page(head, codec):
    return head + b"<p>" + (PUNCTUATION[0] + SENTENCE + PUNCTUATION[1:]).encode(codec, "xmlcharrefreplace") + b"</p>\n"


def shows_sentence(browser, what, charset=None, punctuation=False):
    markup, read_as, _ = browser.document()
    if charset:
        run_e2e.require(read_as == charset, f"{what}: Chromium read it as {read_as}, not {charset}")
    text = " ".join(run_browser.words_of(markup, True))
    run_e2e.require(SENTENCE in text, f"{what} reads {text[-160:]!r}")
    if punctuation:
        run_e2e.require(all(c in text for c in PUNCTUATION), f"{what} lost windows-1252's {PUNCTUATION}: {text!r}")


def declaration_checks(browser, client, site, work):
    """A page of each rule, raw, through to88592.exe and toUTF8.exe, and saved."""
    folder = os.path.join(site, DECLARATIONS)
    saved = os.path.join(work, "saved-declarations")
    os.makedirs(folder)
    os.makedirs(saved)
    for name, head, codec, _ in RULE_PAGES:
        with open(os.path.join(folder, name + ".html"), "wb") as f:
            f.write(rule_page(head, codec))
        os.chmod(os.path.join(folder, name + ".html"), 0o644)
    os.chmod(folder, 0o755)
    failures = 0
    for name, head, codec, raw in RULE_PAGES:
        windows1252 = codec == "cp1252"

        def raw_reads(name=name, raw=raw, windows1252=windows1252):
            browser.open("file://" + os.path.join(folder, name + ".html"))
            if raw == "KOI8-R":  # a browser stops at the label too, and shows KOI8-R
                _, read_as, _ = browser.document()
                run_e2e.require(read_as == raw, f"Chromium read it as {read_as}, not {raw}")
            else:
                shows_sentence(browser, name, raw, windows1252)

        failures += check(f"{DECLARATIONS}/{name}.html raw reads as {raw}", raw_reads)
        for code in ("88592", "UTF8"):
            path = f"/cgi-bin/to{code}.exe/{DECLARATIONS}/{name}.html"

            def served_reads(path=path, code=code, windows1252=windows1252):
                browser.open(client.base + path)
                shows_sentence(browser, path, CHARACTER_SETS[code], windows1252 and code == "UTF8")

            def saved_reads(path=path, code=code, name=name, windows1252=windows1252):
                response = client.fetch(path)
                run_e2e.require(response.status == 200, f"status {response.status}")
                file = os.path.join(saved, f"to{code}-{name}.html")
                with open(file, "wb") as f:
                    f.write(response.body)
                browser.open("file://" + file)
                shows_sentence(browser, file, CHARACTER_SETS[code], windows1252 and code == "UTF8")

            failures += check(f"{path} shows the sentence", served_reads)
            failures += check(f"{path} saved as a file shows the sentence", saved_reads)
    return failures


def markup_checks(browser, client, site):
    """The page whose form and link stand in other tags' values, through the
    gateway with the form and link settings on: the values are as written,
    no handler is made, the title stays."""
    path = os.path.join(site, MARKUP_PAGE)
    with open(path, "wb") as f:
        f.write(MARKUP_DOCUMENT)
    os.chmod(path, 0o644)

    def values_stay_values(code):
        response = client.fetch(f"/cgi-bin/to{code}.exe/{MARKUP_PAGE}")
        run_e2e.require(response.status == 200, f"status {response.status}")
        # The image is missing: its error event has come by the time the page has loaded.
        browser.open(f"{client.base}/cgi-bin/to{code}.exe/{MARKUP_PAGE}")
        title, img, p, handler = browser.evaluate(
            "[document.title, document.querySelector('img').title, document.querySelector('p').title,"
            " document.querySelector('img').hasAttribute('onerror')]")
        run_e2e.require(title == "kniha", f"the page's title became {title!r}: {response.body[:400]!r}")
        run_e2e.require(not handler, f"the image got a handler: {response.body[:400]!r}")
        run_e2e.require([img, p] == [MARKUP_TITLES["img"], MARKUP_TITLES["p"]], f"the titles read {[img, p]}")

    return sum(check(f"to{code}.exe/{MARKUP_PAGE}: a form in another tag's value makes no handler",
                     values_stay_values, code) for code in FORM_FORMATS)


class LegacyServer(run_e2e.Server):
    """lighttpd with the shipped configuration, the legacy settings it leaves
    off turned on, and the site's form script run as a CGI program."""

    def configure(self, port):
        command = super().configure(port)
        config = os.path.join(self.run_dir, "lighttpd.conf")
        with open(config, encoding="utf-8") as f:
            text = f.read()
        missing = [name for name in SETTINGS if not re.search(rf'^[^#]*"{name}"\s*=>', text, re.M)]
        added = "\n# --- added by the legacy site's browser test ---\n"
        if missing:
            added += ("setenv.add-environment += ( "
                      + ", ".join(f'"{name}" => "1"' for name in missing) + " )\n")
        added += f'$HTTP["url"] == "{SCRIPT}" {{\n    cgi.assign = ( ".cgi" => "/bin/sh" )\n}}\n'
        with open(config, "a", encoding="utf-8") as f:
            f.write(added)
        return command


# A server with no charset setting of its own: it names a type and nothing more.
PLAIN_NGINX = """pid "{run}/nginx.pid";
error_log "{run}/error.log";
{user}
events {{ worker_connections 64; }}
http {{
    types {{ text/html html htm; text/plain txt; }}
    default_type application/octet-stream;
    access_log off;
    client_body_temp_path "{run}/body";
    proxy_temp_path "{run}/proxy";
    fastcgi_temp_path "{run}/fastcgi";
    uwsgi_temp_path "{run}/uwsgi";
    scgi_temp_path "{run}/scgi";
    server {{
        listen 127.0.0.1:{port};
        root "{root}";
    }}
}}
"""


def start_plain_nginx(nginx, work, root):
    run = os.path.join(work, "plain-nginx")
    os.makedirs(run)
    user = ""
    if os.geteuid() == 0:
        account, group = run_e2e.server_account()
        user = f"user {account} {group};"
    for _ in range(3):
        port = run_e2e.free_port()
        config = os.path.join(run, "nginx.conf")
        with open(config, "w", encoding="utf-8") as f:
            f.write(PLAIN_NGINX.format(run=run, user=user, port=port, root=root))
        with open(os.path.join(run, "output.log"), "ab") as out:
            process = subprocess.Popen(["timeout", "-k", "5", str(RUN_LIMIT + 30), nginx, "-p", run, "-c", config,
                                        "-g", "daemon off;"], stdin=subprocess.DEVNULL, stdout=out, stderr=out,
                                       start_new_session=True)
        deadline = time.monotonic() + run_e2e.START_TIMEOUT
        while time.monotonic() < deadline and process.poll() is None:
            if run_e2e.can_connect("127.0.0.1", port):
                return process, port
            time.sleep(0.1)
        run_e2e.stop_process(process)
    with open(os.path.join(run, "error.log"), "rb") as f:
        raise RuntimeError("the plain nginx did not start: " + f.read()[-600:].decode(errors="replace"))


def converted_site_checks(browser, translator, program, nginx, work):
    """The legacy folder converted in place to UTF-8, each page by its own
    declaration, and served as static files."""
    root = os.path.join(work, "converted")
    shutil.copytree(os.path.join(run_e2e.SAMPLE_DIR, "obec"), os.path.join(root, "obec"))
    for top, _, files in os.walk(root):
        os.chmod(top, 0o755)
        for name in files:
            os.chmod(os.path.join(top, name), 0o644)
    done = subprocess.run([program, "convert", "-r", "--in-place", "--declared", "-t", "UTF8", root],
                          capture_output=True, timeout=60)
    if done.returncode != 0:
        print(f"  FAIL  tessaline convert -r --in-place --declared -t UTF8: exit {done.returncode}\n        "
              + done.stderr.decode(errors="replace"))
        return 1
    failures = check("tessaline convert -r leaves the form script as it was", lambda: run_e2e.same_bytes(
        source_of(root, "obec/ozvena.cgi"), source_of(run_e2e.SAMPLE_DIR, "obec/ozvena.cgi"), "obec/ozvena.cgi"))
    process, port = start_plain_nginx(nginx, work, root)
    try:
        client = run_e2e.Client(port, os.path.join(work, "plain-nginx"))

        def converted_page_reads_right(page, source):
            response = client.fetch("/" + page)
            run_e2e.require(response.status == 200, f"status {response.status}")
            run_e2e.require(response.header("Content-Type") == "text/html",
                            f"nginx sent Content-Type {response.header('Content-Type')!r}")
            browser.open(f"{client.base}/{page}")
            reads_right(browser, translator, source_of(run_e2e.SAMPLE_DIR, page), source, "UTF8", page)

        for page, source in PAGES:
            failures += check(f"{page} converted to UTF-8 reads right from a plain nginx",
                              converted_page_reads_right, page, source)
    finally:
        run_e2e.stop_process(process)
    return failures


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--cmake", default="cmake")
    args = parser.parse_args()

    lighttpd = run_e2e.find_program("lighttpd")
    nginx = run_e2e.find_program("nginx")
    chromium = run_e2e.find_program("chromium", "chromium-browser")
    missing = [name for name, found in (("lighttpd", lighttpd), ("nginx", nginx), ("chromium", chromium))
               if not found]
    if missing:
        message = f"{' and '.join(missing)} not installed (bash scripts/setup lighttpd nginx chromium)"
        if os.environ.get("TESSALINE_REQUIRE_SERVERS") == "1":
            print(f"FAIL: {message}, and TESSALINE_REQUIRE_SERVERS=1")
            return 1
        print(f"SKIP: {message}")
        return SKIP

    signal.signal(signal.SIGTERM, run_e2e.on_signal)
    signal.signal(signal.SIGALRM, run_e2e.on_signal)
    signal.alarm(RUN_LIMIT)
    os.umask(0o022)
    translator = run_e2e.Translator(run_e2e.load_letters())

    work = tempfile.mkdtemp(prefix="tessaline-legacy-", dir="/tmp")
    os.chmod(work, 0o755)
    server = browser = None
    failures = 0
    try:
        cgi_dir = run_e2e.install(args.cmake, os.path.abspath(args.build_dir), work)
        site = run_e2e.make_site(work, cgi_dir, "lighttpd")
        server = LegacyServer("lighttpd", lighttpd, work, site, cgi_dir)
        port = server.start()
        print(f"lighttpd on 127.0.0.1:{port}, {chromium}")
        client = run_e2e.Client(port, work)
        browser = Browser(chromium, work)
        failures = gateway_checks(browser, client, translator, site, work)
        failures += prescan_checks(browser, work)
        failures += declaration_checks(browser, client, site, work)
        failures += markup_checks(browser, client, site)
        failures += converted_site_checks(browser, translator, run_e2e.installed_command(cgi_dir), nginx, work)
        server.stop()
        marks = [line for line in server.log_text().splitlines()
                 if any(m in line for m in run_e2e.SANITIZER_MARKS)]
        if marks:
            failures += 1
            print("  FAIL  the program wrote to standard error (the server's log):")
            for line in marks[:40]:
                print("        " + line.decode(errors="replace"))
    except RuntimeError as error:
        failures += 1
        print(f"FAIL: {error}")
    except Exception:
        failures += 1
        print("FAIL: the run broke off:")
        traceback.print_exc(file=sys.stdout)
    finally:
        signal.alarm(0)
        if browser is not None:
            browser.close()
        if server is not None:
            server.stop()
        shutil.rmtree(work, ignore_errors=True)
    print(f"legacy site: {'every check passes' if not failures else f'{failures} check(s) failed'}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
