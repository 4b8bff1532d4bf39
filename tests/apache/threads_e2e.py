#!/usr/bin/env python3
"""Apache's threads: thousands of mixed requests through the module at once.

Apache with the module under the event MPM (deploy/apache/module.conf: one
process of 25 threads) is sent a long random mix of requests over 64 kept-alive
connections at once: every gateway, the chooser and a bad name; pages with
BARDEF, ALWAYS, NOCODE, MYCHARSET and long ones read in many blocks; queries
with __CHARSET__; GET, HEAD and POST; locations whose settings differ, and a
virtual host whose trees, dot folders and body limit differ. Each
response must be what a fresh CGI run of the built program gives for the same
request (its status, reason, Content-Type, Location and body), so that no
request ever sees another's state, whichever thread serves it.

Exit status: 0 when every response matches, 1 otherwise, 77 (skipped) when
Apache is not installed, unless TESSALINE_REQUIRE_SERVERS=1 says it must be.
"""

import argparse
import http.client
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import traceback

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "e2e"))
import run_e2e  # noqa: E402  (the shared servers and their configuration)

CONNECTIONS = 64           # kept-alive connections at once, more than the 25 threads
REQUESTS_EACH = 60         # requests over each connection
RETRIES = 5                # a kept-alive connection the server closed before answering is opened again
SEED = 20261224

# Every gateway, the chooser's name and a name whose code is unknown.
GATEWAYS = [f"to{code}.exe" for code in run_e2e.CODES] + ["toUTF8.exe", "towhichcode.exe", "toxyz.exe"]
PAGES = ["/index.html", "/volby.html", "/latin2.html", "/nocode.html", "/utf8.html", "/abeceda.txt",
         "/formular.html", "/slovensky/", "/slovensky", "/obrazky/vlajka.gif", "/chybi.html", "",
         "/bardef.html", "/nocode-end.html", "/mycharset.html", "/sep.html", "/big.html", "/.skryte/stranka.html",
         "/ven/stranka.html"]
# Pages Apache answers by its own rules, where a CGI program would answer for
# itself: a missing file, a folder without its slash, a link out of the
# root. Their answer is the module's to the same request made alone.
APACHE_DECIDES = {"/chybi.html", "/slovensky", "/ven/stranka.html"}
QUERIES = ["", "a=__CHARSET__", "x=%E8%9A&y=1", "kod=__CHARSET__&q=\"><B>", "slovo", "a=" + "z" * 600]
METHODS = ["GET", "GET", "GET", "HEAD", "POST"]
# The locations and the settings each gives the gateway besides the server's
# (host_settings); SetEnv TESSALINE_ALLOW_DOTFILES in /dots-env/ gives none.
LOCATIONS = {"/cgi-bin/": {"TESSALINE_CHARSET_LABEL": "1",
                            "TESSALINE_BAR_OPTIONS": run_e2e.SHIPPED_BAR_WORDS.decode()},
             "/label-off/": {"TESSALINE_CHARSET_LABEL": "0"},
             "/dots-env/": {}}
VIRTUAL_HOST_SHARE = 4     # every fourth connection goes to the virtual host
FORM = "application/x-www-form-urlencoded"


def add_state_pages(site):
    """Pages whose directives leave state on at their end, and a long one."""
    pages = {
        "bardef.html": b"<!--BARDEF ALWAYS SHORT WHICH E NOTITLE NOBACK SEP=||-->\n<P>\x8a\x9e\xe8</P>\n",
        "nocode-end.html": b"<P>\x8a</P>\n<!--NOCODE-->\n<P>\x8a\x9e\xe8 __CHARSET__</P>\n",
        "mycharset.html": b"<!--MYCHARSET=88592-->\n<P>\xa9\xb9\xe8</P>\n<!--BAR UTF8-->\n",
        "sep.html": b"<!--BAR SEP=" + b"#" * 300 + b" LONG-->\n<P>\xe8</P>\n",
        "big.html": b"".join(b"<P>\x8a\x9e\xe8\xf8 %d __CHARSET__ <!--x--></P>\n" % i
                             + (b"<!--BAR SHORT-->\n" if i % 997 == 0 else b"")
                             + (b"<!--NOCODE-->\n" if i % 1511 == 0 else b"")
                             + (b"<!--CODE-->\n" if i % 1511 == 700 else b"")
                             for i in range(12000)),
    }
    for name, data in pages.items():
        with open(os.path.join(site, name), "wb") as f:
            f.write(data)
        os.chmod(os.path.join(site, name), 0o644)


