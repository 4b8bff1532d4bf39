#!/usr/bin/env python3
"""The Debian packages on this machine: installs tessaline,
libnginx-mod-http-tessaline and libapache2-mod-tessaline from build/deb with
apt-get, serves the sample site through the system's nginx with the packaged
module (compressed too), through the packaged FastCGI units' program started
as the units say, through Apache CGI at the packaged path, and through the
system's Apache with the module a2enmod enabled, under the event and the
prefork MPM; finds that Debian's own Apache configuration with mod_cgid on
answers no gateway's address until the gateways are mapped as the docs say;
then purges them and finds nothing of them left. Last, it upgrades from a
package of the earlier layout (the gateways in /usr/lib/cgi-bin/tessaline,
which Debian's serve-cgi-bin.conf exposes) and finds that folder gone and
nothing exposed. Needs root; leaves the machine as it found it."""

import argparse
import configparser
import glob
import gzip
import os
import pwd
import grp
import hashlib
import re
import shlex
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import traceback

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "e2e"))
import run_e2e  # noqa: E402  the end-to-end run's expectations, client and servers' helpers
from run_e2e import CODES, CheckFailed, Client, Expectation, Translator, fill, free_port, require, same_bytes

PACKAGES = ["tessaline", "libnginx-mod-http-tessaline", "libapache2-mod-tessaline"]
CGI_DIR = "/usr/lib/tessaline/cgi-bin"
# Where the earlier packages put the gateways: inside the folder Debian's
# Apache and lighttpd map to /cgi-bin/ as soon as CGI is on.
EARLIER_CGI_DIR = "/usr/lib/cgi-bin/tessaline"
EARLIER_VERSION = "0.9"
GATEWAY_NAMES = [f"to{code}.exe" for code in CODES + ["UTF8", "whichcode"]]
UNITS = "/lib/systemd/system"
EXAMPLES = "/usr/share/doc/tessaline/examples"
MODULE_LINK = "/etc/nginx/modules-enabled/50-mod-http-tessaline.conf"
SNIPPET = "/usr/share/nginx/modules-available/mod-http-tessaline.conf"
APACHE_AVAILABLE = "/etc/apache2/mods-available"
APACHE_ENABLED = "/etc/apache2/mods-enabled"
APACHE_MODULE = "/usr/lib/apache2/modules/mod_tessaline.so"
HOME_PAGE_URL = "https://tessaline.cz/"     # the packages are built with the default
# Pages of the sample site served through every gateway; the .txt one shows
# gzip_types text/plain at work.
PAGES = [("index.html", "text/html"), ("latin2.html", "text/html"), ("abeceda.txt", "text/plain")]
# A page the site keeps behind a password (private/ in the site).
SECRET = b"<P>secret of the site</P>\n"
START_TIMEOUT = 15
APT = ["apt-get", "-y", "-q", "-o", "Dpkg::Use-Pty=0"]
APT_ENV = dict(os.environ, DEBIAN_FRONTEND="noninteractive")


def run(command, **kw):
    return subprocess.run(command, capture_output=True, text=True, timeout=300, **kw)


def package_state(name):
    done = run(["dpkg-query", "-W", "-f=${Status}", name])
    return done.stdout.strip() if done.returncode == 0 else "not-installed"


def listening_ports():
    done = run(["ss", "-Hltn"])
    return {int(line.split()[3].rsplit(":", 1)[1]) for line in done.stdout.splitlines() if line.strip()}


# The ports a server installed or started here could keep: the web's own, and
# each one this run gave a server. (Other runs on the machine open ports of
# their own meanwhile; they are not this run's to judge.)
WATCHED_PORTS = {80, 443}


def port_for_a_server():
    port = free_port()
    WATCHED_PORTS.add(port)
    return port


def unit(path):
    parser = configparser.ConfigParser(interpolation=None, strict=False)
    parser.optionxform = str
    parser.read(path)
    return parser


def unit_environment(path):
    """The variables of a unit's Environment= lines (configparser keeps only
    the last of several), as systemd gives them to the service."""
    env = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            if line.startswith("Environment="):
                for word in shlex.split(line[len("Environment="):]):
                    name, _, value = word.partition("=")
                    env[name] = value
    return env


