#!/usr/bin/env python3
"""End-to-end test: a site rendered by tessaline render, served by a plain nginx.

Renders the sample site (sample/) with the built command into a temporary
folder, serves that folder with nginx and deploy/nginx/render.conf (no
Tessaline in the server), and checks that every page nginx sends has the
body and the Content-Type that the CGI gateway sends for the same address:
the built CGI program run directly gives the expected bytes.
It starts from every document through every gateway and follows every link
of every bar; non-documents must be redirected as the gateway redirects
them, to the copy that render made.

Exit status: 0 when every check passes, 1 when one fails, 77 (skipped) when
nginx is not installed, unless TESSALINE_REQUIRE_SERVERS=1 says it must be.
"""

import argparse
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import traceback
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "e2e"))
from run_e2e import (CheckFailed, Client, find_program, fill, require,  # noqa: E402
                     same_bytes, server_account)
import run_e2e  # noqa: E402  (the site's own scripts beside the rendered gateways)

SKIP = 77
RUN_LIMIT = 240            # seconds for the whole run
START_TIMEOUT = 15
DOCUMENT_EXTENSIONS = ("html", "htm", "cz", "txt")
LINK = re.compile(rb"<A HREF=(/cgi-bin/[^ >]*)>")
# The shipped configurations' index files, which render.conf's index lists too.
INDEX = "default.htm index.html index.htm"


def is_document(path):
    dot = path.rfind(".")
    return dot >= 0 and path[dot + 1:].lower() in DOCUMENT_EXTENSIONS


def cgi_response(program, site, script_name, path_info, port, query=""):
    """The gateway's response for GET script_name + path_info: (header lines, body)."""
    env = {"GATEWAY_INTERFACE": "CGI/1.1", "REQUEST_METHOD": "GET", "SERVER_NAME": "127.0.0.1",
           "SERVER_PORT": str(port), "SCRIPT_NAME": script_name, "PATH_INFO": path_info,
           "PATH_TRANSLATED": site + path_info, "DOCUMENT_ROOT": site, "QUERY_STRING": query,
           "TESSALINE_CHARSET_LABEL": "1", "TESSALINE_INDEX": INDEX}
    done = subprocess.run([program], env=env, capture_output=True, timeout=30)
    require(done.returncode == 0 and not done.stderr, f"{script_name}{path_info}: the CGI program failed")
    head, _, body = done.stdout.partition(b"\n\n")
    headers = {}
    for line in head.split(b"\n"):
        name, _, value = line.partition(b":")
        headers[name.decode().lower()] = value.strip().decode()
    return headers, body


def start_nginx(binary, work, out, site_scripts=""):
    run_dir = os.path.join(work, "run")
    os.makedirs(run_dir)
    user, group = server_account()
    mime = next((p for p in ("/etc/nginx/mime.types", "/usr/local/nginx/conf/mime.types") if os.path.exists(p)), None)
    if mime is None:
        raise RuntimeError("nginx's mime.types was not found")
    # nginx takes over a listening socket named in its NGINX variable, as in
    # its binary upgrade: connections made before it is up wait in the
    # socket's backlog, and no port can be taken by another process meanwhile.
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(128)
    listener.setblocking(False)  # as nginx keeps its own listening sockets
    port = listener.getsockname()[1]
    config = os.path.join(run_dir, "nginx.conf")
    text = fill(os.path.join(SOURCE_DIR, "deploy", "nginx", "render.conf"),
                {"PORT": port, "OUT": out, "RUN_DIR": run_dir, "MIME_TYPES": mime, "USER": user, "GROUP": group})
    at = text.index("        # --- Tessaline")
    with open(config, "w", encoding="utf-8") as f:
        f.write(text[:at] + site_scripts + text[at:])
    with open(os.path.join(run_dir, "output.log"), "ab") as log:
        process = subprocess.Popen(["timeout", "-k", "5", str(RUN_LIMIT + 30), binary, "-p", run_dir,
                                    "-c", config, "-g", "daemon off;"],
                                   stdin=subprocess.DEVNULL, stdout=log, stderr=log, start_new_session=True,
                                   pass_fds=(listener.fileno(),),
                                   env=dict(os.environ, NGINX=f"{listener.fileno()};"))
    listener.close()  # nginx holds it now: when nginx ends, the socket goes with it
    # The first answer shows that it serves; a connection refused or reset
    # that it ended, and a silent one that it hangs.
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=START_TIMEOUT) as first:
            first.sendall(b"HEAD / HTTP/1.0\r\n\r\n")
            if first.recv(1):
                return process, port
    except OSError:
        pass
    stop(process)
    with open(os.path.join(run_dir, "output.log"), "rb") as f:
        text = f.read().decode(errors="replace")
    error_log = os.path.join(run_dir, "error.log")
    if os.path.exists(error_log):
        with open(error_log, "rb") as f:
            text += f.read().decode(errors="replace")
    raise RuntimeError("nginx did not start; its log:\n" + text)


