#!/usr/bin/env python3
"""Browser test: sample pages read in headless Chromium through lighttpd.

Installs the built program, serves the sample site with the shipped lighttpd
configuration (which turns the charset label on), loads each page of PAGES
through each gateway of GATEWAYS in headless Chromium, and compares the text
of the browser's DOM (--dump-dom) with what the page means in Unicode; and
reads the chooser's UTF-8 line there.

The expected text comes from tests/encodings/codepages.tsv, as in run_e2e.py:
the page is converted by that model into the gateway's bytes, and those bytes
are decoded as a browser decodes the label's encoding. Through ASCII and
ISO-8859-1 a letter the encoding lacks reads as its plain substitute.

Exit status: 0 when every page reads right, 1 when one does not, 77 (skipped)
when lighttpd or Chromium is not installed, unless TESSALINE_REQUIRE_SERVERS=1
says that they must be.
"""

import argparse
import html.parser
import json
import os
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import run_e2e  # noqa: E402  (the install, the site and the server are shared)

SKIP = 77
BROWSER_TIMEOUT = 30       # seconds for one page in Chromium
LOG_WAIT = 5               # seconds for a request to reach the server's access log
# Where each server's shipped configuration writes its access log, in its run folder.
ACCESS_LOGS = {"lighttpd": os.path.join("log", "access.log")}
RUN_LIMIT = 240            # seconds for the whole run

# The gateways whose encoding a browser decodes: code name, and the Python
# codec for what a browser reads under the charset the gateway sends (browsers
# read US-ASCII and ISO-8859-1 as windows-1252, whose upper half the gateways'
# bytes share).
GATEWAYS = [("ASCII", "cp1252"), ("88591", "cp1252"), ("88592", "iso8859_2"), ("CP1250", "cp1250"),
            ("UTF8", "utf-8")]

# Sample pages: file in sample/, and whether the browser parses it as HTML
# (False: text/plain, shown as it stands).
PAGES = [("index.html", True), ("latin2.html", True), ("utf8.html", True), ("abeceda.txt", False)]


class TextOf(html.parser.HTMLParser):
    """The text nodes of an HTML document, comments and markup left out."""

    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.parts = []

    def handle_data(self, data):
        self.parts.append(data)


def words_of(text, is_html):
    """The words a reader sees; how white space runs is the layout's business."""
    if is_html:
        parser = TextOf()
        parser.feed(text)
        parser.close()
        text = " ".join(parser.parts)
    return text.split()


def dump_dom(chromium, url, profile):
    done = subprocess.run([chromium, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                           f"--user-data-dir={profile}", "--dump-dom", url],
                          capture_output=True, timeout=BROWSER_TIMEOUT)
    run_e2e.require(done.returncode == 0,
                    f"chromium {url}: exit {done.returncode}: {done.stderr.decode(errors='replace')[-500:]}")
    return done.stdout.decode("utf-8")


def same_words(got, expected, what):
    if got == expected:
        return
    at = next((i for i, (a, b) in enumerate(zip(got, expected)) if a != b), min(len(got), len(expected)))
    raise run_e2e.CheckFailed(f"{what}: word {at} of {len(expected)} differs (got {len(got)} words):\n"
                              f"      expected {' '.join(expected[max(0, at - 5):at + 6])!r}\n"
                              f"      read     {' '.join(got[max(0, at - 5):at + 6])!r}")


def check_pages(client, expect, site, chromium, profile):
    failures = 0
    for page, is_html in PAGES:
        with open(os.path.join(site, page), "rb") as f:
            document = f.read()
        for code, codec in GATEWAYS:
            path = f"/cgi-bin/to{code}.exe/{page}"
            name = f"to{code}.exe/{page} reads right in Chromium"
            try:
                meant = expect.page(document, code, f"/{page}".encode()).decode(codec)
                dom = dump_dom(chromium, client.base + path, profile)
                same_words(words_of(dom, True), words_of(meant, is_html), path)
                print(f"  ok    {name}")
            except (run_e2e.CheckFailed, OSError, subprocess.SubprocessError, UnicodeDecodeError) as failure:
                failures += 1
                print(f"  FAIL  {name}\n        {failure}")
    return failures