def wait_for_port(process, port, log):
    """The server's readiness: its port accepts a connection (or it died)."""
    deadline = time.monotonic() + START_TIMEOUT
    while time.monotonic() < deadline:
        if process.poll() is not None:
            break
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.1)
    with open(log, errors="replace") as f:
        raise RuntimeError(f"the server did not start; its log:\n{f.read()[-3000:]}")


class Started:
    """Processes started by this run, each stopped in the end by its own id."""

    def __init__(self):
        self.processes = []

    def start(self, command, log, **kw):
        with open(log, "ab") as out:
            process = subprocess.Popen(command, stdout=out, stderr=out, start_new_session=True, **kw)
        self.processes.append(process)
        return process

    def stop(self, process):
        if process in self.processes:
            run_e2e.stop_process(process)
            self.processes.remove(process)
        return process.returncode

    def stop_all(self):
        for process in list(self.processes):
            self.stop(process)


def serve_checks(client, expect, site, label):
    """Every page through every gateway, byte for byte, with its label."""
    for page, content_type in PAGES:
        with open(os.path.join(site, page), "rb") as f:
            document = f.read()
        for code in CODES + ["UTF8"]:
            url = f"/cgi-bin/to{code}.exe/{page}"
            r = client.fetch(url)
            require(r.status == 200, f"{label} {url}: status {r.status}")
            wanted = run_e2e.labelled(content_type, url)
            require(r.header("Content-Type") == wanted,
                    f"{label} {url}: Content-Type {r.header('Content-Type')!r}, expected {wanted!r}")
            same_bytes(r.body, expect.page(document, code, f"/{page}".encode()), f"{label} {url}")