def stop(process):
    if process is None or process.poll() is not None:
        return
    try:
        os.killpg(process.pid, signal.SIGTERM)
        process.wait(timeout=10)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        process.wait(timeout=10)
    except ProcessLookupError:
        pass


def folder_page(top, files):
    """The index file a folder is served through: the first of INDEX it holds."""
    return next((name for name in INDEX.split() if name in files), None)


def site_documents(site):
    """The address of every document of the site; a folder's page is the folder."""
    paths = []
    for top, dirs, files in os.walk(site):
        dirs.sort()
        page = folder_page(top, files)
        for name in sorted(files):
            rel = os.path.relpath(os.path.join(top, name), site)
            if is_document(name):
                paths.append("/" + (rel[:-len(name)] if name == page else rel))
    return paths


def check_site(client, program, site, gateways, port):
    """Every page reached from every document through every gateway, bar links followed."""
    queue = [f"/cgi-bin/{g}{path}" for g in gateways for path in site_documents(site)]
    seen = set(queue)
    checked = 0
    while queue:
        url = queue.pop(0)
        match = re.fullmatch(r"(/cgi-bin/[^/]+)(/.*)", url)
        script_name, path_info = match[1], urllib.parse.unquote(match[2])
        r = client.fetch(url)
        headers, body = cgi_response(program, site, script_name, path_info, port)
        require(r.status == 200, f"{url}: status {r.status} from nginx")
        same_bytes(r.body, body, f"{url} through nginx")
        expected_type = headers.get("content-type", "").replace("; ", ";")
        got_type = (r.header("Content-Type") or "").replace("; ", ";")
        require(got_type == expected_type, f"{url}: Content-Type {got_type!r}, the gateway sends {expected_type!r}")
        checked += 1
        for link in LINK.findall(r.body):
            link = link.decode("latin-1")
            if link not in seen:
                seen.add(link)
                queue.append(link)
    return checked


def check_redirects(client, program, site, port):
    for top, _, files in os.walk(site):
        for name in files:
            rel = "/" + os.path.relpath(os.path.join(top, name), site)
            if is_document(name):
                continue
            url = f"/cgi-bin/to88592.exe{rel}"
            r = client.fetch(url)
            headers, _ = cgi_response(program, site, "/cgi-bin/to88592.exe", rel, port)
            require(r.status == 301, f"{url}: status {r.status}, expected the gateway's 301")
            require(r.header("Location") == headers.get("location"),
                    f"{url}: Location {r.header('Location')!r}, the gateway sends {headers.get('location')!r}")
            copy = client.fetch(r.header("Location"))
            require(copy.status == 200, f"{r.header('Location')}: status {copy.status}")
            with open(os.path.join(site, rel[1:]), "rb") as f:
                same_bytes(copy.body, f.read(), r.header("Location"))


# Host headers a client may forge: a plain other name, one that makes the
# address's host a user name before another host, and a name with a port.
FORGED_HOSTS = ("evil.example", "127.0.0.1@evil.example", "evil.example:8080")