class DevTools:
    """Headless Chromium driven over its DevTools pipe (--remote-debugging-pipe):
    JSON messages, each ended by a NUL byte, read by the browser on its
    descriptor 3 and written on its descriptor 4. Every event it sends is kept."""

    def __init__(self, chromium, profile, log):
        commands, replies = os.pipe(), os.pipe()
        ends = (os.dup(commands[0]), os.dup(replies[1]))   # not 3 or 4 themselves, so dup2 clears close-on-exec
        null = os.open(os.devnull, os.O_RDWR)
        errors = os.open(log, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)
        try:
            self.pid = os.posix_spawn(
                chromium, [chromium, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                           f"--user-data-dir={profile}", "--remote-debugging-pipe", "about:blank"],
                os.environ, setsid=True,
                file_actions=[(os.POSIX_SPAWN_DUP2, null, 0), (os.POSIX_SPAWN_DUP2, null, 1),
                              (os.POSIX_SPAWN_DUP2, errors, 2), (os.POSIX_SPAWN_DUP2, ends[0], 3),
                              (os.POSIX_SPAWN_DUP2, ends[1], 4)])
        finally:
            for fd in (*ends, null, errors, commands[0], replies[1]):
                os.close(fd)
        self.to_browser, self.from_browser = commands[1], replies[0]
        self.pending, self.events, self.last_id = b"", [], 0

    def read_one(self, deadline, what):
        while b"\0" not in self.pending:
            left = deadline - time.monotonic()
            ready, _, _ = select.select([self.from_browser], [], [], max(left, 0))
            run_e2e.require(ready, f"{what}: Chromium said nothing in {BROWSER_TIMEOUT} s")
            piece = os.read(self.from_browser, 1 << 16)
            run_e2e.require(piece, "Chromium closed its DevTools pipe")
            self.pending += piece
        message, _, self.pending = self.pending.partition(b"\0")
        return json.loads(message)

    def call(self, method, params=None, session=None):
        self.last_id += 1
        message = {"id": self.last_id, "method": method, "params": params or {}}
        if session:
            message["sessionId"] = session
        os.write(self.to_browser, json.dumps(message).encode() + b"\0")
        deadline = time.monotonic() + BROWSER_TIMEOUT
        while True:
            reply = self.read_one(deadline, method)
            if reply.get("id") == self.last_id:
                run_e2e.require("error" not in reply, f"{method}: {reply.get('error')}")
                return reply["result"]
            self.events.append(reply)

    def wait_for(self, holds, what):
        """Reads events until holds(events) is true."""
        deadline = time.monotonic() + BROWSER_TIMEOUT
        while not holds(self.events):
            self.events.append(self.read_one(deadline, what))

    def close(self):
        """Asks the browser to end, and ends it if it does not in time."""
        try:
            os.write(self.to_browser, json.dumps({"id": 0, "method": "Browser.close"}).encode() + b"\0")
            deadline = time.monotonic() + BROWSER_TIMEOUT
            while select.select([self.from_browser], [], [], max(deadline - time.monotonic(), 0))[0]:
                if not os.read(self.from_browser, 1 << 16):
                    break                        # the browser has gone
            else:
                os.killpg(self.pid, signal.SIGKILL)
        except OSError:
            os.killpg(self.pid, signal.SIGKILL)
        finally:
            os.close(self.to_browser)
            os.close(self.from_browser)
            os.waitpid(self.pid, 0)


def events_of(events, method, **wanted):
    """The parameters of the events named method whose fields hold `wanted`."""
    return [e["params"] for e in events if e.get("method") == method
            and all(e["params"].get(k) == v for k, v in wanted.items())]


def logged_statuses(access_log, path, count):
    """The statuses of the GETs of path in the server's access log, once it
    holds count of them (the server may write a line a little after its answer)."""
    deadline = time.monotonic() + LOG_WAIT
    while True:
        with open(access_log, encoding="latin-1") as f:
            statuses = re.findall(rf'"GET {re.escape(path)} HTTP/1\.1" (\d+)', f.read())
        if len(statuses) >= count or time.monotonic() > deadline:
            return statuses
        time.sleep(0.05)