def host_settings(work, virtual):
    """The settings the server's configuration gives the gateway: the main
    server's, or the virtual host's own."""
    if virtual:
        return {"TESSALINE_DOCUMENT_ROOTS": os.path.join(work, "outside"), "TESSALINE_ALLOW_DOTFILES": "1",
                "TESSALINE_MAX_BODY": str(run_e2e.VIRTUAL_HOST_MAX_BODY)}
    return {"TESSALINE_DOCUMENT_ROOTS": os.path.join(work, "extra"), "TESSALINE_ALLOW_DOTFILES": "0",
            "TESSALINE_MAX_BODY": str(run_e2e.GATEWAY_MAX_BODY)}


class Request:
    def __init__(self, virtual, location, gateway, page, query, method, body):
        self.virtual, self.location, self.gateway, self.page = virtual, location, gateway, page
        self.query, self.method, self.body = query, method, body

    def key(self):
        return (self.virtual, self.location, self.gateway, self.page, self.query, self.method, self.body)

    def path(self):
        return self.location + self.gateway + self.page + (f"?{self.query}" if self.query else "")


def random_requests(rng, count, virtual):
    requests = []
    for _ in range(count):
        method = rng.choice(METHODS)
        body = None
        if method == "POST":
            # Some above the gateway's limit: its 413, the body unread.
            size = rng.choice([10, 3000, run_e2e.GATEWAY_MAX_BODY + 1])
            body = ("jmeno=Ji%F8%ED+%8A&x=" + "y" * size).encode()
        requests.append(Request(virtual, rng.choice(list(LOCATIONS)), rng.choice(GATEWAYS), rng.choice(PAGES),
                                rng.choice(QUERIES), method, body))
    return requests


def cgi_environment(request, site, work, ports):
    """The variables Apache hands the gateway for the request, as the
    module makes them."""
    env = {"GATEWAY_INTERFACE": "CGI/1.1", "SERVER_SOFTWARE": "Apache", "SERVER_PROTOCOL": "HTTP/1.1",
           "SERVER_NAME": "127.0.0.1", "SERVER_PORT": str(ports[request.virtual]), "REQUEST_METHOD": request.method,
           "REQUEST_SCHEME": "http", "SCRIPT_NAME": request.location + request.gateway,
           "QUERY_STRING": request.query, "REMOTE_ADDR": "127.0.0.1", "DOCUMENT_ROOT": site}
    env.update(host_settings(work, request.virtual))
    env.update(LOCATIONS[request.location])
    if request.page:
        env["PATH_INFO"] = request.page
        env["PATH_TRANSLATED"] = site + request.page
    if request.body is not None:
        env["CONTENT_TYPE"] = FORM
        env["CONTENT_LENGTH"] = str(len(request.body))
    return env


def parse_cgi(output):
    """(status, reason, Content-Type, Location, body) of a CGI response."""
    head, _, body = output.partition(b"\n\n")
    status, reason, content_type, location = 200, "OK", None, None
    for line in head.split(b"\n"):
        name, _, value = line.decode("latin-1").partition(": ")
        if name == "Status":
            code, _, reason = value.partition(" ")
            status = int(code)
        elif name.lower() == "content-type":
            content_type = value
        elif name == "Location":
            location = value
    return status, reason, content_type, location, body


def fresh_cgi_run(program, request, env):
    done = subprocess.run([env["SCRIPT_NAME"]], executable=program, env=env, input=request.body or b"",
                          capture_output=True, timeout=30)
    if done.returncode != 0 or done.stderr:
        raise RuntimeError(f"the CGI run for {request.path()} ended {done.returncode}: {done.stderr[:300]!r}")
    status, reason, content_type, location, body = parse_cgi(done.stdout)
    return status, reason, content_type, location, b"" if request.method == "HEAD" else body


def serve_connection(port, requests, answers, failures):
    """Sends the requests one after another over one kept-alive connection."""
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=run_e2e.CURL_TIMEOUT * 3)
    for request in requests:
        for attempt in range(RETRIES):
            try:
                headers = {"Content-Type": FORM} if request.body is not None else {}
                connection.request(request.method, request.path(), body=request.body, headers=headers)
                response = connection.getresponse()
                body = response.read()
                answers.append((request, (response.status, response.reason, response.getheader("Content-Type"),
                                          response.getheader("Location"), body)))
                if response.will_close:
                    connection.close()
                break
            except (http.client.RemoteDisconnected, ConnectionResetError, BrokenPipeError) as error:
                # The event MPM closes kept-alive connections when every
                # thread is busy; a client opens another and asks again.
                connection.close()
                if attempt + 1 == RETRIES:
                    failures.append(f"{request.method} {request.path()}: {error!r} {RETRIES} times")
            except Exception as error:  # anything else fails the run, with the request that met it
                failures.append(f"{request.method} {request.path()}: {error!r}")
                connection.close()
                break
    connection.close()