class PackageRun:
    def __init__(self, debs, work):
        self.debs = debs
        self.work = work
        self.started = Started()
        self.site = os.path.join(work, "site")
        shutil.copytree(run_e2e.SAMPLE_DIR, self.site)
        os.makedirs(os.path.join(self.site, "private"))
        with open(os.path.join(self.site, "private", "secret.html"), "wb") as f:
            f.write(SECRET)
        for top, dirs, files in os.walk(self.site):
            os.chmod(top, 0o755)
            for name in files:
                os.chmod(os.path.join(top, name), 0o644)
        self.expect = Expectation(Translator(run_e2e.load_letters()), HOME_PAGE_URL)
        self.user, self.group = run_e2e.server_account()
        self.files = []

    # --- installing ---

    def install(self):
        files = [self.deb(name) for name in PACKAGES]
        done = run(APT + ["install", "--no-install-recommends"] + files, env=APT_ENV)
        require(done.returncode == 0, f"apt-get install failed:\n{done.stdout[-3000:]}{done.stderr[-3000:]}")
        for name in PACKAGES:
            require(package_state(name) == "install ok installed", f"{name}: {package_state(name)}")
            self.files += run(["dpkg-query", "-L", name]).stdout.split("\n")
        self.files = [f for f in self.files if f and f != "/."]

    def deb(self, name):
        found = glob.glob(os.path.join(self.debs, f"{name}_*.deb"))
        require(len(found) == 1, f"not one {name}_*.deb in {self.debs}: {found}")
        return os.path.abspath(found[0])

    def installed_layout(self):
        for name in run_e2e.CODES + ["UTF8", "which"]:
            path = os.path.join(CGI_DIR, f"to{name}code.exe" if name == "which" else f"to{name}.exe")
            require(os.access(path, os.X_OK), f"{path} is not an installed gateway")
        version = run(["dpkg-query", "-W", "-f=${Version}", "tessaline"]).stdout
        done = run(["tessaline", "--version"], env={"PATH": "/usr/bin:/bin"})
        require(done.stdout == f"tessaline {version}\n",
                f"tessaline --version on PATH says {done.stdout!r}; the package is {version}")
        for section, page in (("1", "tessaline.1.gz"), ("8", "tessaline.8.gz")):
            done = run(["man", "-w", section, "tessaline"])
            require(done.stdout.strip() == f"/usr/share/man/man{section}/{page}",
                    f"man -w {section} tessaline: {done.stdout.strip()!r} {done.stderr.strip()!r}")
        account = pwd.getpwnam("tessaline")
        require(account.pw_uid < 1000 and account.pw_shell.endswith("nologin"),
                f"the tessaline account is no system account: {account}")
        for target in ("sockets.target.wants/tessaline.socket", "multi-user.target.wants/tessaline.service"):
            require(os.path.islink(os.path.join("/etc/systemd/system", target)), f"{target} is not enabled")
        # systemd's own reading of the units: every key known, the program and the manual page there.
        done = run(["systemd-analyze", "verify"] + [os.path.join(UNITS, u) for u in ("tessaline.socket",
                                                                                    "tessaline.service")])
        require(done.returncode == 0 and not done.stderr.strip(),
                f"systemd-analyze verify: status {done.returncode}: {done.stderr.strip()}")

    def module_enabled(self):
        require(os.path.islink(MODULE_LINK) and os.readlink(MODULE_LINK) == SNIPPET,
                f"{MODULE_LINK} does not link to {SNIPPET}")
        with open(SNIPPET) as f:
            require("ngx_http_tessaline_module.so" in f.read(), f"{SNIPPET} loads no module")
        done = run(["nginx", "-t", "-q"])
        require(done.returncode == 0, f"nginx -t with the system's configuration: {done.stderr}")

    # --- serving ---

    def nginx(self, config_text, name):
        """nginx with its compiled-in prefix, where Debian's snippets find
        modules/, and everything else under the run's folder."""
        run_dir = os.path.join(self.work, name)
        os.makedirs(run_dir)
        config = os.path.join(run_dir, "nginx.conf")
        with open(config, "w") as f:
            f.write(config_text)
        log = os.path.join(run_dir, "output.log")
        process = self.started.start(["nginx", "-c", config, "-e", os.path.join(run_dir, "error.log"),
                                      "-g", "daemon off;"], log, stdin=subprocess.DEVNULL)
        return process, run_dir, log

    def module_serves_compressed(self):
        """The system's nginx, the module loaded as Debian's nginx.conf loads
        modules, the shipped configuration with its compression turned on."""
        port = port_for_a_server()
        values = {"PORT": port, "DOCUMENT_ROOT": self.site, "RUN_DIR": os.path.join(self.work, "module"),
                  "MIME_TYPES": "/etc/nginx/mime.types", "USER": self.user, "GROUP": self.group, "MODULE": ""}
        text = fill(os.path.join(EXAMPLES, "nginx", "module.conf"), values)
        text = text.replace('load_module "";', "include /etc/nginx/modules-enabled/*.conf;")
        lines = text.split("\n")
        gzip_lines = [i for i, line in enumerate(lines) if line.lstrip().startswith("#gzip")]
        require(len(gzip_lines) == 2, f"module.conf: {len(gzip_lines)} commented gzip lines, expected 2")
        for i in gzip_lines:
            lines[i] = lines[i].replace("#gzip", "gzip", 1)
        process, run_dir, log = self.nginx("\n".join(lines), "module")
        wait_for_port(process, port, log)
        client = Client(port, run_dir)
        serve_checks(client, self.expect, self.site, "nginx module")
        for page, content_type in PAGES:
            with open(os.path.join(self.site, page), "rb") as f:
                document = f.read()
            for code in ("88592", "UTF8"):
                url = f"/cgi-bin/to{code}.exe/{page}"
                r = client.fetch(url, headers=["Accept-Encoding: gzip"])
                require(r.header("Content-Encoding") == "gzip", f"gzip {url}: Content-Encoding "
                        f"{r.header('Content-Encoding')!r}")
                body = gzip.decompress(r.body)
                same_bytes(body, self.expect.page(document, code, f"/{page}".encode()), f"gzip {url}")
                require(len(r.body) < len(body), f"gzip {url}: {len(r.body)} bytes for {len(body)}")
        self.started.stop(process)

    def fastcgi_unit_serves(self):
        """The service's ExecStart as its User, on the socket the socket unit
        describes, its mode and owners as systemd would make them; the shipped
        nginx FastCGI configuration in front."""
        sock = unit(os.path.join(UNITS, "tessaline.socket"))["Socket"]
        service = unit(os.path.join(UNITS, "tessaline.service"))["Service"]
        require(service.get("StandardInput") == "socket", "the service does not take its socket as standard input")
        path = sock["ListenStream"]
        require(path.startswith("/run/"), f"ListenStream {path} is not under /run")
        folder = os.path.dirname(path)
        require(not os.path.exists(folder), f"{folder} exists already: something else uses it")
        os.makedirs(folder, mode=0o755)
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            listener.bind(path)
            os.chown(path, pwd.getpwnam(sock.get("SocketUser", "root")).pw_uid,
                     grp.getgrnam(sock.get("SocketGroup", "root")).gr_gid)
            os.chmod(path, int(sock.get("SocketMode", "0666"), 8))
            listener.listen(int(sock.get("Backlog", "128")))
            command = shlex.split(service["ExecStart"])
            require(command[0].startswith(CGI_DIR + "/") or command[0] == "/usr/bin/tessaline",
                    f"ExecStart runs {command[0]}, not the packaged program")
            log = os.path.join(self.work, "fastcgi.log")
            program = self.started.start(command, log, stdin=listener.fileno(),
                                         env=unit_environment(os.path.join(UNITS, "tessaline.service")),
                                         user=service["User"], group=service["Group"])
            listener.close()
            values = {"PORT": port_for_a_server(), "DOCUMENT_ROOT": self.site, "RUN_DIR": os.path.join(self.work, "fastcgi"),
                      "USER": self.user, "GROUP": self.group, "FASTCGI": "unix:" + path}
            process, run_dir, nginx_log = self.nginx(fill(os.path.join(EXAMPLES, "nginx", "fastcgi.conf"), values),
                                                     "fastcgi")
            wait_for_port(process, values["PORT"], nginx_log)
            client = Client(values["PORT"], run_dir)
            serve_checks(client, self.expect, self.site, "FastCGI unit")
            # The unit's status page, which the shipped location shows to
            # this machine: the pages just served are counted there.
            r = client.fetch("/tessaline-status?format=prometheus")
            require(r.status == 200 and b'tessaline_requests_total{outcome="document"}' in r.body,
                    f"the unit's status page: status {r.status}, {r.body[:200]!r}")
            with open(f"/proc/{program.pid}/status") as f:
                uid = next(line.split()[1] for line in f if line.startswith("Uid:"))
            require(int(uid) == pwd.getpwnam(service["User"]).pw_uid, f"the service runs as uid {uid}")
            self.started.stop(process)
            status = self.started.stop(program)
            require(status == 0, f"the service ended with status {status} on SIGTERM")
        finally:
            listener.close()
            shutil.rmtree(folder, ignore_errors=True)

    def apache_cgi_serves(self):
        """Apache httpd running the gateways from the packaged CGI folder, with
        the shipped CGI configuration, as the server's User."""
        port = port_for_a_server()
        run_dir = os.path.join(self.work, "apache")
        os.makedirs(run_dir)
        values = {"PORT": port, "DOCUMENT_ROOT": self.site, "CGI_DIR": CGI_DIR, "RUN_DIR": run_dir,
                  "MODULES_DIR": run_e2e.apache_modules(), "MIME_TYPES": "/etc/mime.types",
                  "USER": self.user, "GROUP": self.group}
        config = os.path.join(run_dir, "httpd.conf")
        with open(config, "w") as f:
            f.write(fill(os.path.join(EXAMPLES, "apache", "httpd.conf"), values))
        binary = run_e2e.find_program("apache2", "httpd")
        log = os.path.join(run_dir, "output.log")
        process = self.started.start([binary, "-X", "-f", config], log, stdin=subprocess.DEVNULL)
        wait_for_port(process, port, log)
        serve_checks(Client(port, run_dir), self.expect, self.site, "Apache CGI")
        self.started.stop(process)

    def apache_module_enabled(self):
        for name in ("tessaline.load", "tessaline.conf"):
            link = os.path.join(APACHE_ENABLED, name)
            require(os.path.islink(link) and os.readlink(link) == f"../mods-available/{name}",
                    f"{link} does not link to ../mods-available/{name}")
        with open(os.path.join(APACHE_AVAILABLE, "tessaline.load")) as f:
            line = f.read()
        require(line == f"LoadModule tessaline_module {APACHE_MODULE}\n", f"tessaline.load holds {line!r}")
        done = run(["apache2ctl", "-t", "-D", "DUMP_MODULES"])
        require(done.returncode == 0 and "tessaline_module (shared)" in done.stdout,
                f"apache2ctl -M with the system's configuration: status {done.returncode}, {done.stderr.strip()}")

    def apache_module_serves(self):
        """The system's Apache, the module loaded from what a2enmod enabled,
        the shipped module configuration, under each MPM in turn."""
        binary = run_e2e.find_program("apache2", "httpd")
        for mpm in ("event", "prefork"):
            port = port_for_a_server()
            run_dir = os.path.join(self.work, f"apache-module-{mpm}")
            os.makedirs(run_dir)
            values = {"PORT": port, "DOCUMENT_ROOT": self.site, "RUN_DIR": run_dir, "MPM": mpm, "MODULE": "",
                      "MODULES_DIR": run_e2e.apache_modules(), "MIME_TYPES": "/etc/mime.types",
                      "USER": self.user, "GROUP": self.group}
            text = fill(os.path.join(EXAMPLES, "apache", "module.conf"), values)
            loads = [line for line in text.split("\n") if line.startswith("LoadModule tessaline_module")]
            require(len(loads) == 1, f"module.conf: {len(loads)} lines load the module, expected 1")
            text = text.replace(loads[0], f"Include {APACHE_ENABLED}/tessaline.load\n"
                                          f"Include {APACHE_ENABLED}/tessaline.conf")
            config = os.path.join(run_dir, "httpd.conf")
            with open(config, "w") as f:
                f.write(text)
            log = os.path.join(run_dir, "output.log")
            process = self.started.start([binary, "-D", "FOREGROUND", "-f", config], log, stdin=subprocess.DEVNULL)
            wait_for_port(process, port, log)
            serve_checks(Client(port, run_dir), self.expect, self.site, f"Apache module ({mpm})")
            self.started.stop(process)

    # --- Debian's own Apache configuration ---

    def stock_apache(self, name, vhost_extra=""):
        """The system's Apache with a copy of Debian's configuration as
        installed (the packaged module enabled, serve-cgi-bin.conf and the
        rest as they come), mod_cgid enabled in it by a2enmod, and a site:
        the sample as DocumentRoot, its private/ behind a password, and
        `vhost_extra` in its <VirtualHost>. Only the port and the folders of
        the run differ. Returns the process and a client."""
        run_dir = os.path.join(self.work, name)
        for number in range(2, 100):
            if not os.path.exists(run_dir):
                break
            run_dir = os.path.join(self.work, f"{name}-{number}")
        conf = os.path.join(run_dir, "apache2")
        shutil.copytree("/etc/apache2", conf, symlinks=True)
        env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LANG": "C", "APACHE_CONFDIR": conf,
               "APACHE_STATE_DIRECTORY": os.path.join(run_dir, "state"),
               "APACHE_RUN_USER": self.user, "APACHE_RUN_GROUP": self.group,
               "APACHE_PID_FILE": os.path.join(run_dir, "apache2.pid"), "APACHE_RUN_DIR": run_dir,
               "APACHE_LOCK_DIR": os.path.join(run_dir, "lock"), "APACHE_LOG_DIR": os.path.join(run_dir, "log")}
        # The folders apache2ctl makes before it starts the server, mod_cgid's
        # socks/ and the lock folder for the server's account.
        for folder in ("state", "lock", "log", "socks"):
            os.makedirs(os.path.join(run_dir, folder))
            if folder in ("lock", "socks"):
                os.chown(os.path.join(run_dir, folder), pwd.getpwnam(self.user).pw_uid, grp.getgrnam(self.group).gr_gid)
        done = run(["a2enmod", "-q", "cgid"], env=env)
        require(done.returncode == 0, f"a2enmod cgid: {done.stdout}{done.stderr}")
        port = port_for_a_server()
        with open(os.path.join(conf, "ports.conf"), "w") as f:
            f.write(f"Listen 127.0.0.1:{port}\n")
        htpasswd = os.path.join(run_dir, "htpasswd")
        open(htpasswd, "w").close()
        with open(os.path.join(conf, "sites-available", "000-default.conf"), "w") as f:
            f.write(f"""<VirtualHost *:{port}>
    ServerName 127.0.0.1:{port}
    DocumentRoot "{self.site}"
    <Directory "{self.site}">
        Require all granted
    </Directory>
    <Directory "{self.site}/private">
        AuthType Basic
        AuthName "private"
        AuthUserFile "{htpasswd}"
        Require valid-user
    </Directory>
{vhost_extra}
    ErrorLog ${{APACHE_LOG_DIR}}/error.log
    CustomLog ${{APACHE_LOG_DIR}}/access.log combined
</VirtualHost>
""")
        command = ["apache2", "-d", conf, "-f", os.path.join(conf, "apache2.conf")]
        done = run(command + ["-t", "-D", "DUMP_MODULES"], env=env)
        require(done.returncode == 0 and "cgid_module (shared)" in done.stdout,
                f"Debian's configuration with mod_cgid: status {done.returncode}, {done.stderr.strip()}")
        log = os.path.join(run_dir, "output.log")
        process = self.started.start(command + ["-D", "FOREGROUND"], log, stdin=subprocess.DEVNULL, env=env)
        wait_for_port(process, port, log)
        return process, Client(port, run_dir)

    def server_rules_hold(self, client):
        r = client.fetch("/private/secret.html")
        require(r.status == 401, f"/private/secret.html: status {r.status}, expected Apache's 401")
        r = client.fetch("/index.html")
        require(r.status == 200, f"/index.html: status {r.status}: the site is not served")

    def no_gateway_answers(self, cgi_dir=CGI_DIR):
        """Debian's configuration with mod_cgid on, as an administrator has
        it once the package is installed: no address of any gateway, under
        /cgi-bin/ or under /cgi-bin/tessaline/, runs one."""
        require(os.path.isdir(cgi_dir), f"{cgi_dir} is not installed")
        process, client = self.stock_apache("stock-apache")
        self.server_rules_hold(client)
        for name in GATEWAY_NAMES:
            for path in (f"/cgi-bin/{name}/private/secret.html", f"/cgi-bin/tessaline/{name}/private/secret.html",
                         f"/cgi-bin/{name}/index.html", f"/cgi-bin/tessaline/{name}/index.html"):
                r = client.fetch(path)
                require(r.status == 404 and b"secret" not in r.body and b"Tessaline" not in r.body,
                        f"{path}: status {r.status}, a gateway answered: {r.body[:200]!r}")
        self.started.stop(process)

    def mapped_as_the_docs_say(self):
        """The same, with the part of the example httpd.conf marked
        "Tessaline" in the site's <VirtualHost>, as docs/deployment.md says:
        the gateways serve, the server's own rules still hold for its own
        addresses, and the rest of /cgi-bin/ is still serve-cgi-bin.conf's."""
        values = {"DOCUMENT_ROOT": self.site, "CGI_DIR": CGI_DIR}
        with open(os.path.join(EXAMPLES, "apache", "httpd.conf")) as f:
            text = f.read()
        start, end = text.index("# --- Tessaline"), text.rindex("# -----")
        part = text[start:end]
        for name, value in values.items():
            part = part.replace(f"@{name}@", value)
        require("@" not in part.replace("webmaster@", ""), f"the Tessaline part has placeholders left: {part}")
        process, client = self.stock_apache("mapped-apache", part)
        self.server_rules_hold(client)
        serve_checks(client, self.expect, self.site, "Apache CGI mapped in Debian's configuration")
        for name in GATEWAY_NAMES:
            r = client.fetch(f"/cgi-bin/tessaline/{name}/index.html")
            require(r.status == 404, f"/cgi-bin/tessaline/{name}/index.html: status {r.status}")
        self.started.stop(process)

    # --- the upgrade from the earlier layout ---

    def earlier_package(self):
        """The built tessaline package as it was laid out before: the
        gateways and the command in /usr/lib/cgi-bin/tessaline, /usr/bin/tessaline
        and the service's ExecStart leading there, at a lower version."""
        root = os.path.join(self.work, "earlier")
        done = run(["dpkg-deb", "-R", self.deb("tessaline"), root])
        require(done.returncode == 0, f"dpkg-deb -R: {done.stderr}")
        old, new = root + EARLIER_CGI_DIR, root + CGI_DIR
        os.makedirs(os.path.dirname(old))
        os.rename(new, old)
        os.rmdir(os.path.dirname(new))
        # The command lay in the CGI folder then, beside the gateway names,
        # and /usr/bin/tessaline was a link to it.
        os.rename(os.path.join(root, "usr/bin/tessaline"), os.path.join(old, "tessaline"))
        os.symlink("../lib/cgi-bin/tessaline/tessaline", os.path.join(root, "usr/bin/tessaline"))
        service = os.path.join(root, UNITS.lstrip("/"), "tessaline.service")
        with open(service) as f:
            text = f.read()
        require("ExecStart=/usr/bin/tessaline " in text, "the service's ExecStart does not name the packaged command")
        with open(service, "w") as f:
            f.write(text.replace("ExecStart=/usr/bin/tessaline ", f"ExecStart={EARLIER_CGI_DIR}/tessaline "))
        with open(os.path.join(root, "DEBIAN", "control")) as f:
            control = f.read()
        with open(os.path.join(root, "DEBIAN", "control"), "w") as f:
            f.write(re.sub(r"^Version: .*$", f"Version: {EARLIER_VERSION}", control, flags=re.M))
        sums = []
        for top, dirs, files in os.walk(root):
            dirs[:] = sorted(d for d in dirs if d != "DEBIAN")
            for name in sorted(files):
                path = os.path.join(top, name)
                if not os.path.islink(path):
                    with open(path, "rb") as f:
                        sums.append(f"{hashlib.md5(f.read()).hexdigest()}  {os.path.relpath(path, root)}\n")
        with open(os.path.join(root, "DEBIAN", "md5sums"), "w") as f:
            f.write("".join(sums))
        deb = os.path.join(self.work, f"tessaline_{EARLIER_VERSION}_earlier.deb")
        done = run(["dpkg-deb", "--root-owner-group", "-b", root, deb])
        require(done.returncode == 0, f"dpkg-deb -b: {done.stderr}")
        return deb

    def install_earlier(self):
        done = run(APT + ["install", "--no-install-recommends", self.earlier_package()], env=APT_ENV)
        require(done.returncode == 0, f"apt-get install of the earlier package failed:\n{done.stdout[-3000:]}{done.stderr[-3000:]}")
        version = run(["dpkg-query", "-W", "-f=${Version}", "tessaline"]).stdout
        require(version == EARLIER_VERSION, f"tessaline {version} is installed, not {EARLIER_VERSION}")

    def earlier_layout_exposed(self):
        """What the upgrade takes away: with the gateways in Debian's CGI
        folder, mod_cgid on is enough for a gateway to answer for a page
        Apache keeps behind a password."""
        process, client = self.stock_apache("earlier-apache")
        self.server_rules_hold(client)
        r = client.fetch("/cgi-bin/tessaline/to88592.exe/private/secret.html")
        require(r.status == 200 and SECRET in r.body,
                f"the earlier layout: /cgi-bin/tessaline/to88592.exe/private/secret.html gave {r.status}")
        self.started.stop(process)

    def upgrade(self):
        done = run(APT + ["install", "--no-install-recommends", self.deb("tessaline")], env=APT_ENV)
        require(done.returncode == 0, f"apt-get install of the new package failed:\n{done.stdout[-3000:]}{done.stderr[-3000:]}")
        version = run(["dpkg-query", "-W", "-f=${Version}", "tessaline"]).stdout
        require(version != EARLIER_VERSION, f"tessaline is still {version}")
        require(not os.path.lexists(EARLIER_CGI_DIR), f"{EARLIER_CGI_DIR} is left after the upgrade: "
                f"{os.listdir(EARLIER_CGI_DIR) if os.path.isdir(EARLIER_CGI_DIR) else ''}")
        owners = run(["dpkg-query", "-S", os.path.dirname(EARLIER_CGI_DIR)]).stdout
        require("tessaline" not in owners, f"tessaline still owns {os.path.dirname(EARLIER_CGI_DIR)}: {owners}")
        done = run(["tessaline", "--version"], env={"PATH": "/usr/bin:/bin"})
        require(done.returncode == 0 and done.stdout.startswith("tessaline "),
                f"tessaline on PATH after the upgrade: {done.returncode} {done.stdout!r} {done.stderr!r}")
        with open(os.path.join(UNITS, "tessaline.service")) as f:
            require("ExecStart=/usr/bin/tessaline " in f.read(), "the service's ExecStart is not the command")

    # --- purging ---

    def purge(self):
        done = run(APT + ["purge"] + PACKAGES, env=APT_ENV)
        require(done.returncode == 0, f"apt-get purge failed:\n{done.stdout[-3000:]}{done.stderr[-3000:]}")

    def nothing_left(self):
        for name in PACKAGES:
            require(package_state(name) == "not-installed", f"{name} is still known to dpkg: {package_state(name)}")
        # Folders shared with other packages (/usr/lib, /etc/nginx) stay;
        # every file of ours goes, and so do the folders only we had.
        left = [f for f in self.files if os.path.lexists(f) and not os.path.isdir(f)]
        left += [p for p in (MODULE_LINK, MODULE_LINK + ".removed", CGI_DIR, os.path.dirname(CGI_DIR),
                             EARLIER_CGI_DIR, "/usr/share/doc/tessaline",
                             "/usr/share/doc/libnginx-mod-http-tessaline", "/usr/share/doc/libapache2-mod-tessaline",
                             os.path.join(APACHE_ENABLED, "tessaline.load"), os.path.join(APACHE_ENABLED, "tessaline.conf"))
                 if os.path.lexists(p)]
        left += glob.glob("/var/lib/apache2/*/*/tessaline*")
        left += glob.glob("/etc/systemd/system/*/tessaline.*")
        left += glob.glob("/var/lib/systemd/deb-systemd-helper-enabled/**/*tessaline*", recursive=True)
        require(not left, f"left after the purge: {sorted(set(left))}")
        for lookup, what in ((pwd.getpwnam, "account"), (grp.getgrnam, "group")):
            try:
                lookup("tessaline")
                raise CheckFailed(f"the tessaline {what} is left after the purge")
            except KeyError:
                pass


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--debs", default="build/deb")
    args = parser.parse_args()
    if os.geteuid() != 0:
        print("FAIL: installing packages needs root")
        return 1
    for name in PACKAGES:
        if package_state(name) != "not-installed":
            print(f"FAIL: {name} is on this machine already ({package_state(name)}); "
                  "this run installs and purges it, so purge it first")
            return 1
    for program in ("nginx", "apache2", "apache2ctl", "curl", "man", "systemd-analyze"):
        if shutil.which(program) is None and run_e2e.find_program(program) is None:
            print(f"FAIL: {program} is not installed")
            return 1
    ports = listening_ports() & WATCHED_PORTS
    os.umask(0o022)
    work = tempfile.mkdtemp(prefix="tessaline-package-", dir="/tmp")
    os.chmod(work, 0o755)
    failures = passed = 0
    package_run = PackageRun(args.debs, work)
    steps = [("install", package_run.install), ("installed layout", package_run.installed_layout),
             ("module enabled in the system's nginx", package_run.module_enabled),
             ("nginx module serves, compressed too", package_run.module_serves_compressed),
             ("FastCGI unit serves", package_run.fastcgi_unit_serves),
             ("Apache CGI serves", package_run.apache_cgi_serves),
             ("Debian's Apache with mod_cgid on answers no gateway's address", package_run.no_gateway_answers),
             ("Debian's Apache with the gateways mapped as the docs say serves them", package_run.mapped_as_the_docs_say),
             ("module enabled in the system's Apache", package_run.apache_module_enabled),
             ("Apache module serves, under the event and the prefork MPM", package_run.apache_module_serves),
             ("purge", package_run.purge), ("nothing left", package_run.nothing_left),
             ("install a package of the earlier layout", package_run.install_earlier),
             ("the earlier layout with mod_cgid on answers a password-protected page",
              package_run.earlier_layout_exposed),
             ("upgrade: the earlier folder goes, the program and the unit lead to the new one", package_run.upgrade),
             ("after the upgrade, Debian's Apache with mod_cgid on answers no gateway's address",
              package_run.no_gateway_answers),
             ("purge after the upgrade", package_run.purge), ("nothing left after the upgrade", package_run.nothing_left)]
    try:
        for name, step in steps:
            try:
                step()
                passed += 1
                print(f"  ok    {name}")
            except (CheckFailed, RuntimeError, OSError, subprocess.SubprocessError, KeyError) as failure:
                failures += 1
                print(f"  FAIL  {name}\n        {failure}")
                if name.startswith("install"):
                    break
    except Exception:
        failures += 1
        traceback.print_exc(file=sys.stdout)
    finally:
        package_run.started.stop_all()
        if any(package_state(name) != "not-installed" for name in PACKAGES):
            run(APT + ["purge"] + PACKAGES, env=APT_ENV)
        shutil.rmtree(work, ignore_errors=True)
    opened = (listening_ports() & WATCHED_PORTS) - ports
    if opened:
        failures += 1
        print(f"  FAIL  ports left listening: {sorted(opened)}")
    print(f"{passed} passed, {failures} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