def check_reload(client, expect, site, chromium, profile, access_log, kind="lighttpd"):
    """A reader's reload asks again with the page's validators, and the
    gateway answers 304: the browser shows the page it holds."""
    name = f"{kind}: a reload in Chromium is a conditional request answered 304, the page shown still right"
    path = "/cgi-bin/to88592.exe/index.html"
    url = client.base + path
    browser = None
    try:
        with open(os.path.join(site, "index.html"), "rb") as f:
            meant = expect.page(f.read(), "88592", b"/index.html").decode("iso8859_2")
        browser = DevTools(chromium, profile, os.path.join(os.path.dirname(profile), "chromium.log"))
        target = browser.call("Target.createTarget", {"url": "about:blank"})["targetId"]
        session = browser.call("Target.attachToTarget", {"targetId": target, "flatten": True})["sessionId"]
        browser.call("Network.enable", session=session)
        browser.call("Page.enable", session=session)

        def document_loads(events):
            return [e["requestId"] for e in events_of(events, "Network.requestWillBeSent", type="Document")
                    if e["request"]["url"] == url]

        def answered(count):
            """The count-th load of the page has its request and answer and has ended."""
            def holds(events):
                loads = document_loads(events)
                if len(loads) < count:
                    return False
                load = loads[count - 1]
                began = next(i for i, e in enumerate(events) if e.get("method") == "Network.requestWillBeSent"
                             and e["params"]["requestId"] == load)
                return bool(events_of(events[began:], "Page.loadEventFired")
                            and events_of(events, "Network.responseReceivedExtraInfo", requestId=load)
                            and events_of(events, "Network.requestWillBeSentExtraInfo", requestId=load))
            return holds

        before = len(logged_statuses(access_log, path, 0))
        browser.call("Page.navigate", {"url": url}, session=session)
        browser.wait_for(answered(1), f"{path} did not load")
        browser.call("Page.reload", {}, session=session)
        browser.wait_for(answered(2), f"{path} did not load again")
        first, again = document_loads(browser.events)[:2]
        sent = events_of(browser.events, "Network.responseReceivedExtraInfo", requestId=first)[0]
        etag = {k.lower(): v for k, v in sent["headers"].items()}.get("etag")
        run_e2e.require(sent["statusCode"] == 200 and etag, f"the first load: {sent['statusCode']}, ETag {etag!r}")
        asked = events_of(browser.events, "Network.requestWillBeSentExtraInfo", requestId=again)[0]
        asked = {k.lower(): v for k, v in asked["headers"].items()}
        run_e2e.require(asked.get("if-none-match") == etag,
                        f"the reload asked with If-None-Match {asked.get('if-none-match')!r}, the ETag was {etag!r}")
        answer = events_of(browser.events, "Network.responseReceivedExtraInfo", requestId=again)[0]
        run_e2e.require(answer["statusCode"] == 304, f"the reload was answered {answer['statusCode']}")
        shown = browser.call("Runtime.evaluate", {"expression": "document.documentElement.outerHTML",
                                                  "returnByValue": True}, session=session)
        same_words(words_of(shown["result"]["value"], True), words_of(meant, True), f"{path} after the reload")
        statuses = logged_statuses(access_log, path, before + 2)[before:]
        run_e2e.require(statuses == ["200", "304"], f"the server's access log: {statuses}")
        print(f"  ok    {name}")
        return 0
    except (run_e2e.CheckFailed, OSError, KeyError, ValueError, UnicodeDecodeError) as failure:
        print(f"  FAIL  {name}\n        {failure!r}")
        return 1
    finally:
        if browser is not None:
            browser.close()