def check_forged_hosts(client, program, site, port):
    """A redirect names the server's own address whatever Host the client
    sent: a file's, and a folder's named without its "/"."""
    for rel in ("/obrazky/vlajka.gif", "/slovensky"):
        headers, _ = cgi_response(program, site, "/cgi-bin/to88592.exe", rel, port)
        for host in FORGED_HOSTS:
            r = client.fetch(f"/cgi-bin/to88592.exe{rel}", headers=[f"Host: {host}"])
            require(r.status == 301 and r.header("Location") == headers.get("location"),
                    f"{rel}, Host: {host}: {r.status} to {r.header('Location')!r}, "
                    f"the gateway sends {headers.get('location')!r}")


def add_folders(site):
    """Folders of each kind: served through index.html, through default.htm
    though it holds an index.html too, and with no index file at all."""
    page = b"<P>P\xf8\xedli\x9a</P>\n<!--BAR-->\n<A HREF=a.html>a</A>\n"
    for rel, data in (("jen-index/index.html", page), ("obe/default.htm", page + b"default.htm\n"),
                      ("obe/index.html", page + b"index.html\n"), ("obe/a.html", page),
                      ("bez-indexu/a.html", page)):
        os.makedirs(os.path.join(site, os.path.dirname(rel)), exist_ok=True)
        with open(os.path.join(site, rel), "wb") as f:
            f.write(data)


def check_folders(client, program, site, port):
    """A folder named without its "/" is sent to the address with it, its
    query kept, and one with no index file is not found, as the gateway
    answers them."""
    for folder in ("/jen-index", "/obe", "/slovensky", ""):
        for query in ("", "a=1"):
            url = f"/cgi-bin/to88592.exe{folder}" + (f"?{query}" if query else "")
            r = client.fetch(url)
            headers, _ = cgi_response(program, site, "/cgi-bin/to88592.exe", folder, port, query)
            require(headers.get("status", "").startswith("301"), f"{url}: the gateway answers {headers}")
            require(r.status == 301 and r.header("Location") == headers.get("location"),
                    f"{url}: {r.status} to {r.header('Location')!r}, the gateway sends {headers.get('location')!r}")
    for folder in ("/bez-indexu/", "/obrazky/"):
        url = f"/cgi-bin/toCP1250.exe{folder}"
        headers, _ = cgi_response(program, site, "/cgi-bin/toCP1250.exe", folder, port)
        require(headers.get("status", "").startswith("404"), f"{url}: the gateway answers {headers}")
        r = client.fetch(url)
        require(r.status == 404, f"{url}: status {r.status}, the gateway's 404 expected")


def check_dot_files(client, out):
    """The manifest, and any other name beginning with ".", is not served."""
    planted = os.path.join(out, "cgi-bin", "to88592.exe", ".planted.html")
    with open(planted, "wb") as f:
        f.write(b"not for readers\n")
    for url in ("/.tessaline-render", "/cgi-bin/to88592.exe/.planted.html", "/cgi-bin/.tessaline-render"):
        r = client.fetch(url)
        require(r.status == 404, f"{url}: status {r.status}, expected 404")
        require(b"tessaline render manifest" not in r.body and b"not for readers" not in r.body,
                f"{url}: the file was sent")


def start_site_scripts(work):
    """The site's own script, kept out of the rendered site (in
    work/scripts/cgi-bin/), run by fcgiwrap: (process, nginx's location for
    it), or (None, "") when fcgiwrap is not installed."""
    scripts = os.path.join(work, "scripts")
    run_e2e.add_site_script(scripts)
    folder = os.path.join(work, "fcgiwrap")
    os.makedirs(folder)
    if os.geteuid() == 0:
        user, group = server_account()
        shutil.chown(folder, user, group)
    started = run_e2e.start_fcgiwrap(folder)
    if started is None:
        return None, ""
    return started[0], run_e2e.nginx_site_scripts(started[1], scripts)