def describe(answer):
    status, reason, content_type, location, body = answer
    return f"{status} {reason!r}, Content-Type {content_type!r}, Location {location!r}, {len(body)} bytes"


def run(args, work):
    binary = run_e2e.find_program(*run_e2e.SERVER_PROGRAMS["apache"])
    cgi_dir = run_e2e.install(args.cmake, os.path.abspath(args.build_dir), work)
    if not os.path.exists(run_e2e.installed_apache_module(work)):
        raise RuntimeError("the build has no Apache module (configure it with -DTESSALINE_APACHE_MODULE=ON)")
    site = run_e2e.make_site(work, cgi_dir, "apache-module")
    run_e2e.make_trees(work, site, "apache-module")
    add_state_pages(site)
    preload = run_e2e.sanitizer_preload(os.path.abspath(args.build_dir))
    if preload is not None:
        preload = run_e2e.apache_sanitizer_options(work, preload)
    server = run_e2e.Server("apache-module", binary, work, site, cgi_dir, trees=True, env=preload)
    try:
        port = server.start()
        print(f"Apache ({binary}, event MPM, 25 threads) on 127.0.0.1:{port}, documents in {site}")
        rng = random.Random(int(os.environ.get("TESSALINE_SEED", SEED)))
        ports = {False: port, True: server.settings_port}
        shares = [random_requests(rng, REQUESTS_EACH, i % VIRTUAL_HOST_SHARE == VIRTUAL_HOST_SHARE - 1)
                  for i in range(CONNECTIONS)]

        program = os.path.join(cgi_dir, "tessaline-cgi")
        expected = {}
        alone = []
        for request in (r for share in shares for r in share):
            if request.key() in expected:
                continue
            if request.page in APACHE_DECIDES and not request.gateway.startswith("towhich") \
                    and request.gateway != "toxyz.exe":
                answers, failures = [], []
                serve_connection(ports[request.virtual], [request], answers, failures)
                if failures:
                    return failures
                expected[request.key()] = answers[0][1]
                alone.append(request)
            else:
                expected[request.key()] = fresh_cgi_run(program, request,
                                                        cgi_environment(request, site, work, ports))
        print(f"  {len(expected)} different requests, each run once as a fresh CGI process "
              f"or, {len(alone)} of them for a page Apache finds by its own rules, alone through the module")

        answers, failures = [], []
        clients = [threading.Thread(target=serve_connection, args=(ports[share[0].virtual], share, answers, failures))
                   for share in shares]
        for client in clients:
            client.start()
        for client in clients:
            client.join()
        server.stop()
        wrong = [(request, answer) for request, answer in answers if answer != expected[request.key()]]
        for request, answer in wrong[:10]:
            host = "the virtual host: " if request.virtual else ""
            failures.append(f"{host}{request.method} {request.path()}: got {describe(answer)}, "
                            f"a fresh CGI run gives {describe(expected[request.key()])}")
        print(f"  {len(answers)} responses over {CONNECTIONS} connections, {len(wrong)} unlike the CGI's")
        log = server.log_text()
        marks = [line for line in log.splitlines()
                 if any(m in line for m in run_e2e.SANITIZER_MARKS) or run_e2e.apache_module_fault(line)
                 or b"exit signal" in line]
        failures += [line.decode(errors="replace") for line in marks[:20]]
        if len(answers) != CONNECTIONS * REQUESTS_EACH and not failures:
            failures.append(f"{len(answers)} responses for {CONNECTIONS * REQUESTS_EACH} requests")
        return failures
    finally:
        server.stop()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--cmake", default="cmake")
    args = parser.parse_args()
    if run_e2e.find_program(*run_e2e.SERVER_PROGRAMS["apache"]) is None:
        message = "Apache httpd is not installed (bash scripts/setup apache2 apache2-dev)"
        if os.environ.get("TESSALINE_REQUIRE_SERVERS") == "1":
            print(f"FAIL: {message}, and TESSALINE_REQUIRE_SERVERS=1")
            return 1
        print(f"SKIP: {message}")
        return run_e2e.SKIP

    signal.signal(signal.SIGTERM, run_e2e.on_signal)
    signal.signal(signal.SIGALRM, run_e2e.on_signal)
    signal.alarm(run_e2e.RUN_LIMIT)
    os.umask(0o022)
    work = tempfile.mkdtemp(prefix="tessaline-apache-threads-", dir="/tmp")
    os.chmod(work, 0o755)
    try:
        failures = run(args, work)
    except Exception:
        traceback.print_exc(file=sys.stdout)
        failures = ["the run broke off"]
    finally:
        signal.alarm(0)
        shutil.rmtree(work, ignore_errors=True)
    for failure in failures:
        print(f"  FAIL  {failure}")
    print("every response was the CGI program's" if not failures else f"{len(failures)} failure(s)")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