def check_chooser(client, chromium, profile):
    """The chooser is unlabelled, its lines in several encodings: its UTF-8
    line must read right whatever the browser takes the page for."""
    name = "towhichcode.exe: the UTF-8 line reads right in Chromium"
    phrase = "Příliš žluťoučký kůň úpěl ďábelské ódy"
    try:
        dom = dump_dom(chromium, client.base + "/cgi-bin/towhichcode.exe/index.html", profile)
        match = re.search(r'<a href="/cgi-bin/toUTF8\.exe/index\.html">([^<]*)</a> \(UTF-8\)', dom)
        run_e2e.require(match, f"no UTF-8 line in the chooser's DOM: {dom[-600:]!r}")
        run_e2e.require(match[1] == phrase, f"the UTF-8 line reads {match[1]!r}")
        print(f"  ok    {name}")
        return 0
    except (run_e2e.CheckFailed, OSError, subprocess.SubprocessError, UnicodeDecodeError) as failure:
        print(f"  FAIL  {name}\n        {failure}")
        return 1


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--cmake", default="cmake")
    parser.add_argument("--home-page-url", required=True)
    args = parser.parse_args()

    lighttpd = run_e2e.find_program("lighttpd")
    chromium = run_e2e.find_program("chromium", "chromium-browser")
    missing = [name for name, found in (("lighttpd", lighttpd), ("chromium", chromium)) if not found]
    if missing:
        message = f"{' and '.join(missing)} not installed (bash scripts/setup lighttpd chromium)"
        if os.environ.get("TESSALINE_REQUIRE_SERVERS") == "1":
            print(f"FAIL: {message}, and TESSALINE_REQUIRE_SERVERS=1")
            return 1
        print(f"SKIP: {message}")
        return SKIP

    signal.signal(signal.SIGTERM, run_e2e.on_signal)
    signal.signal(signal.SIGALRM, run_e2e.on_signal)
    signal.alarm(RUN_LIMIT)
    os.umask(0o022)
    expect = run_e2e.Expectation(run_e2e.Translator(run_e2e.load_letters()), args.home_page_url)

    work = tempfile.mkdtemp(prefix="tessaline-browser-", dir="/tmp")
    os.chmod(work, 0o755)
    server = None
    failures = 0
    try:
        cgi_dir = run_e2e.install(args.cmake, os.path.abspath(args.build_dir), work)
        site = run_e2e.make_site(work, cgi_dir, "lighttpd")
        server = run_e2e.Server("lighttpd", lighttpd, work, site, cgi_dir)
        port = server.start()
        print(f"lighttpd on 127.0.0.1:{port}, {chromium}")
        client = run_e2e.Client(port, work)
        failures = check_pages(client, expect, site, chromium, os.path.join(work, "profile"))
        failures += check_chooser(client, chromium, os.path.join(work, "profile"))
        failures += check_reload(client, expect, site, chromium, os.path.join(work, "reload-profile"),
                                 os.path.join(server.run_dir, ACCESS_LOGS["lighttpd"]))
        server.stop()
        log = server.log_text()
        # The reload through each other mode: CGI under Apache, FastCGI, the module.
        preload = run_e2e.sanitizer_preload(os.path.abspath(args.build_dir))
        for kind in ("apache", "nginx-fastcgi", "nginx-module"):
            binary = run_e2e.find_program(*run_e2e.SERVER_PROGRAMS[kind.split("-")[0]])
            if kind == "nginx-module" and not os.path.exists(run_e2e.installed_module(work)):
                continue                         # a build without the module
            if binary is None:
                required = os.environ.get("TESSALINE_REQUIRE_SERVERS") == "1"
                failures += 1 if required else 0
                print(f"  {'FAIL' if required else 'skip'}  the reload through {kind}: the server is not installed")
                continue
            server = run_e2e.Server(kind, binary, work, site, cgi_dir,
                                    env=preload if kind == "nginx-module" else None)
            port = server.start()
            print(f"{kind} on 127.0.0.1:{port}")
            failures += check_reload(run_e2e.Client(port, work), expect, site, chromium,
                                     os.path.join(work, f"reload-profile-{kind}"),
                                     os.path.join(server.run_dir, ACCESS_LOGS.get(kind, "access.log")), kind)
            server.stop()
            log += server.log_text()
        marks = [line for line in log.splitlines()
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
        if server is not None:
            server.stop()
        shutil.rmtree(work, ignore_errors=True)
    print(f"browser: {'every page reads right' if not failures else f'{failures} check(s) failed'}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