def check_site_scripts(client, scripts):
    """Every name under /cgi-bin/ but the gateways' is the site's location's:
    its script gets GET and POST, and the folder, a missing script and names
    near a gateway's are answered there, never by the rendered pages."""
    if scripts is None:
        require(os.environ.get("TESSALINE_REQUIRE_SERVERS") != "1",
                "fcgiwrap is not installed (bash scripts/setup fcgiwrap), and TESSALINE_REQUIRE_SERVERS=1")
        print("        (fcgiwrap is not installed: skipped)")
        return
    script = f"/cgi-bin/{run_e2e.SITE_SCRIPT}"
    for query, data, method in (("a=1", None, "GET"), ("b=2", "jmeno=Ji%F8%ED", "POST")):
        r = client.fetch(f"{script}?{query}", data)
        require(r.status == 200, f"{method} {script}: status {r.status}")
        same_bytes(r.body, f"the site script: {method} {script} [{query}]\n".encode() + (data or "").encode(),
                   f"{method} {script}")
    for path, data in run_e2e.NOT_GATEWAYS:
        r = client.fetch(path, data)
        require(r.header("X-Site-Scripts") == "yes", f"{path}: {r.status}, not answered by the site's location")
    r = client.fetch("/cgi-bin/to88592.exe/index.html")
    require(r.status == 200 and r.header("X-Site-Scripts") is None, "the rendered gateway's page is the site's location's")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--program", required=True)
    parser.add_argument("--cgi-program", required=True)
    args = parser.parse_args()
    binary = find_program("nginx")
    if binary is None:
        if os.environ.get("TESSALINE_REQUIRE_SERVERS") == "1":
            print("FAIL: nginx is not installed, and TESSALINE_REQUIRE_SERVERS=1")
            return 1
        print("SKIP: nginx is not installed (bash scripts/setup nginx)")
        return SKIP
    signal.signal(signal.SIGALRM, lambda *_: (_ for _ in ()).throw(SystemExit("out of time")))
    signal.alarm(RUN_LIMIT)
    os.umask(0o022)
    work = tempfile.mkdtemp(prefix="tessaline-render-nginx-", dir="/tmp")
    os.chmod(work, 0o755)
    process = scripts = None
    failures = 0
    try:
        site = os.path.join(work, "site")
        out = os.path.join(work, "out")
        shutil.copytree(os.path.join(SOURCE_DIR, "sample"), site)
        add_folders(site)
        done = subprocess.run([args.program, "render", "--index", INDEX, site, out], capture_output=True, timeout=120)
        require(done.returncode == 0, f"tessaline render failed: {done.stderr.decode(errors='replace')}")
        listing = subprocess.run([args.program, "convert", "--list"], capture_output=True, check=True).stdout
        # Each encoding a reader may be sent has a gateway; one that is only read ("-") has none.
        gateways = [f"to{line.split()[0].decode()}.exe" for line in listing.splitlines()
                    if not line.startswith(b"-")] + ["towhichcode.exe"]
        scripts, location = start_site_scripts(work)
        process, port = start_nginx(binary, work, out, location)
        scratch = os.path.join(work, "responses")
        os.makedirs(scratch)
        client = Client(port, scratch)
        for name, check in (
                ("every page and every bar link's page is the gateway's",
                 lambda: print(f"        {check_site(client, args.cgi_program, site, gateways, port)} pages")),
                ("non-documents are redirected to their copies", lambda: check_redirects(client, args.cgi_program, site, port)),
                ("a folder without its \"/\" is redirected to it, one without an index file is not found",
                 lambda: check_folders(client, args.cgi_program, site, port)),
                ("a forged Host steers no redirect", lambda: check_forged_hosts(client, args.cgi_program, site, port)),
                ("names beginning with a dot are not served", lambda: check_dot_files(client, out)),
                ("every other name under /cgi-bin/ is the site's own location's, its script's GET and POST too",
                 lambda: check_site_scripts(client, scripts))):
            try:
                check()
                print(f"  ok    {name}")
            except (CheckFailed, OSError, subprocess.SubprocessError) as failure:
                failures += 1
                print(f"  FAIL  {name}\n        {failure}")
    except Exception:
        failures += 1
        print("FAIL: the run broke off:")
        traceback.print_exc(file=sys.stdout)
    finally:
        signal.alarm(0)
        stop(process)
        if scripts is not None:
            stop(scripts)
        shutil.rmtree(work, ignore_errors=True)
    print("render through nginx: " + ("all checks passed" if not failures else f"{failures} check(s) failed"))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
