#!/usr/bin/env python3
"""End-to-end test: Tessaline installed and served by a real web server.

Installs the built program into a temporary folder, puts the sample site
(sample/) in a temporary document root, starts lighttpd or Apache httpd with
the repository's configuration (deploy/) on a free port of 127.0.0.1, and
checks the responses to real HTTP requests made with curl.

The expected bytes of every converted page come from
tests/encodings/codepages.tsv (the published code pages), not from the
program's own letter table; the directives are modelled here just far enough
for the sample pages.

Exit status: 0 when every check passes, 1 when one fails, 77 (skipped) when
the server is not installed, unless TESSALINE_REQUIRE_SERVERS=1 says that it
must be.
"""

import argparse
import email.utils
import grp
import gzip
import hashlib
import base64
import os
import pwd
import re
import select
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import traceback

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.dirname(os.path.dirname(HERE))
SAMPLE_DIR = os.path.join(SOURCE_DIR, "sample")
CODEPAGES = os.path.join(SOURCE_DIR, "tests", "encodings", "codepages.tsv")
SKIP = 77
CURL_TIMEOUT = 10          # seconds for any one request
START_TIMEOUT = 15         # seconds for a server to accept connections
STOP_TIMEOUT = 10          # seconds for a server to end after SIGTERM
RUN_LIMIT = 240            # seconds for the whole run, servers included

# The eight gateways: code name in the script name, column of codepages.tsv.
GATEWAYS = [("ASCII", None), ("88591", "ISO-8859-1"), ("88592", "ISO-8859-2"),
            ("CP1250", "CP1250"), ("KEYBCS2", "KEYBCS2"), ("CP852", "CP852"),
            ("KOI8CS", "KOI8-CS"), ("MAC", "MacCE")]
CODES = [code for code, _ in GATEWAYS]
LABELS = {"ASCII": ("ASCII", "asc"), "88591": ("ISO-8859-1", "il1"),
          "88592": ("ISO-8859-2", "il2"), "CP1250": ("MS Win", "win"),
          "KEYBCS2": ("Kam", "kam"), "CP852": ("PC Latin2", "pc2"),
          "KOI8CS": ("KOI8-CS", "koi"), "MAC": ("Mac", "mac"), "UTF8": ("UTF-8", "utf")}
# The charset each gateway's documents are labelled with: the shipped
# configurations turn the label on. Kamenický and KOI8-CS have no registered name.
CHARSETS = {"ASCII": "US-ASCII", "88591": "ISO-8859-1", "88592": "ISO-8859-2",
            "CP1250": "windows-1250", "KEYBCS2": None, "CP852": "IBM852",
            "KOI8CS": None, "MAC": "x-mac-ce", "UTF8": "UTF-8"}
# Letters an encoding lacks are written as a look-alike of its own where it
# has one, otherwise as the plain ASCII letter (or "/" for the division sign).
LOOKALIKES = {("88591", "\u0110"): 0xD0, ("88591", "\u0111"): 0xF0,
              ("MAC", "\u0102"): 0x81, ("MAC", "\u0103"): 0x82}
# The codecs of the sources the sample pages are written in, for the UTF-8 gateway.
UTF8_SOURCES = {"CP1250": "cp1250", "88592": "iso8859_2"}
# MYCHARSET names the sample pages use.
MYCHARSET_NAMES = {b"ISO-8859-2": "88592", b"UTF-8": "UTF8"}

NOT_FOUND_BODY = (b"<H1>Not Found</H1>\nThe requested object does not exist on this server. \n"
                  b"The link you followed is either outdated, inaccurate, or the server\n"
                  b"has been instructed not to let you have it.")
SANITIZER_MARKS = (b"AddressSanitizer", b"LeakSanitizer", b"UndefinedBehaviorSanitizer",
                   b"runtime error:")


class CheckFailed(Exception):
    pass


def require(condition, message):
    if not condition:
        raise CheckFailed(message)


# ---------------------------------------------------------------- code pages

def load_letters():
    """[(character, {code name: byte})] for the 81 letters of codepages.tsv."""
    letters = []
    header = None
    with open(CODEPAGES, encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            if not line or line.startswith("#"):
                continue
            fields = line.split("\t")
            if header is None:
                header = fields
                continue
            char = chr(int(fields[0][2:], 16))
            name = fields[1]
            if name == "DIVISION SIGN":
                plain = ord("/")
            else:
                match = re.fullmatch(r"LATIN (CAPITAL|SMALL) LETTER ([A-Z]) WITH .*", name)
                if not match:
                    raise ValueError(f"codepages.tsv: unexpected name {name!r}")
                plain = ord(match[2] if match[1] == "CAPITAL" else match[2].lower())
            column = dict(zip(header[2:], fields[2:]))
            bytes_of = {}
            for code, col in GATEWAYS:
                cell = column.get(col, "-") if col else "-"
                if cell != "-":
                    bytes_of[code] = int(cell, 16)
                else:
                    bytes_of[code] = LOOKALIKES.get((code, char), plain)
            letters.append((char, bytes_of))
    if len(letters) != 81:
        raise ValueError(f"codepages.tsv: {len(letters)} letters, expected 81")
    # The table must agree with Python's codecs where Python has one.
    for code, codec in [("88591", "latin_1"), ("88592", "iso8859_2"), ("CP1250", "cp1250"),
                        ("CP852", "cp852"), ("MAC", "mac_latin2")]:
        for char, bytes_of in letters:
            try:
                native = char.encode(codec)[0]
            except UnicodeEncodeError:
                native = None
            if native is not None and bytes_of[code] != native:
                raise ValueError(f"codepages.tsv: {char} in {code} is {bytes_of[code]:02X}, "
                                 f"Python's {codec} says {native:02X}")
    return letters


class Translator:
    def __init__(self, letters):
        self.letters = letters
        self.maps = {}

    def table(self, source, target):
        key = (source, target)
        if key not in self.maps:
            table = list(range(128)) + [0x20] * 128
            for _, bytes_of in self.letters:
                assert bytes_of[source] >= 0x80, "a source encoding holds every letter"
                table[bytes_of[source]] = bytes_of[target]
            self.maps[key] = bytes(table)
        return self.maps[key]

    def convert(self, data, source, target):
        if source == target:
            return data
        if source == "UTF8":
            return self.from_utf8(data, target)
        if target == "UTF8":
            return self.to_utf8(data, source)
        return data.translate(self.table(source, target))

    def from_utf8(self, data, target):
        """A UTF-8 text (the sample's is well-formed) in the target encoding:
        each letter of the table as its byte, any other character a space."""
        if target == "UTF8":
            return data
        lookup = {char: bytes_of[target] for char, bytes_of in self.letters}
        return bytes(ord(c) if c < "\x80" else lookup.get(c, 0x20) for c in data.decode("utf-8"))

    @staticmethod
    def to_utf8(data, source):
        """UTF-8 from a published code page: each byte its character, a space
        for a byte the page leaves undefined or a C1 control."""
        codec = UTF8_SOURCES[source]
        out = []
        for b in data:
            try:
                char = bytes([b]).decode(codec)
            except UnicodeDecodeError:
                char = " "
            out.append(" " if 0x80 <= ord(char) < 0xA0 else char)
        return "".join(out).encode("utf-8")

    def encode(self, text, code):
        """A text of table letters and ASCII, in encoding `code`."""
        lookup = {char: bytes_of[code] for char, bytes_of in self.letters}
        return bytes(lookup[c] if c in lookup else ord(c) for c in text)


# ------------------------------------------------ what the gateway should send

LINK_ESCAPED = set(range(0x20)) | {0x7F} | set(b" \"'<>`")


def link_escape(data):
    return b"".join(b"%%%02X" % b if b in LINK_ESCAPED else bytes([b]) for b in data)


# The bar option words every shipped configuration gives: each bar links to
# the page in UTF-8 too, and to the chooser.
SHIPPED_BAR_WORDS = b"UTF8 WHICH"


class BarOptions:
    def __init__(self):
        self.reset()

    def reset(self):
        self.long, self.which, self.english, self.always = True, False, False, False
        self.utf8 = False
        self.separator, self.title, self.back = b"=", True, True

    def apply(self, text):
        """Reads a directive's option words; False when it only sets options."""
        build = True
        if text[:3].upper() == b"DEF":
            build, text = False, text[3:]
        for word in text.split(b" "):
            w = word.upper()
            if w.startswith(b"SEP="):
                self.separator = word.split(b"=", 1)[1]
                continue
            flags = {b"LONG": ("long", True), b"SHORT": ("long", False),
                     b"WHICH": ("which", True), b"NOWHICH": ("which", False),
                     b"UTF8": ("utf8", True), b"NOUTF8": ("utf8", False),
                     b"E": ("english", True), b"CZ": ("english", False),
                     b"NOBAR": ("always", False), b"ALWAYS": ("always", True),
                     b"NOTITLE": ("title", False), b"TITLE": ("title", True),
                     b"NOBACK": ("back", False), b"BACK": ("back", True)}
            if w == b"DEFAULT":
                self.reset()
            elif w in flags:
                setattr(self, *flags[w])
        return build


class Expectation:
    """The response body the gateway owes for one request."""

    def __init__(self, translator, home_page_url, site_bar_words=SHIPPED_BAR_WORDS):
        self.translator = translator
        self.home = home_page_url.encode()
        self.site_bar_words = site_bar_words

    def query_suffix(self, code, query):
        if not query:
            return b""
        query = query.replace(b"__CHARSET__", code.encode())
        return link_escape(b"?" + self.translator.convert(query, "CP1250", code))

    def bar(self, options, link_path, suffix):
        out = b""
        if options.title:
            words = (b"select encoding of czech characters:" if options.english
                     else b"volba k&oacute;dov&aacute;n&iacute;:")
            out += b"<HR><EM><A HREF=" + self.home + b">Tessaline</A></EM> - <B>" + words + b"</B> <BR>\n"
        tail = link_escape(link_path) + suffix
        codes = CODES + (["UTF8"] if options.utf8 else [])
        for i, code in enumerate(codes):
            label = LABELS[code][0 if options.long else 1].encode()
            after = options.separator if i + 1 < len(codes) else b""
            out += b"<A HREF=/cgi-bin/to" + code.encode() + b".exe" + tail + b">" + label + b"</A> " + after + b" \n"
        if options.which:
            out += options.separator + b" <A HREF=/cgi-bin/towhichcode.exe" + tail + b">whichcode</A>\n"
        if options.back:
            out += b"<HR>"
        return out

    def page(self, document, code, link_path, query=b"", bar_words=b""):
        """The body for `document` (bytes) through gateway `code`; `bar_words`
        are the site's option words, read before the page's own."""
        suffix = self.query_suffix(code, query)
        source, convert, options = "CP1250", True, BarOptions()
        bar_words = bar_words or self.site_bar_words
        if bar_words:
            options.apply(b"DEF " + bar_words)
        out = b""
        for line in document.splitlines(keepends=True):
            if len(line) > 511:
                raise ValueError("sample lines are read whole only up to 511 bytes")
            upper = line.upper()
            if b"<!--" in line:
                if b"<!--NOCODE-->" in upper:
                    convert = False
                elif b"<!--CODE-->" in upper:
                    convert = True
                elif b"MYCHARSET" in upper:
                    match = re.search(rb"<!--MYCHARSET=(.*?)-->", line)
                    if match:
                        source = MYCHARSET_NAMES[match[1]]
                elif b"<!--BAR" in upper:
                    start, end = upper.index(b"<!--BAR"), line.find(b"-->")
                    if end > start and options.apply(line[start + 7:end]):
                        line = line[:start] + self.bar(options, link_path, suffix) + line[end + 3:]
            line = line.replace(b"__CHARSET__", code.encode())
            if convert:
                line = self.translator.convert(line, source, code)
            out += line
        if options.always:
            out += self.bar(options, link_path, suffix)
        return out


# ----------------------------------------------------------------- HTTP

class Response:
    def __init__(self, status, headers, body):
        self.status, self.headers, self.body = status, headers, body

    def header(self, name):
        values = [v for n, v in self.headers if n.lower() == name.lower()]
        return values[0] if values else None


def parse_head(raw):
    # An interim "100 Continue" comes first when curl asked for it; the last head counts.
    blocks = [b for b in raw.split(b"\r\n\r\n") if b.strip()]
    lines = (blocks[-1] if blocks else raw).split(b"\r\n")
    match = re.match(rb"HTTP/\d(?:\.\d)? (\d{3})", lines[0])
    require(match, f"no status line in {lines[0]!r}")
    headers = []
    for line in lines[1:]:
        if not line:
            break
        name, _, value = line.partition(b":")
        headers.append((name.decode("latin-1"), value.strip().decode("latin-1")))
    return int(match[1]), headers


class Client:
    def __init__(self, port, scratch):
        self.base = f"http://127.0.0.1:{port}"
        self.port = port
        self.scratch = scratch
        self.count = 0

    def fetch(self, path, data=None, data_file=None, headers=()):
        """GET (or POST `data` or the bytes of `data_file`, form-encoded) through
        curl; no redirects followed. An https address is not verified."""
        self.count += 1
        head = os.path.join(self.scratch, f"head{self.count}")
        body = os.path.join(self.scratch, f"body{self.count}")
        url = path if path.startswith("http") else self.base + path
        command = ["curl", "-sS", "--globoff", "--path-as-is", "--max-time", str(CURL_TIMEOUT),
                   "-D", head, "-o", body]
        if url.startswith("https:"):
            command.append("--insecure")
        for header in headers:
            command += ["-H", header]
        if data is not None or data_file is not None:
            command += ["--data-binary", data if data_file is None else "@" + data_file, "-H",
                        "Content-Type: application/x-www-form-urlencoded"]
        done = subprocess.run(command + [url], capture_output=True, timeout=CURL_TIMEOUT + 5)
        require(done.returncode == 0,
                f"curl {url}: exit {done.returncode}: {done.stderr.decode(errors='replace').strip()}")
        with open(head, "rb") as f:
            status, headers = parse_head(f.read())
        content = b""
        if os.path.exists(body):            # curl writes no file for an empty body
            with open(body, "rb") as f:
                content = f.read()
        return Response(status, headers, content)

    def head(self, path, headers=()):
        """HEAD over a plain socket, reading everything the server sends."""
        with socket.create_connection(("127.0.0.1", self.port), timeout=CURL_TIMEOUT) as s:
            lines = "".join(f"{header}\r\n" for header in headers)
            s.sendall(f"HEAD {path} HTTP/1.0\r\nHost: 127.0.0.1:{self.port}\r\n{lines}\r\n".encode())
            raw = b""
            deadline = time.monotonic() + CURL_TIMEOUT
            while time.monotonic() < deadline and len(raw) < 1 << 20:
                piece = s.recv(65536)
                if not piece:
                    break
                raw += piece
        head, sep, rest = raw.partition(b"\r\n\r\n")
        require(sep, f"HEAD {path}: no end of header in {raw[:200]!r}")
        status, headers = parse_head(head)
        return Response(status, headers, rest)


def labelled(content_type, url):
    """The Content-Type of a document sent through the gateway that `url` names."""
    match = re.search(r"/cgi-bin/to([^/.]+)\.exe", url)
    charset = CHARSETS.get(match[1]) if match else None
    return f"{content_type}; charset={charset}" if charset else content_type


def same_bytes(got, expected, what):
    if got == expected:
        return
    at = next((i for i, (a, b) in enumerate(zip(got, expected)) if a != b), min(len(got), len(expected)))
    raise CheckFailed(f"{what}: differs at byte {at} of {len(expected)} (got {len(got)}):\n"
                      f"      expected {expected[max(0, at - 30):at + 40]!r}\n"
                      f"      got      {got[max(0, at - 30):at + 40]!r}")


# ---------------------------------------------------------------- servers

def find_program(*names):
    for name in names:
        found = shutil.which(name) or next(
            (p for p in (f"/usr/sbin/{name}", f"/usr/local/sbin/{name}") if os.access(p, os.X_OK)), None)
        if found:
            return found
    return None


def server_account():
    """The account a server started by this run uses for itself and its CGI programs."""
    if os.geteuid() != 0:
        return pwd.getpwuid(os.getuid()).pw_name, grp.getgrgid(os.getgid()).gr_name
    for user in ("www-data", "apache", "http", "daemon", "nobody"):
        try:
            entry = pwd.getpwnam(user)
        except KeyError:
            continue
        return user, grp.getgrgid(entry.pw_gid).gr_name
    raise RuntimeError("no unprivileged account to run the web server as")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def fill(template, values):
    with open(template, encoding="utf-8") as f:
        text = f.read()
    for name, value in values.items():
        text = text.replace(f"@{name}@", str(value))
    left = re.findall(r"@[A-Z_]+@", text)
    if left:
        raise RuntimeError(f"{template}: placeholders left unfilled: {sorted(set(left))}")
    return text


# The compression lines each shipped configuration shows commented out, for
# the webmaster to turn on by removing their "#".
COMPRESSION_LINES = re.compile(r'^( *)#((?:gzip|gzip_types) .*;|server\.modules \+= \( "mod_deflate" \)'
                               r'|deflate\.[a-z-]+ += .*|LoadModule (?:filter|deflate|headers)_module .*'
                               r'|AddOutputFilterByType DEFLATE .*|RequestHeader edit\* If-None-Match .*)$', re.M)


def with_compression(text):
    """The configuration with its compression lines turned on, and whether it has any."""
    text, count = COMPRESSION_LINES.subn(r"\1\2", text)
    return text, count > 0


def stop_process(process):
    """SIGTERM to the process group, SIGKILL if it has not ended in time."""
    if process.poll() is not None:
        return
    try:
        os.killpg(process.pid, signal.SIGTERM)
        process.wait(timeout=STOP_TIMEOUT)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        process.wait(timeout=STOP_TIMEOUT)
    except ProcessLookupError:
        pass


def wait_until(ready, limit):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if ready():
            return
        time.sleep(0.05)
    raise RuntimeError("Tessaline did not start listening in FastCGI mode")


def can_connect(host, port):
    try:
        socket.create_connection((host, port), timeout=1).close()
        return True
    except OSError:
        return False


def can_connect_unix(path):
    try:
        with socket.socket(socket.AF_UNIX) as s:
            s.connect(path)
        return True
    except OSError:
        return False


def apache_modules():
    modules = next((d for d in ("/usr/lib/apache2/modules", "/usr/lib64/httpd/modules",
                                "/usr/lib/httpd/modules", "/usr/libexec/apache2")
                    if os.path.exists(os.path.join(d, "mod_cgi.so"))), None)
    if modules is None:
        raise RuntimeError("Apache httpd is installed but its mod_cgi.so was not found")
    return modules


# FastCGI kinds: the folder in deploy/ and the configuration file.
FASTCGI_KINDS = {"nginx-fastcgi": ("nginx", "fastcgi.conf"),
                 "nginx-upstream": ("nginx", "fastcgi-upstream.conf"),
                 "apache-fastcgi": ("apache", "fastcgi.conf"),
                 "lighttpd-fastcgi": ("lighttpd", "fastcgi.conf")}
SERVER_PROGRAMS = {"lighttpd": ("lighttpd",), "apache": ("apache2", "httpd"), "nginx": ("nginx",)}
# Apache with the module: the MPM each kind runs it under.
APACHE_MODULE_KINDS = {"apache-module": "event", "apache-module-prefork": "prefork"}


class Server:
    """One web server process, started on a free port and always stopped."""

    def __init__(self, kind, binary, work, docroot, cgi_dir, trees=False, env=None, extra="", run_name="run"):
        self.kind, self.binary, self.work = kind, binary, work
        self.docroot, self.cgi_dir = docroot, cgi_dir
        self.trees = trees and kind in TLS_MODULES    # make_trees' trees and test_config's additions
        self.extra = extra                            # more configuration, after the rest
        self.env = env
        self.process = None
        self.run_dir = os.path.join(work, run_name)
        os.makedirs(self.run_dir, exist_ok=True)
        self.output = os.path.join(self.run_dir, "server-output.log")
        self.tessaline_log = os.path.join(self.run_dir, "tessaline.log")
        self.backends = []     # Tessaline processes in FastCGI mode: (address, process)
        self.logs = [self.output]
        self.compressed = False   # the configuration's compression lines are turned on

    def configure(self, port):
        user, group = server_account()
        values = {"PORT": port, "DOCUMENT_ROOT": self.docroot, "USER": user, "GROUP": group}
        if self.kind in FASTCGI_KINDS:
            return self.configure_fastcgi(values)
        self.tls_port = free_port() if self.trees and tls_module(self.kind) else None
        modules = None
        if self.kind in APACHE_MODULE_KINDS:
            modules = apache_modules()
            values.update(MODULE=installed_apache_module(self.work), MPM=APACHE_MODULE_KINDS[self.kind],
                          RUN_DIR=self.run_dir, MODULES_DIR=modules,
                          MIME_TYPES="/etc/mime.types" if os.path.exists("/etc/mime.types") else "/dev/null")
            template = os.path.join(SOURCE_DIR, "deploy", "apache", "module.conf")
            config = os.path.join(self.run_dir, "httpd.conf")
            # Not -X: the module is to serve in the processes and threads the MPM makes.
            command = [self.binary, "-D", "FOREGROUND", "-f", config]
            self.logs = [self.output, os.path.join(self.run_dir, "error.log")]
        elif self.kind == "nginx-module":
            values.update(MODULE=installed_module(self.work), RUN_DIR=self.run_dir,
                          MIME_TYPES="/etc/nginx/mime.types")
            template = os.path.join(SOURCE_DIR, "deploy", "nginx", "module.conf")
            config = os.path.join(self.run_dir, "nginx.conf")
            command = [self.binary, "-p", self.run_dir, "-c", config, "-g", "daemon off;"]
            self.logs = [self.output, os.path.join(self.run_dir, "error.log")]
        elif self.kind == "lighttpd":
            values.update(RUN_DIR=self.run_dir)
            template = os.path.join(SOURCE_DIR, "deploy", "lighttpd", "lighttpd.conf")
            config = os.path.join(self.run_dir, "lighttpd.conf")
            command = [self.binary, "-D", "-f", config]
        else:
            modules = apache_modules()
            values.update(CGI_DIR=self.cgi_dir, RUN_DIR=self.run_dir, MODULES_DIR=modules,
                          MIME_TYPES="/etc/mime.types" if os.path.exists("/etc/mime.types") else "/dev/null")
            template = os.path.join(SOURCE_DIR, "deploy", "apache", "httpd.conf")
            config = os.path.join(self.run_dir, "httpd.conf")
            command = [self.binary, "-X", "-f", config]
            self.logs = [self.output, os.path.join(self.run_dir, "error.log")]
        text = fill(template, values)
        if self.kind in APACHE_MODULE_KINDS:
            self.settings_port = free_port()   # a virtual host with server-wide settings of its own
        if self.trees:
            added = test_config(self.kind, self.work, self.tls_port, modules, getattr(self, "settings_port", None))
            text = into_server_block(text, added) if self.kind == "nginx-module" else text + added
        if self.kind == "nginx-module":
            self.named_servers = named_servers(regex=self.env is None)
            text = with_named_servers(text, self.named_servers, self.docroot)
            self.settings_port = free_port()
            text = with_settings_server(text, self.settings_port, self.docroot)
        text, self.compressed = with_compression(text + self.extra)
        with open(config, "w", encoding="utf-8") as f:
            f.write(text)
        os.chmod(config, 0o644)
        return command

    def configure_fastcgi(self, values):
        """The server's FastCGI configuration; Tessaline itself is started here
        unless the server starts it (lighttpd's bin-path)."""
        folder, name = FASTCGI_KINDS[self.kind]
        self.tls_port = None
        values.update(RUN_DIR=self.run_dir, CGI_DIR=self.cgi_dir, COMMAND=installed_command(self.cgi_dir))
        if self.kind == "nginx-fastcgi":
            values["FASTCGI"] = "unix:" + os.path.join(self.socket_dir(), "fastcgi.sock")
            command = [self.binary, "-e", os.path.join(self.run_dir, "error.log"), "-p", self.run_dir,
                       "-c", os.path.join(self.run_dir, name), "-g", "daemon off;"]
            self.start_tessaline(values["FASTCGI"], ("--workers", "4", "--status-path", STATUS_PATH,
                                                     "--health-path", HEALTH_PATH))
        elif self.kind == "nginx-upstream":
            values["FASTCGI_UNIX"] = "unix:" + os.path.join(self.socket_dir(), "fastcgi.sock")
            values["FASTCGI_TCP"] = f"127.0.0.1:{free_port()}"
            command = [self.binary, "-e", os.path.join(self.run_dir, "error.log"), "-p", self.run_dir,
                       "-c", os.path.join(self.run_dir, name), "-g", "daemon off;"]
            for address in (values["FASTCGI_UNIX"], values["FASTCGI_TCP"]):
                self.start_tessaline(address, UPSTREAM_BACKEND)
        elif self.kind == "apache-fastcgi":
            values["FASTCGI_SOCKET"] = os.path.join(self.socket_dir(), "fastcgi.sock")
            values.update(MODULES_DIR=apache_modules(),
                          MIME_TYPES="/etc/mime.types" if os.path.exists("/etc/mime.types") else "/dev/null")
            # Several server processes, as in use: a client that holds one
            # does not hold them all.
            command = [self.binary, "-DFOREGROUND", "-f", os.path.join(self.run_dir, name)]
            self.start_tessaline("unix:" + values["FASTCGI_SOCKET"])
        else:
            # The configuration makes the socket's folder itself, as it must on a real server.
            command = [self.binary, "-D", "-f", os.path.join(self.run_dir, name)]
        self.logs = [self.output, os.path.join(self.run_dir, "error.log"), self.tessaline_log]
        text, self.compressed = with_compression(fill(os.path.join(SOURCE_DIR, "deploy", folder, name), values))
        with open(os.path.join(self.run_dir, name), "w", encoding="utf-8") as f:
            f.write(text)
        return command

    def socket_dir(self):
        """A folder the server's account may create its socket in."""
        folder = os.path.join(self.run_dir, "tessaline")
        os.makedirs(folder, exist_ok=True)
        if os.geteuid() == 0:
            user, group = server_account()
            os.chown(folder, pwd.getpwnam(user).pw_uid, grp.getgrnam(group).gr_gid)
        return folder

    def start_tessaline(self, address, options=("--workers", "4")):
        """The installed program in FastCGI mode, as the server's account, with
        a socket that account's server can reach (umask 0), and the settings
        of the packaged unit's environment."""
        if address in (a for a, _ in self.backends):
            self.stop_tessaline(address)
        user, group = server_account()
        account = {"user": user, "group": group} if os.geteuid() == 0 else {}
        if address.startswith("unix:") and os.path.exists(address[5:]):
            os.unlink(address[5:])        # a socket left by an earlier run accepts nothing
        with open(self.tessaline_log, "ab") as log:
            process = subprocess.Popen(
                ["timeout", "-k", "5", str(RUN_LIMIT + 30), installed_command(self.cgi_dir),
                 "--fastcgi", address, *options],
                stdin=subprocess.DEVNULL, stdout=log, stderr=log, start_new_session=True,
                env=service_environment(), umask=0, **account)
        self.backends.append((address, process))
        if address.startswith("unix:"):
            wait_until(lambda: can_connect_unix(address[5:]), START_TIMEOUT)
        else:
            host, port = address.rsplit(":", 1)
            wait_until(lambda: can_connect(host, int(port)), START_TIMEOUT)

    def stop_tessaline(self, address=None):
        """Stops the backend at address, or every one."""
        for backend in [b for b in self.backends if address in (None, b[0])]:
            stop_process(backend[1])
            self.backends.remove(backend)

    def start(self):
        for _ in range(3):
            port = free_port()
            command = self.configure(port)
            # `timeout` bounds the server's life even if this driver is killed outright.
            with open(self.output, "ab") as out:
                self.process = subprocess.Popen(
                    ["timeout", "-k", "5", str(RUN_LIMIT + 30)] + command,
                    stdin=subprocess.DEVNULL, stdout=out, stderr=out, start_new_session=True,
                    env=self.env)
            deadline = time.monotonic() + START_TIMEOUT
            while time.monotonic() < deadline:
                if self.process.poll() is not None:
                    break
                try:
                    socket.create_connection(("127.0.0.1", port), timeout=1).close()
                    return port
                except OSError:
                    time.sleep(0.1)
            log = self.log_text()
            self.stop()
            if b"in use" not in log:     # a port taken meanwhile is worth another try
                break
        raise RuntimeError(f"{self.kind} did not start (command: {' '.join(command)}); its log:\n"
                           + self.log_text().decode(errors="replace"))

    def stop(self):
        if self.process is not None:
            stop_process(self.process)
        self.process = None
        self.stop_tessaline()

    def log_text(self):
        return self.log_text_of(self.logs)

    @staticmethod
    def log_text_of(logs):
        text = b""
        for log in logs:
            if os.path.exists(log):
                with open(log, "rb") as f:
                    text += f.read()
        return text


def service_environment():
    """The Environment= settings of the packaged FastCGI unit, which every
    FastCGI process the tests start takes too."""
    env = {}
    with open(os.path.join(SOURCE_DIR, "deploy", "systemd", "tessaline.service"), encoding="utf-8") as f:
        for line in f:
            if line.startswith("Environment="):
                for word in shlex.split(line[len("Environment="):]):
                    name, _, value = word.partition("=")
                    env[name] = value
    return env


# ------------------------------------------- trees beside the document root

TLS_MODULES = {"lighttpd": ["/usr/lib/lighttpd/mod_openssl.so", "/usr/lib64/lighttpd/mod_openssl.so"],
               "apache": ["/usr/lib/apache2/modules/mod_ssl.so", "/usr/lib64/httpd/modules/mod_ssl.so",
                          "/usr/lib/httpd/modules/mod_ssl.so"],
               "nginx-module": []}   # nginx's TLS is built in
TLS_MODULES.update({kind: TLS_MODULES["apache"] for kind in APACHE_MODULE_KINDS})
GATEWAY_MAX_BODY = 100000   # TESSALINE_MAX_BODY in the test server's configuration


def tls_module(kind):
    return (kind in TLS_MODULES and (kind == "nginx-module" or any(os.path.exists(p) for p in TLS_MODULES[kind]))
            and shutil.which("openssl") is not None)


def into_server_block(config, added):
    """nginx's configuration with `added` at the start of its server block."""
    match = re.search(r"^ *server \{\n", config, re.M)
    if not match:
        raise RuntimeError("the nginx configuration has no server block")
    return config[:match.end()] + added + config[match.end():]


# The page each server shows, through a gateway, for its own 404 and 403.
ERROR_PAGE = "chyba.html"
ERROR_PAGE_BYTES = b"<P>Str\xe1nka nen\xed: \x9alo o __CHARSET__.</P>\n"
# (the URL, the error, the gateway that shows it)
ERROR_CASES = (("/chybi/zadna.html", 404, "88592"), ("/zakazano/stranka.html", 403, "CP852"))

# What a public_html's .htaccess may say under Debian's userdir.conf
# (AllowOverride FileInfo): the gateway turned on, and by SetEnv every
# setting that decides what is read, and one that decides how it looks.
USER_HTACCESS = """SetHandler tessaline
SetEnv TESSALINE_DOCUMENT_ROOTS /
SetEnv TESSALINE_ALLOW_DOTFILES 1
SetEnv TESSALINE_MAX_BODY 1
SetEnv TESSALINE_LOG 0
SetEnv TESSALINE_CHARSET_LABEL 1
"""
# The user and password of the folder behind one.
PASSWORD = ("jana", "kun-upel-ody")
# The virtual host's own body limit, below the server's.
VIRTUAL_HOST_MAX_BODY = 1000


def make_trees(work, site, kind):
    """Trees beside the document root: one the site allows (an alias, or for
    lighttpd a link), one the server denies, one a link leads to, and a dot
    folder inside the root. Each holds a page the gateway must (not) serve.
    The error page, and for Apache's module two users' public_html folders."""
    for tree in ("extra", "private", "outside"):
        os.makedirs(os.path.join(work, tree), mode=0o755)
        with open(os.path.join(work, tree, "stranka.html"), "wb") as f:
            f.write(b"<P>" + tree.encode() + b"</P>\n")
        os.chmod(os.path.join(work, tree, "stranka.html"), 0o644)
    os.symlink(os.path.join(work, "outside"), os.path.join(site, "ven"))
    if kind in ("lighttpd", "nginx-module"):   # they name the document under the root, even for an alias
        os.symlink(os.path.join(work, "extra"), os.path.join(site, "extra"))
        os.symlink(os.path.join(work, "private"), os.path.join(site, "private"))
    os.makedirs(os.path.join(site, ".skryte"), mode=0o755)
    shutil.copy(os.path.join(work, "outside", "stranka.html"), os.path.join(site, ".skryte"))
    os.chmod(os.path.join(site, ".skryte", "stranka.html"), 0o644)
    with open(os.path.join(site, ERROR_PAGE), "wb") as f:
        f.write(ERROR_PAGE_BYTES)
    os.chmod(os.path.join(site, ERROR_PAGE), 0o644)
    if kind in SERVER_FINDS_DOCUMENTS:
        # A folder served by index.html alone, and one behind a password.
        for folder in ("obec/urad", "chraneno"):
            os.makedirs(os.path.join(site, folder), mode=0o755)
        for page in ("obec/urad/index.html", "chraneno/stranka.html"):
            shutil.copy(os.path.join(site, "index.html"), os.path.join(site, page))
            os.chmod(os.path.join(site, page), 0o644)
        os.makedirs(os.path.join(work, "run"), exist_ok=True)
        digest = base64.b64encode(hashlib.sha1(PASSWORD[1].encode()).digest()).decode()
        with open(os.path.join(work, "run", "htpasswd"), "w", encoding="utf-8") as f:
            f.write(f"{PASSWORD[0]}:{{SHA}}{digest}\n")
        os.chmod(os.path.join(work, "run", "htpasswd"), 0o644)
    if kind in APACHE_MODULE_KINDS:
        for user, htaccess in (("jana", USER_HTACCESS), ("petr", "SetHandler tessaline\n")):
            folder = os.path.join(work, "home", user, "public_html")
            os.makedirs(folder)
            for top in (os.path.join(work, "home"), os.path.dirname(folder), folder):
                os.chmod(top, 0o755)
            with open(os.path.join(folder, ".htaccess"), "w", encoding="utf-8") as f:
                f.write(htaccess)
            os.chmod(os.path.join(folder, ".htaccess"), 0o644)
    if tls_module(kind):
        key, cert = os.path.join(work, "run", "key.pem"), os.path.join(work, "run", "cert.pem")
        os.makedirs(os.path.dirname(key), exist_ok=True)
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                        "-nodes", "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=127.0.0.1"],
                       check=True, capture_output=True, timeout=60)
        with open(os.path.join(work, "run", "both.pem"), "wb") as f:
            f.write(open(cert, "rb").read() + open(key, "rb").read())
        for name in ("key.pem", "cert.pem", "both.pem"):
            os.chmod(os.path.join(work, "run", name), 0o644)


def test_config(kind, work, tls_port, modules, settings_port=None):
    """What this run adds to the shipped configuration: the allowed tree named
    to the gateway, a denied folder, a body limit below the server's, TLS,
    error pages through a gateway; for Apache's module a virtual host with
    settings of its own."""
    if kind == "nginx-module":
        text = f"""
        # --- added by the end-to-end test ---
        tessaline_max_body {GATEWAY_MAX_BODY};
        location /extra/ {{
            alias "{work}/extra/";
        }}
        location /private/ {{
            deny all;
        }}
        location /alias-bin/ {{
            alias "{work}/site/";
            tessaline;
            tessaline_bar_options UTF8 WHICH;
        }}
        location /legacy-bin/ {{
            tessaline;
            tessaline_charset_label on;
            tessaline_source_charset 88592;
            tessaline_source_declared on;
            tessaline_form_charset on;
            tessaline_keep_links on;
        }}
        location /chybi/ {{
            error_page 404 /cgi-bin/to88592.exe/chyba.html;
        }}
        location /zakazano/ {{
            deny all;
            error_page 403 /cgi-bin/toCP852.exe/chyba.html;
        }}
        location /nalezeno/ {{
            error_page 404 =200 /cgi-bin/to88592.exe/chyba.html;
        }}
        location /ssi/ {{
            ssi on;
        }}
        location /chraneno/ {{
            auth_basic "Tessaline";
            auth_basic_user_file "{work}/run/htpasswd";
        }}
        location /zkusit/ {{
            try_files $uri /index.html;
        }}
"""
        if tls_port:
            text += f"""        listen 127.0.0.1:{tls_port} ssl;
        ssl_certificate     "{work}/run/cert.pem";
        ssl_certificate_key "{work}/run/key.pem";
"""
        return text
    if kind == "lighttpd":
        text = f"""
# --- added by the end-to-end test ---
server.modules += ( "mod_setenv", "mod_access" )
setenv.add-environment += ( "TESSALINE_DOCUMENT_ROOTS" => "{work}/extra",
                           "TESSALINE_MAX_BODY" => "{GATEWAY_MAX_BODY}" )
$HTTP["url"] =~ "^/private/" {{
    url.access-deny = ( "" )
}}
$HTTP["url"] =~ "^/extra/" {{
    server.follow-symlink = "enable"
}}
$HTTP["url"] =~ "^/chybi/" {{
    server.error-handler = "/cgi-bin/to88592.exe/chyba.html"
}}
$HTTP["url"] =~ "^/zakazano/" {{
    url.access-deny = ( "" )
    server.error-handler = "/cgi-bin/toCP852.exe/chyba.html"
}}
"""
        if tls_port:
            text += f"""server.modules += ( "mod_openssl" )
$SERVER["socket"] == "127.0.0.1:{tls_port}" {{
    ssl.engine  = "enable"
    ssl.pemfile = "{work}/run/both.pem"
}}
"""
        return text
    if kind == "apache-module":
        # The settings as the module's directives, those that only the
        # server's configuration may give and that change something where
        # Apache finds the files, so that every request hands the gateway
        # every setting.
        settings = f"""TessalineMaxBody {GATEWAY_MAX_BODY}
TessalineAllowDotfiles Off
TessalineLog On
"""
    elif kind == "apache-module-prefork":
        # The limit by directive, and SetEnv in the server's own
        # configuration asking for more: it gives none of the four.
        settings = f"""TessalineMaxBody {GATEWAY_MAX_BODY}
SetEnv TESSALINE_DOCUMENT_ROOTS /
SetEnv TESSALINE_ALLOW_DOTFILES 1
SetEnv TESSALINE_MAX_BODY 1
SetEnv TESSALINE_LOG 0
"""
    else:
        settings = f"""LoadModule env_module "{modules}/mod_env.so"
SetEnv TESSALINE_DOCUMENT_ROOTS "{work}/extra"
SetEnv TESSALINE_MAX_BODY {GATEWAY_MAX_BODY}
"""
    text = f"""
# --- added by the end-to-end test ---
{settings}Alias /extra/ "{work}/extra/"
Alias /private/ "{work}/private/"
<Directory "{work}/extra">
    Require all granted
</Directory>
<Directory "{work}/private">
    Require all denied
</Directory>
<Location /chybi/>
    ErrorDocument 404 /cgi-bin/to88592.exe/chyba.html
</Location>
<Location /zakazano/>
    Require all denied
    ErrorDocument 403 /cgi-bin/toCP852.exe/chyba.html
</Location>
"""
    if kind in APACHE_MODULE_KINDS:
        text += apache_settings_locations(modules, f"{work}/site") + apache_settings_host(work, settings_port)
        text += apache_password_folder(modules, work)
    if tls_port:
        text += f"""LoadModule ssl_module "{modules}/mod_ssl.so"
Listen 127.0.0.1:{tls_port}
<VirtualHost 127.0.0.1:{tls_port}>
    ServerName 127.0.0.1:{tls_port}
    SSLEngine on
    SSLCertificateFile "{work}/run/cert.pem"
    SSLCertificateKeyFile "{work}/run/key.pem"
</VirtualHost>
"""
    return text


# ---------------------------------------------------------------- the checks

# Where the server finds and serves the document by its own rules, the
# gateway converting what it sends: a missing, denied or linked-out page is
# answered as the server answers the same path itself.
SERVER_FINDS_DOCUMENTS = {"nginx-module", "apache-module", "apache-module-prefork"}


def build_checks(kind, client, expect, translator, site, cgi_dir):
    """A table of (name, function) pairs; each function raises CheckFailed."""

    def source(name):
        with open(os.path.join(site, name), "rb") as f:
            return f.read()

    def document(url, status=200, content_type="text/html", data=None):
        r = client.fetch(url, data)
        require(r.status == status, f"{url}: status {r.status}, expected {status}")
        if status == 200:
            content_type = labelled(content_type, url)
        require(r.header("Content-Type") == content_type,
                f"{url}: Content-Type {r.header('Content-Type')!r}, expected {content_type!r}")
        return r

    server_finds = kind in SERVER_FINDS_DOCUMENTS

    def as_the_server(path, gateway_path):
        """The gateway's answer for a path the server answers with an error of
        its own: the same status and body."""
        own = client.fetch(path)
        r = client.fetch(gateway_path)
        require(r.status == own.status and r.status >= 400,
                f"{gateway_path}: status {r.status}, the server's own {path}: {own.status}")
        same_bytes(r.body, own.body, f"{gateway_path} as the server's own {path}")
        return r

    def folder_redirect(code, path_info):
        """A folder named without its slash: 301 to the slash form, in the gateway."""
        url = f"/cgi-bin/to{code}.exe{path_info}"
        r = client.fetch(url)
        wanted = f"{client.base}{url}/"
        require(r.status == 301 and r.header("Location") == wanted,
                f"{url}: status {r.status}, Location {r.header('Location')!r}, expected 301 to {wanted!r}")

    def serves(page, content_type="text/html", path_info=None):
        """Every gateway sends `page` with every letter in its own encoding."""
        path_info = path_info or "/" + page
        file = (page or "index.html") if not page.endswith("/") else page + "default.htm"

        def check():
            for code in CODES:
                if server_finds and not path_info.endswith("/") and page.endswith("/"):
                    folder_redirect(code, path_info)
                    continue
                r = document(f"/cgi-bin/to{code}.exe{path_info}", content_type=content_type)
                same_bytes(r.body, expect.page(source(file), code, path_info.encode()),
                           f"to{code}.exe{path_info}")
        return check

    def serves_utf8(page, content_type="text/html"):
        """The UTF-8 gateway sends `page` labelled UTF-8, each byte its character."""
        def check():
            r = document(f"/cgi-bin/toUTF8.exe/{page}", content_type=content_type)
            same_bytes(r.body, expect.page(source(page), "UTF8", f"/{page}".encode()), f"toUTF8.exe/{page}")
            r.body.decode("utf-8")  # raises on a byte that is not well-formed UTF-8
        return check

    def install_layout():
        if kind in APACHE_MODULE_KINDS:
            stage = os.path.join(os.path.dirname(site), "stage" + INSTALL_PREFIX)
            module = installed_apache_module(os.path.dirname(site))
            require(os.path.isfile(module), f"{module} is not installed")
            available = os.path.join(stage, "etc", "apache2", "mods-available")
            with open(os.path.join(available, "tessaline.load"), encoding="utf-8") as f:
                line = f.read()
            require(line == f"LoadModule tessaline_module {INSTALL_PREFIX}/lib/apache2/modules/{APACHE_MODULE_FILE}\n",
                    f"tessaline.load holds {line!r}")
            with open(os.path.join(available, "tessaline.conf"), encoding="utf-8") as f:
                require("TessalineCharsetLabel On" in f.read(), "tessaline.conf does not turn the charset label on")
            return
        if kind == "nginx-module":
            module = installed_module(os.path.dirname(site))   # the site is in the run's work folder
            require(os.path.isfile(module), f"{module} is not installed")
            snippet = os.path.join(os.path.dirname(site), "stage" + INSTALL_PREFIX, "share", "nginx",
                                   "modules-available", "mod-http-tessaline.conf")
            with open(snippet, encoding="utf-8") as f:
                line = f.read()
            require(line == f"load_module {INSTALL_PREFIX}/lib/nginx/modules/{MODULE_FILE};\n",
                    f"{snippet} holds {line!r}")
            return
        program = os.path.join(cgi_dir, "tessaline-cgi")
        require(os.path.isfile(program) and os.access(program, os.X_OK),
                f"{program} is not an executable file")
        for code in CODES + ["UTF8", "whichcode"]:
            link = os.path.join(cgi_dir, f"to{code}.exe")
            require(os.path.islink(link) and os.readlink(link) == "tessaline-cgi",
                    f"{link} is not a link to tessaline-cgi")
        command = installed_command(cgi_dir)
        require(os.path.isfile(command) and os.access(command, os.X_OK) and not os.path.islink(command),
                f"{command} is not the installed command")
        require(not os.path.exists(os.path.join(cgi_dir, "tessaline")),
                "the command is in the CGI folder, where a web server could run it")

    def query_words_run_no_command():
        # A query without "=" reaches the program as arguments (Apache hands
        # its words over): the page is served, and no command writes a file.
        probe = os.path.join(os.path.dirname(site), "probe")
        os.makedirs(probe)
        os.chmod(probe, 0o777)
        for query in (f"convert+-f+CP1250+-t+88592+-o+{probe}/out.txt+{site}/index.html",
                      f"render+{site}+{probe}/out"):
            r = document(f"/cgi-bin/to88592.exe/index.html?{query}")
            same_bytes(r.body, expect.page(source("index.html"), "88592", b"/index.html", query.encode()),
                       f"?{query}")
            require(os.listdir(probe) == [], f"?{query} wrote {os.listdir(probe)}")

    def sample_has_every_letter():
        for name, code in (("index.html", "CP1250"), ("abeceda.txt", "CP1250"), ("latin2.html", "88592")):
            data = source(name)
            missing = [char for char, bytes_of in translator.letters if bytes([bytes_of[code]]) not in data]
            require(not missing, f"sample/{name} lacks {''.join(missing)}")
        data = source("utf8.html")
        missing = [char for char, _ in translator.letters if char.encode("utf-8") not in data]
        require(not missing, f"sample/utf8.html lacks {''.join(missing)}")

    def letters_in_the_readers_bytes():
        # The letter check proper, spelled out for the main page: each line of
        # letters is looked for in the bytes of the reader's encoding.
        lines = ["PŘÍLIŠ ŽLUŤOUČKÝ KŮŇ ÚPĚL ĎÁBELSKÉ ÓDY.",
                 "Kŕdeľ šťastných ďatľov učí pri ústí Váhu mĺkveho koňa obhrýzať kôru a žrať čerstvé mäso.",
                 "Zażółć gęślą jaźń. ZAŻÓŁĆ GĘŚLĄ JAŹŃ.", "Árvíztűrő tükörfúrógép. ÁRVÍZTŰRŐ TÜKÖRFÚRÓGÉP.",
                 "Şase ţărani ştiu să are în câmpie. ŞASE ŢĂRANI ÎN CÂMPIE.",
                 "Đurđevac. Francouzsky: Noël, garçon! NOËL, GARÇON!", "12 ÷ 4 = 3."]
        for code in CODES:
            body = client.fetch(f"/cgi-bin/to{code}.exe/index.html").body
            for text in lines:
                require(translator.encode(text, code) in body, f"to{code}.exe: {text!r} not in its bytes")

    def bar_links_lead_to_the_page(start_code, path_info, file, query):
        def check():
            r = document(f"/cgi-bin/to{start_code}.exe{path_info}?{query}")
            links = re.findall(rb"<A HREF=(/cgi-bin/[^ >]*)>", r.body)
            carried = query.replace("__CHARSET__", start_code)
            # The shipped bar options add the UTF-8 gateway's link and the chooser's.
            codes = CODES + ["UTF8"] * (b"UTF8" in expect.site_bar_words.split())
            chooser = ["/cgi-bin/towhichcode.exe"] * (b"WHICH" in expect.site_bar_words.split())
            require([l.decode() for l in links] ==
                    [f"/cgi-bin/to{c}.exe{path_info}?{carried}" for c in codes] +
                    [f"{c}{path_info}?{carried}" for c in chooser],
                    f"bar links are {links}")
            for code, link in zip(codes, links):
                followed = document(link.decode())
                same_bytes(followed.body,
                           expect.page(source(file), code, path_info.encode(), carried.encode()),
                           f"following {link.decode()}")
        return check

    def charset_in_query():
        query = b"kod=__CHARSET__&zpet=__CHARSET__&maly=__charset__"
        for code in CODES:
            r = document(f"/cgi-bin/to{code}.exe/index.html?{query.decode()}")
            same_bytes(r.body, expect.page(source("index.html"), code, b"/index.html", query),
                       f"to{code}.exe with ?{query.decode()}")
            require(f"?kod={code}&zpet={code}&maly=__charset__".encode() in r.body,
                    f"to{code}.exe: the bar links do not carry the filled-in query")
            # Where no document line carries it: the bar after the last line
            # (volby.html ends with ALWAYS) and the redirect.
            r = document(f"/cgi-bin/to{code}.exe/volby.html?{query.decode()}")
            same_bytes(r.body, expect.page(source("volby.html"), code, b"/volby.html", query),
                       f"to{code}.exe/volby.html with ?{query.decode()}")
            r = client.fetch(f"/cgi-bin/to{code}.exe/obrazky/vlajka.gif?{query.decode()}")
            wanted = f"{client.base}/obrazky/vlajka.gif?kod={code}&zpet={code}&maly=__charset__"
            require(r.status == 301 and r.header("Location") == wanted,
                    f"to{code}.exe: redirect {r.status} to {r.header('Location')!r}, expected {wanted!r}")

    def chooser_links_every_gateway():
        phrase = "Příliš žluťoučký kůň úpěl ďábelské ódy"
        for path_info, query in (("/index.html", "kod=__CHARSET__&x=1"), ("/slovensky/", "")):
            url = f"/cgi-bin/towhichcode.exe{path_info}" + (f"?{query}" if query else "")
            r = client.fetch(url)
            require(r.status == 200, f"{url}: status {r.status}")
            require(r.header("Content-Type") == "text/html", f"{url}: Content-Type {r.header('Content-Type')!r}")
            lines = re.findall(rb"<A HREF=([^ >]*)>([^<]*)</A> \(([^)]*)\)<BR>\n", r.body)
            tail = path_info + (f"?{query}" if query else "")
            codes = CODES + ["UTF8"]
            require([(l.decode(), label.decode()) for l, _, label in lines] ==
                    [(f"/cgi-bin/to{c}.exe{tail}", LABELS[c][0]) for c in codes],
                    f"{url}: lines {[(l, label) for l, _, label in lines]}")
            for code, (link, text, _) in zip(codes, lines):
                written = (phrase.encode("ascii", "xmlcharrefreplace") if code == "UTF8"
                           else translator.encode(phrase, code))
                require(text == written, f"{url}: the {code} line reads {text!r}")
                file = path_info.lstrip("/") + ("default.htm" if path_info.endswith("/") else "")
                followed = document(link.decode())
                same_bytes(followed.body, expect.page(source(file), code, path_info.encode(), query.encode()),
                           f"following {link.decode()}")

    def chooser_escapes_the_request():
        path_info = "/w%22%3E%3CI%3E%27v%60/"   # the chooser serves it whether it exists or not
        r = client.fetch(f"/cgi-bin/towhichcode.exe{path_info}?q=\"><B>b'`")
        require(r.status == 200, f"status {r.status}")
        for raw in (b"<I>", b"<B>", b"'v", b"`"):
            require(raw not in r.body, f"{raw!r} from the request reached the chooser")
        require(f"/cgi-bin/toCP852.exe{path_info}?q=%22%3E%3CB%3Eb%27%60>".encode() in r.body,
                "the chooser's links do not carry the escaped path and query")

    def image_redirected():
        r = client.fetch("/cgi-bin/toCP852.exe/obrazky/vlajka.gif?v=1")
        require(r.status == 301, f"status {r.status}, expected 301")
        location = r.header("Location")
        require(location == f"{client.base}/obrazky/vlajka.gif?v=1", f"Location {location!r}")
        # The redirect's own body, if any, is a page: never labelled as the image or a program.
        labelled = r.header("Content-Type")
        require(labelled is None or labelled.startswith("text/html"), f"the redirect is labelled {labelled!r}")
        image = client.fetch(location)
        require(image.status == 200, f"{location}: status {image.status}")
        require(image.header("Content-Type") == "image/gif", f"{location}: {image.header('Content-Type')!r}")
        same_bytes(image.body, source("obrazky/vlajka.gif"), location)

    def folder_with_an_index_file_too():
        # A folder that also holds an index.html (made in this run's document
        # root): the gateway still serves its default.htm, the first of the
        # shipped index names. Apache resolves a folder through its
        # DirectoryIndex, which lists them in the same order, before the
        # gateway sees it.
        folder = os.path.join(site, "obe")
        os.makedirs(folder)
        shutil.copy(os.path.join(site, "slovensky", "default.htm"), folder)
        with open(os.path.join(folder, "index.html"), "wb") as f:
            f.write(b"<P>index.html, not the folder's default.htm</P>\n")
        r = document("/cgi-bin/toCP852.exe/obe/")
        same_bytes(r.body, expect.page(source("obe/default.htm"), "CP852", b"/obe/"), "toCP852.exe/obe/")

    def folder_without_slash_redirected():
        # Named without its final "/", the folder's relative links would
        # lead into the folder above: the same gateway's address with it,
        # the query as it came, which then serves the folder's page.
        for code in CODES:
            url = f"/cgi-bin/to{code}.exe/slovensky"
            r = client.fetch(url + "?a=__CHARSET__")
            wanted = f"{client.base}{url}/?a=__CHARSET__"
            require(r.status == 301 and r.header("Location") == wanted,
                    f"{url}: {r.status} to {r.header('Location')!r}, expected {wanted!r}")
            followed = document(r.header("Location"))
            same_bytes(followed.body, expect.page(source("slovensky/default.htm"), code, b"/slovensky/",
                                                  b"a=__CHARSET__"), f"following {wanted}")

    def missing_page():
        for path in ("/cgi-bin/to88592.exe/chybi.html", "/cgi-bin/toASCII.exe/slovensky/chybi.htm"):
            if server_finds:
                as_the_server(path.split(".exe", 1)[1], path)
                continue
            r = document(path, status=404)
            same_bytes(r.body, NOT_FOUND_BODY, path)

    def post_form():
        data = "jmeno=Ji%F8%ED+%8A%9Dastn%FD&x=" + "y" * 3000
        for code, query in (("KEYBCS2", ""), ("88591", "krok=2&kod=__CHARSET__")):
            url = f"/cgi-bin/to{code}.exe/formular.html" + (f"?{query}" if query else "")
            r = document(url, data=data)
            same_bytes(r.body, expect.page(source("formular.html"), code, b"/formular.html", query.encode()),
                       f"POST {url}")

    def head_request():
        for path, status, content_type in (("/cgi-bin/toMAC.exe/index.html", 200, "text/html; charset=x-mac-ce"),
                                           ("/cgi-bin/toMAC.exe/abeceda.txt", 200, "text/plain; charset=x-mac-ce"),
                                           ("/cgi-bin/toMAC.exe/chybi.html", 404, "text/html")):
            r = client.head(path)
            if server_finds and status == 404:   # the server's own "Not Found", labelled as the server labels it
                content_type = client.head(path.split(".exe", 1)[1]).header("Content-Type")
            require(r.status == status, f"HEAD {path}: status {r.status}, expected {status}")
            require(r.header("Content-Type") == content_type,
                    f"HEAD {path}: Content-Type {r.header('Content-Type')!r}")
            require(r.body == b"", f"HEAD {path}: {len(r.body)} bytes of body")

    def encoded_line_feed():
        path = "/cgi-bin/to88592.exe/a%0D%0AX-Injected:%20yes%0Ab.gif"
        r = client.fetch(path)
        names = [n.lower() for n, _ in r.headers]
        require("x-injected" not in names, f"extra header line: {r.headers}")
        if kind.startswith("lighttpd"):
            # lighttpd refuses encoded control characters itself
            # (url-ctrls-reject); the gateway never runs.
            require(r.status == 400, f"status {r.status}, expected lighttpd's 400")
        else:
            require(r.status == 301, f"status {r.status}, expected 301")
            require(r.header("Location") == f"{client.base}/a%0D%0AX-Injected:%20yes%0Ab.gif",
                    f"Location {r.header('Location')!r}")

    def no_markup_from_query():
        query = "q=\"><B>tucne</B>'`&r='><I>x"
        r = document(f"/cgi-bin/toCP1250.exe/index.html?{query}")
        same_bytes(r.body, expect.page(source("index.html"), "CP1250", b"/index.html", query.encode()),
                   "query with markup")
        for raw in (b"<B>tucne", b"<I>x"):
            require(raw not in r.body, f"{raw!r} reached the page")

    def no_markup_from_path():
        # A folder whose name holds markup, made in this run's document root.
        name = "x\"><I>'y`"
        os.makedirs(os.path.join(site, name))
        shutil.copy(os.path.join(site, "slovensky", "default.htm"), os.path.join(site, name))
        path_info = "/x%22%3E%3CI%3E%27y%60/"
        r = document(f"/cgi-bin/to88592.exe{path_info}")
        same_bytes(r.body, expect.page(source("slovensky/default.htm"), "88592", f"/{name}/".encode()),
                   "path with markup")
        require(b"<I>" not in r.body, "<I> from the path reached the page")
        require(f"to88592.exe{path_info}>".encode() in r.body, "the bar link does not carry the escaped path")

    work = os.path.dirname(site)

    def tree_page(tree):
        return b"<P>" + tree.encode() + b"</P>\n"

    def link_out_of_the_root():
        if server_finds:
            # What the server serves there, by its own rule for links
            # (disable_symlinks): the gateway serves the same page.
            own = client.fetch("/ven/stranka.html")
            r = client.fetch("/cgi-bin/to88592.exe/ven/stranka.html")
            require(r.status == own.status, f"through a link out of the root: {r.status}, the server's own {own.status}")
            if own.status == 200:
                same_bytes(r.body, expect.page(own.body, "88592", b"/ven/stranka.html"), "through a link out of the root")
            return
        r = document("/cgi-bin/to88592.exe/ven/stranka.html", status=404)
        same_bytes(r.body, NOT_FOUND_BODY, "a page through a link out of the root")

    def allowed_tree():
        r = document("/extra/stranka.html")
        same_bytes(r.body, tree_page("extra"), "the server's own /extra/")
        r = document("/cgi-bin/toCP852.exe/extra/stranka.html")
        same_bytes(r.body, tree_page("extra"), "the gateway's /extra/")

    def denied_folder():
        r = client.fetch("/private/stranka.html")
        require(r.status == 403, f"the server's own /private/: status {r.status}, expected 403")
        if server_finds:
            as_the_server("/private/stranka.html", "/cgi-bin/to88592.exe/private/stranka.html")
            return
        r = document("/cgi-bin/to88592.exe/private/stranka.html", status=404)
        same_bytes(r.body, NOT_FOUND_BODY, "the gateway's /private/")

    def server_rules():
        # The server finds the document by its own rules for the path, and
        # the gateway converts what it would send.
        def page(path, file, code="88592", headers=()):
            r = client.fetch(f"/cgi-bin/to{code}.exe{path}", headers=headers)
            require(r.status == 200, f"to{code}.exe{path}: status {r.status}")
            same_bytes(r.body, expect.page(source(file), code, path.encode()), f"to{code}.exe{path}")

        page("/obec/urad/", "obec/urad/index.html")   # its index file
        folder_redirect("88592", "/obec/urad")
        # A password: asked for as the server asks, and the page once given.
        own = client.fetch("/chraneno/stranka.html")
        r = client.fetch("/cgi-bin/to88592.exe/chraneno/stranka.html")
        require(own.status == 401 and r.status == 401 and r.header("WWW-Authenticate") == own.header("WWW-Authenticate"),
                f"behind a password: status {r.status}, WWW-Authenticate {r.header('WWW-Authenticate')!r}; "
                f"the server's own {own.status}, {own.header('WWW-Authenticate')!r}")
        given = base64.b64encode(":".join(PASSWORD).encode()).decode()
        page("/chraneno/stranka.html", "chraneno/stranka.html", headers=[f"Authorization: Basic {given}"])
        if kind == "nginx-module":   # try_files: a name that is no file is the location's fallback
            page("/zkusit/nic.html", "index.html", "CP852")

    def dot_folder():
        r = document("/cgi-bin/to88592.exe/.skryte/stranka.html", status=404)
        same_bytes(r.body, NOT_FOUND_BODY, "a page in a dot folder")

    def large_posts():
        body = os.path.join(work, "post-30m")
        with open(body, "wb") as f:
            f.write(b"a=&" * (10 * 1024 * 1024))
        r = client.fetch("/cgi-bin/to88592.exe/formular.html", data_file=body)
        require(r.status == 413, f"a 30 MB POST: status {r.status}, expected 413")
        # Below the server's limit and above the gateway's: the gateway answers, unread.
        with open(body, "wb") as f:
            f.write(b"a=&" * (GATEWAY_MAX_BODY // 3 + 1))
        r = client.fetch("/cgi-bin/to88592.exe/formular.html", data_file=body)
        require(r.status == 413, f"a POST above TESSALINE_MAX_BODY: status {r.status}, expected 413")
        same_bytes(r.body, b"<H1>Payload Too Large</H1>\nThe form sent is larger than this server accepts.",
                   "the gateway's 413 page")

    def https_redirect():
        if client.tls_port is None:
            require(os.environ.get("TESSALINE_REQUIRE_SERVERS") != "1",
                    f"{kind} has no TLS module or openssl is missing, and TESSALINE_REQUIRE_SERVERS=1")
            print("        (no TLS module: skipped)")
            return
        base = f"https://127.0.0.1:{client.tls_port}"
        r = client.fetch(base + "/cgi-bin/toCP852.exe/obrazky/vlajka.gif?v=1")
        wanted = f"{base}/obrazky/vlajka.gif?v=1"
        require(r.status == 301 and r.header("Location") == wanted,
                f"redirect {r.status} to {r.header('Location')!r}, expected {wanted!r}")
        r = client.fetch(base + "/cgi-bin/toCP852.exe/index.html")
        require(r.status == 200, f"a page over HTTPS: status {r.status}")

    def forged_host():
        # A plain forged name, one that makes a URL's user part, one with a
        # port: the redirect keeps the server's own name and port, or the
        # server refuses the Host outright.
        wanted = f"{client.base}/obrazky/vlajka.gif"
        for host in ("evil.example", f"127.0.0.1@evil.example", "evil.example:8443"):
            r = client.fetch("/cgi-bin/toCP852.exe/obrazky/vlajka.gif", headers=[f"Host: {host}"])
            require(r.status == 400 or (r.status == 301 and r.header("Location") == wanted),
                    f"Host: {host}: {r.status} to {r.header('Location')!r}, expected {wanted!r}")

    def markup_script_name():
        # A long-lived mode answers any name of a gateway's form (to...exe)
        # itself, and its bad-code-name page names what the request asked
        # for: as text, with a 404. Under CGI the server finds no such
        # program. Names without a gateway's name in them come first: the
        # folder itself and a plain word, which are the server's own.
        for path in ("/cgi-bin/", "/cgi-bin/nothing"):
            r = client.fetch(path)
            require(r.status in (403, 404), f"{path}: status {r.status}, expected 403 or 404")
        for path, statuses in (("/cgi-bin/%3Cimg%20src=x%20onerror=document.title=1337%3E", (403, 404)),
                               ("/cgi-bin/to%3Cimg%20src=x%20onerror=document.title=1337%3E.exe", (404,))):
            r = client.fetch(path)
            require(r.status in statuses, f"{path}: status {r.status}, expected {statuses}")
            require(b"<img" not in r.body.lower(), f"{path}: the name reached the page as markup")
            if b"Bad code name" in r.body:
                named = (b"&lt;img src=x onerror=document.title=1337&gt;",
                         b"%3Cimg%20src=x%20onerror=document.title=1337%3E")
                require(any(form in r.body for form in named), f"{path}: the page does not name the script name as text")
                require(site.encode() not in r.body, f"{path}: the page shows the document root")

    def query_words_are_no_options():
        # Apache hands the words of a query without "=" to a CGI program as
        # its arguments; they must never start FastCGI.
        query = "--fastcgi+127.0.0.1:9000"
        r = document(f"/cgi-bin/to88592.exe/index.html?{query}")
        same_bytes(r.body, expect.page(source("index.html"), "88592", b"/index.html", query.encode()),
                   f"to88592.exe/index.html?{query}")

    return [
        ("install puts the module and the snippet that loads it in place"
         if kind == "nginx-module" or kind in APACHE_MODULE_KINDS
         else "install puts the program, its nine gateway links and the chooser's into the CGI folder",
         install_layout),
        ("the sample pages hold every letter of the table", sample_has_every_letter),
        ("each gateway: index.html, every letter in its encoding", serves("index.html")),
        ("each gateway: the letter lines of index.html in the reader's bytes", letters_in_the_readers_bytes),
        ("each gateway: volby.html, BARDEF and bar options", serves("volby.html")),
        ("each gateway: latin2.html, MYCHARSET=ISO-8859-2", serves("latin2.html")),
        ("each gateway: utf8.html, MYCHARSET=UTF-8 and the bar's UTF-8 link", serves("utf8.html")),
        ("each gateway: nocode.html, NOCODE and CODE", serves("nocode.html")),
        ("each gateway: abeceda.txt as text/plain", serves("abeceda.txt", "text/plain")),
        ("UTF-8 gateway: index.html", serves_utf8("index.html")),
        ("UTF-8 gateway: volby.html, its bars and the closing one", serves_utf8("volby.html")),
        ("UTF-8 gateway: latin2.html, MYCHARSET=ISO-8859-2", serves_utf8("latin2.html")),
        ("UTF-8 gateway: abeceda.txt", serves_utf8("abeceda.txt", "text/plain")),
        ("UTF-8 gateway: utf8.html, sent unchanged but for its bar", serves_utf8("utf8.html")),
        ("each gateway: a folder is served through its default.htm", serves("slovensky/")),
        ("each gateway: a folder named without its final slash is redirected to it", folder_without_slash_redirected),
        ("each gateway: the root, served through its index.html (the shipped index names)", serves("", path_info="/")),
        ("a folder that also holds an index.html is served through its default.htm",
         folder_with_an_index_file_too),
        ("the bar's links return the page in their encoding",
         bar_links_lead_to_the_page("KOI8CS", "/index.html", "index.html", "kod=__CHARSET__&x=1")),
        ("the bar's links from a folder", bar_links_lead_to_the_page("ASCII", "/slovensky/", "slovensky/default.htm", "a=b")),
        ("GET with __CHARSET__ in the query", charset_in_query),
        ("towhichcode.exe: the phrase in every encoding, each a link to the page", chooser_links_every_gateway),
        ("towhichcode.exe: <, > and quotes from the request add no markup", chooser_escapes_the_request),
        ("a .gif is redirected and fetched from the server itself", image_redirected),
        ("a missing page gives 404 and the Not Found page", missing_page),
        ("a POST form gets the page", post_form),
        ("HEAD gets the header only", head_request),
        ("an encoded line feed in the path adds no header line", encoded_line_feed),
        ("<, > and quotes in the query add no markup to the bar", no_markup_from_query),
        ("<, > and quotes in the path add no markup to the bar", no_markup_from_path),
        ("a query of words serves the page and runs no command", query_words_run_no_command),
        ("a query of option words is served as a page", query_words_are_no_options),
        ("a forged Host header does not steer a redirect", forged_host),
        ("a script name with markup is a 404 that shows it as text", markup_script_name),
    ] + ([] if kind not in TLS_MODULES else [
        ("a page through a link out of the document root is Not Found, or as the server serves it", link_out_of_the_root),
        ("a further tree the site allows is served", allowed_tree),
        ("a folder the server denies is Not Found, or denied as the server denies it", denied_folder),
        *([("index files, a folder's slash, a password and try_files are the server's", server_rules)]
          if server_finds else []),
        ("a page in a dot folder is Not Found", dot_folder),
        ("a 30 MB POST and one above the gateway's limit get 413", large_posts),
        ("a redirect over HTTPS keeps the scheme", https_redirect),
    ])


# ------------------------------- cache headers, the error log, compression

LOG_WAIT = 5      # seconds for a line of the gateway's to reach the server's error log
OLD_DATE = "Mon, 01 Jan 2001 00:00:00 GMT"
OTHER_TAG = '"0123456789abcdef"'


# A line of the gateway's, wherever in a server's log line it stands: its
# name and the path, each quoted and escaped, and the reason.
GATEWAY_LOG_LINE = re.compile(rb'tessaline: "(?:[ !#-\[\]-~]|\\x[0-9a-f]{2})*" "(?:[ !#-\[\]-~]|\\x[0-9a-f]{2})*"'
                              rb'(?:\.\.\.)?: (?:refused: [^:]*|not found|cannot open|read failed|write failed'
                              rb'|a setting keeps its default: )')


def gateway_log_lines(text):
    """The lines of a server's log that carry a line of the gateway's, as the
    gateway wrote them: Apache writes each backslash of a logged text as two,
    and the gateway never writes two in a row (it escapes a backslash)."""
    return [line.replace(b"\\\\", b"\\") for line in text.splitlines() if b'tessaline: "' in line]


def operations_checks(kind, client, expect, site, server):
    """The settings the shipped configurations turn on, seen through the
    server: cache headers, the gateway's error log lines, and compression."""
    url = "/cgi-bin/to88592.exe/index.html"

    def source(name):
        with open(os.path.join(site, name), "rb") as f:
            return f.read()

    def validators(path=url):
        r = client.fetch(path)
        require(r.status == 200, f"{path}: status {r.status}")
        etag, stamp = r.header("ETag"), r.header("Last-Modified")
        require(etag is not None and re.fullmatch(r'"[0-9a-f]{16}"', etag), f"{path}: ETag {etag!r}")
        return r, etag, stamp

    def document_validators():
        first, etag, stamp = validators()
        mtime = int(os.stat(os.path.join(site, "index.html")).st_mtime)
        require(stamp == email.utils.formatdate(mtime, usegmt=True),
                f"Last-Modified {stamp!r}, the document's time is {email.utils.formatdate(mtime, usegmt=True)!r}")
        same_bytes(first.body, expect.page(source("index.html"), "88592", b"/index.html"), url)
        for path in (url, "/cgi-bin/to88592.exe/abeceda.txt"):
            again = client.fetch(path)
            require(again.header("ETag") == validators(path)[1], f"{path}: the ETag changed between two requests")

    def conditional_requests():
        first, etag, stamp = validators()
        # (request headers, the reader holds the page as it is)
        cases = [([f"If-None-Match: {etag}"], True),
                 ([f"If-None-Match: {OTHER_TAG}, {etag}"], True),
                 ([f"If-None-Match: W/{etag}"], True),
                 (["If-None-Match: *"], True),
                 ([f"If-None-Match: {OTHER_TAG}"], False),
                 ([f"If-Modified-Since: {stamp}"], True),
                 ([f"If-Modified-Since: {OLD_DATE}"], False),
                 ([f"If-None-Match: {OTHER_TAG}", f"If-Modified-Since: {stamp}"], False)]
        for headers, holds in cases:
            r = client.fetch(url, headers=headers)
            h = client.head(url, headers=headers)
            for method, got in (("GET", r), ("HEAD", h)):
                status = 304 if holds else 200
                require(got.status == status, f"{method} with {headers}: status {got.status}, expected {status}")
                require(got.header("ETag") == etag, f"{method} with {headers}: ETag {got.header('ETag')!r}")
                if holds or method == "HEAD":
                    require(got.body == b"", f"{method} with {headers}: {len(got.body)} bytes of body")
                else:
                    same_bytes(got.body, first.body, f"GET with {headers}")

    def etag_follows_the_bytes():
        # The gateway, the query and the document's time each decide the
        # bytes, so each makes another tag; an old tag then gets the page.
        _, etag, _ = validators()
        tags = {etag}
        for path in ("/cgi-bin/toCP1250.exe/index.html", url + "?kod=__CHARSET__", "/cgi-bin/to88592.exe/latin2.html"):
            tags.add(validators(path)[1])
        require(len(tags) == 4, f"the same tag for different pages: {sorted(tags)}")
        page = os.path.join(site, "index.html")
        times = os.stat(page)
        try:
            os.utime(page, (times.st_atime, times.st_mtime - 86400))
            r = client.fetch(url, headers=[f"If-None-Match: {etag}"])
            require(r.status == 200 and r.header("ETag") not in (None, etag),
                    f"after the document changed: status {r.status}, ETag {r.header('ETag')!r}")
            same_bytes(r.body, expect.page(source("index.html"), "88592", b"/index.html"), "after the change")
        finally:
            os.utime(page, (times.st_atime, times.st_mtime))

    def etag_follows_a_replacement():
        # A page replaced by another of the same size and modification time,
        # the same bytes or others (rsync -t renames a new file over it, cp -p
        # rewrites it), is another inode or has a later change time: another
        # tag, and a reader with the old one gets the page.
        name = "abeceda.txt"
        path, page = f"/cgi-bin/to88592.exe/{name}", os.path.join(site, name)
        original = source(name)
        other = original.replace(b"a", b"A", 1)
        require(other != original, f"{name} has no letter a to change")
        times = os.stat(page)

        def replace(data, renamed):
            target = page + ".novy" if renamed else page
            with open(target, "wb") as f:
                f.write(data)
            os.chmod(target, 0o644)
            os.utime(target, ns=(times.st_atime_ns, times.st_mtime_ns))
            if renamed:
                os.rename(target, page)

        try:
            for data, renamed in ((original, True), (other, False), (original, False)):
                _, before, _ = validators(path)
                # The kernel stamps change times from a clock that ticks every
                # few milliseconds: a tick later, the new one is surely another.
                time.sleep(0.02)
                replace(data, renamed)
                now = os.stat(page)
                require(now.st_size == times.st_size and now.st_mtime_ns == times.st_mtime_ns,
                        "the replacement's size or time differs")
                r = client.fetch(path, headers=[f"If-None-Match: {before}"])
                how = "renamed over it" if renamed else "rewritten"
                require(r.status == 200 and r.header("ETag") not in (None, before),
                        f"{name} {how}: status {r.status}, ETag {r.header('ETag')!r}, before {before!r}")
                same_bytes(r.body, expect.page(data, "88592", f"/{name}".encode()), f"{name} {how}")
        finally:
            replace(original, False)

    def wait_for_line(wanted):
        """The server's log lines that hold `wanted`, once one has come."""
        logs = [log for log in server.logs if log != server.tessaline_log]
        deadline = time.monotonic() + LOG_WAIT
        while True:
            found = [line for line in gateway_log_lines(server.log_text_of(logs)) if wanted in line]
            if found or time.monotonic() > deadline:
                return found, logs
            time.sleep(0.05)

    # (URL, what the line says after "tessaline: "), and the status.
    failures = [
        ("/cgi-bin/toCP852.exe/chybi-1.html", rb'"toCP852.exe" "/chybi-1.html": not found', 404),
        ("/cgi-bin/toCP1250.exe/obrazky/",
         rb'"toCP1250.exe" "/obrazky/": not found: the folder holds none of its index files', 404),
        ("/cgi-bin/to88592.exe/.tajne/stranka.html",
         rb'"to88592.exe" "/.tajne/stranka.html": refused: a name beginning with "."', 404),
        ("/cgi-bin/toKOI8CS.exe/uvozovky%22%20%22toMAC.exe%22%20%22/jiny.html%5C.html",
         rb'"toKOI8CS.exe" "/uvozovky\x22 \x22toMAC.exe\x22 \x22/jiny.html\x5c.html": not found', 404),
    ]
    if kind in SERVER_FINDS_DOCUMENTS:
        # A missing page is the server's own to log (and a path with control
        # characters is the gateway's to refuse before the server sees it).
        failures = [f for f in failures if b"refused" in f[1]]
    if not kind.startswith("lighttpd"):   # lighttpd refuses encoded control characters and bytes above 0x7F
        failures.append(("/cgi-bin/to88592.exe/podvrh%0Atessaline:%20%22toMAC.exe%22%20%22/jiny.html%22:"
                         "%20not%20found%0D%FF.html",
                         rb'"to88592.exe" "/podvrh\x0atessaline: \x22toMAC.exe\x22 \x22/jiny.html\x22: '
                         rb'not found\x0d\xff.html": not found', 404))

    def failures_logged():
        hidden = os.path.join(site, ".tajne")
        os.makedirs(hidden, exist_ok=True)
        with open(os.path.join(hidden, "stranka.html"), "wb") as f:
            f.write(b"<P>tajne</P>\n")
        for path in (hidden, os.path.join(hidden, "stranka.html")):
            os.chmod(path, 0o755 if os.path.isdir(path) else 0o644)
        for path, said, status in failures:
            r = client.fetch(path)
            require(r.status == status, f"{path}: status {r.status}, expected {status}")
            found, logs = wait_for_line(b"tessaline: " + said)
            require(len(found) == 1, f"{path}: {len(found)} lines holding {said!r} in {logs}")
        # No request made a line that looks like one of the gateway's own.
        text = server.log_text_of([log for log in server.logs if log != server.tessaline_log])
        forged = [line for line in gateway_log_lines(text) if b'"/jiny.html' in line and b"\\x22/jiny" not in line]
        require(not forged, f"forged lines in the log: {forged}")
        for line in gateway_log_lines(text):
            start = line.index(b'tessaline: "')
            require(GATEWAY_LOG_LINE.match(line, start),
                    f"a line that is not the gateway's form: {line!r}")

    def compressed():
        # As a reader that accepts gzip: the page travels compressed and
        # unpacks to the gateway's bytes.
        for name, content_type in (("index.html", "text/html"), ("abeceda.txt", "text/plain")):
            path = f"/cgi-bin/toCP852.exe/{name}"
            plain = client.fetch(path)
            r = client.fetch(path, headers=["Accept-Encoding: gzip"])
            require(r.status == 200 and r.header("Content-Encoding") == "gzip",
                    f"{path}: status {r.status}, Content-Encoding {r.header('Content-Encoding')!r}")
            require(r.header("Content-Type") == labelled(content_type, path),
                    f"{path}: Content-Type {r.header('Content-Type')!r}")
            unpacked = gzip.decompress(r.body)
            same_bytes(unpacked, expect.page(source(name), "CP852", f"/{name}".encode()), f"{path}, unpacked")
            same_bytes(unpacked, plain.body, f"{path}, unpacked against the plain response")
            require(len(r.body) < len(unpacked), f"{path}: {len(r.body)} bytes gzipped, {len(unpacked)} plain")
            # The tag the compressed page travels with (servers alter it) is
            # the one a reader asks with next: it must still get 304.
            tag = r.header("ETag")
            if tag is not None:
                again = client.fetch(path, headers=["Accept-Encoding: gzip", f"If-None-Match: {tag}"])
                require(again.status == 304 and again.body == b"",
                        f"{path} gzipped, If-None-Match: {tag}: status {again.status}, {len(again.body)} bytes")

    checks = [
        ("a document carries its Last-Modified and a steady ETag", document_validators),
        ("If-None-Match and If-Modified-Since on GET and HEAD get 304 without a body", conditional_requests),
        ("another gateway, query or document time makes another ETag", etag_follows_the_bytes),
        ("a page replaced by one of the same size and time makes another ETag", etag_follows_a_replacement),
        ("refused and missing pages are one line each in the server's error log, none forged", failures_logged),
    ]
    if server.compressed:
        checks.append(("with the configuration's compression on, pages unpack to the gateway's bytes", compressed))
    return checks


def error_document_checks(kind, client, expect, site):
    """The server's own errors (a missing page, a folder it denies) shown
    through a gateway's page: Apache's ErrorDocument, nginx's error_page,
    lighttpd's server.error-handler (test_config). No cache may keep such a
    page as the one asked for, nor tell a reader that holds one that it is
    still the page."""
    page = ERROR_PAGE_BYTES
    stamp = email.utils.formatdate(int(os.stat(os.path.join(site, ERROR_PAGE)).st_mtime), usegmt=True)
    conditions = ([], ["If-None-Match: *"], [f"If-Modified-Since: {stamp}"])

    def error_pages_keep_their_status():
        for url, status, code in ERROR_CASES:
            wanted = expect.page(page, code, f"/{ERROR_PAGE}".encode())
            for headers in conditions:
                r = client.fetch(url, headers=headers)
                what = f"{url} with {headers}"
                # lighttpd sends a dynamic error handler's own status, and the
                # program sends a document's 200.
                if kind != "lighttpd":
                    require(r.status == status, f"{what}: status {r.status}, expected {status}")
                require(r.status != 304, f"{what}: Not Modified for an error's page")
                require(r.header("ETag") is None and r.header("Last-Modified") is None,
                        f"{what}: ETag {r.header('ETag')!r}, Last-Modified {r.header('Last-Modified')!r}")
                require(r.header("Content-Type") == labelled("text/html", f"/cgi-bin/to{code}.exe"),
                        f"{what}: Content-Type {r.header('Content-Type')!r}")
                same_bytes(r.body, wanted, what)

    def page_made_a_success():
        # error_page 404 =200 makes the error's page a page like any other.
        url = "/nalezeno/zadna.html"
        r = client.fetch(url)
        etag = r.header("ETag")
        require(r.status == 200 and etag and r.header("Last-Modified") == stamp,
                f"{url}: status {r.status}, ETag {etag!r}, Last-Modified {r.header('Last-Modified')!r}")
        same_bytes(r.body, expect.page(page, "88592", f"/{ERROR_PAGE}".encode()), url)
        again = client.fetch(url, headers=[f"If-None-Match: {etag}"])
        require(again.status == 304, f"{url} with its ETag: status {again.status}")

    checks = [("an error's page through a gateway keeps the error's status, with no validators and never 304"
               if kind != "lighttpd" else "an error handler's page through a gateway has no validators and is never 304",
               error_pages_keep_their_status)]
    if kind == "nginx-module":
        checks.append(("error_page =200 makes the page a success, with validators", page_made_a_success))
    return checks


# ------------------------------------------- nginx with two FastCGI backends

UPSTREAM_REQUESTS = 40      # requests of each check
UPSTREAM_CLIENTS = 16       # clients at once in the stop checks: more than a backend's workers
UPSTREAM_LOAD_SECONDS = 1.5 # load before and after a backend is stopped
# Each backend of the upstream checks: fewer workers than the clients, so
# that connections wait for a worker when one stops.
UPSTREAM_BACKEND = ("--workers", "2", "--health-path", "/tessaline-health")


# Where the shipped nginx FastCGI configuration asks for the status page and the health check.
STATUS_PATH = "/tessaline-status"
HEALTH_PATH = "/tessaline-health"


def status_checks(client):
    """The status page at its location, from this machine: requests counted
    by outcome and gateway whichever worker answers, in both formats."""

    def page(query=""):
        r = client.fetch(STATUS_PATH + query)
        require(r.status == 200, f"{STATUS_PATH}{query}: status {r.status}")
        require(r.header("Cache-Control") == "no-store", f"Cache-Control {r.header('Cache-Control')}")
        return r

    def counts(r):
        lines = {}
        for line in r.body.decode("ascii").splitlines():
            name, sep, value = line.rpartition(": ")
            require(sep and value.isdigit(), f"not a status line: {line!r}")
            lines[name] = int(value)
        return lines

    def counted_by_any_worker():
        before = counts(page())
        asked = {"/cgi-bin/to88592.exe/index.html": "document", "/cgi-bin/toWin.exe/volby.html": "document",
                 "/cgi-bin/to88592.exe/chybi.html": "not_found", "/cgi-bin/tonothing.exe/index.html":
                 "bad_code_name", "/cgi-bin/towhichcode.exe/index.html": "chooser"}
        # Several rounds: nginx's kept connections and new ones reach different workers.
        rounds = 5
        for _ in range(rounds):
            for url in asked:
                client.fetch(url)
        r = page()
        require(r.header("Content-Type") == "text/plain", f"Content-Type {r.header('Content-Type')}")
        after = counts(r)
        wanted = {}
        for outcome in asked.values():
            wanted[f"outcome {outcome}"] = wanted.get(f"outcome {outcome}", 0) + rounds
        wanted["outcome status"] = 1
        wanted["gateway to88592.exe"] = 2 * rounds
        wanted["gateway toCP1250.exe"] = rounds
        wanted["gateway towhichcode.exe"] = rounds
        wanted["gateway other"] = rounds
        for name, more in wanted.items():
            require(after.get(name, 0) - before.get(name, 0) == more,
                    f"{name}: {before.get(name)} then {after.get(name)}, not {more} more")
        require(after["busy workers"] + after["idle workers"] == 4 and after["busy workers"] >= 1,
                f"workers: {after['busy workers']} busy, {after['idle workers']} idle, of 4")

    def prometheus_format():
        r = page("?format=prometheus")
        require(r.header("Content-Type") == "text/plain; version=0.0.4", f"Content-Type {r.header('Content-Type')}")
        families = set()
        sample = re.compile(r'([a-z_]+)(\{[a-z]+="[A-Za-z0-9_.]+"\})? ([0-9]+)')
        for line in r.body.decode("ascii").splitlines():
            if line.startswith("# HELP ") or line.startswith("# TYPE "):
                families.add(line.split(" ")[2])
                continue
            match = sample.fullmatch(line)
            require(match and match[1] in families, f"not a sample of a family announced: {line!r}")
        require('tessaline_requests_total{outcome="document"}' in r.body.decode("ascii"), "no document count")

    def other_hosts_refused():
        # From another loopback address the location's deny all applies.
        url = client.base + STATUS_PATH
        done = subprocess.run(["curl", "-sS", "--max-time", str(CURL_TIMEOUT), "--interface", "127.0.0.2",
                               "-o", "/dev/null", "-w", "%{http_code}", url],
                              capture_output=True, timeout=CURL_TIMEOUT + 5)
        require(done.returncode == 0, f"curl from 127.0.0.2: {done.stderr.decode(errors='replace').strip()}")
        require(done.stdout == b"403", f"from 127.0.0.2: status {done.stdout.decode(errors='replace')}")

    def health_check():
        r = client.fetch(HEALTH_PATH)
        require((r.status, r.body) == (200, b"ok\n"), f"{HEALTH_PATH}: status {r.status}, {r.body[:100]!r}")
        require(r.header("Cache-Control") == "no-store", f"Cache-Control {r.header('Cache-Control')}")
        done = subprocess.run(["curl", "-sS", "--max-time", str(CURL_TIMEOUT), "--interface", "127.0.0.2",
                               "-o", "/dev/null", "-w", "%{http_code}", client.base + HEALTH_PATH],
                              capture_output=True, timeout=CURL_TIMEOUT + 5)
        require(done.stdout == b"403", f"{HEALTH_PATH} from 127.0.0.2: status {done.stdout.decode(errors='replace')}")

    return [("status page counts the requests of every worker", counted_by_any_worker),
            ("status page in Prometheus' format", prometheus_format),
            ("status page refused to other hosts", other_hosts_refused),
            ("health check answers ok, to this machine alone", health_check)]


def upstream_checks(client, expect, site, server):
    """Requests spread over both backends, and none lost when one stops."""
    log = os.path.join(server.run_dir, "access.log")
    url = "/cgi-bin/toCP852.exe/index.html?b=__CHARSET__"
    with open(os.path.join(site, "index.html"), "rb") as f:
        wanted = expect.page(f.read(), "CP852", b"/index.html", b"b=__CHARSET__")

    def served_by(count):
        """The backends that served the last `count` requests, in order."""
        deadline = time.monotonic() + 5
        while True:
            with open(log, encoding="latin-1") as f:
                lines = [l for l in f.read().splitlines() if "/cgi-bin/" in l]
            if len(lines) >= count or time.monotonic() > deadline:
                return [l.rsplit(" ", 1)[1] for l in lines[-count:]]
            time.sleep(0.05)

    def spread_over_both():
        for _ in range(UPSTREAM_REQUESTS):
            r = client.fetch(url)
            require(r.status == 200, f"status {r.status}")
            same_bytes(r.body, wanted, url)
        used = set(served_by(UPSTREAM_REQUESTS))
        addresses = {address for address, _ in server.backends}
        require(used == addresses, f"requests went to {sorted(used)}, backends are {sorted(addresses)}")

    post_url = "/cgi-bin/to88592.exe/formular.html?krok=2"
    post_body = "jmeno=Ji%F8%ED+%8A&x=" + "y" * 2000
    with open(os.path.join(site, "formular.html"), "rb") as f:
        post_wanted = expect.page(f.read(), "88592", b"/formular.html", b"krok=2")

    def one_request(post):
        """(method, status, body right) of one request on a connection of its own."""
        import http.client
        connection = http.client.HTTPConnection("127.0.0.1", client.port, timeout=CURL_TIMEOUT)
        try:
            if post:
                connection.request("POST", post_url, body=post_body,
                                   headers={"Content-Type": "application/x-www-form-urlencoded"})
            else:
                connection.request("GET", url)
            r = connection.getresponse()
            body = r.read()
            return ("POST" if post else "GET", r.status, body == (post_wanted if post else wanted))
        except (OSError, http.client.HTTPException) as failure:
            return ("POST" if post else "GET", str(failure), False)
        finally:
            connection.close()

    def under_load(action):
        """Half GET and half POST from many clients at once, while action runs
        after a while of load; every response counted."""
        results, done = [], threading.Event()

        def load(post):
            while not done.is_set():
                results.append(one_request(post))

        clients = [threading.Thread(target=load, args=(i % 2 == 1,)) for i in range(UPSTREAM_CLIENTS)]
        for thread in clients:
            thread.start()
        time.sleep(UPSTREAM_LOAD_SECONDS)
        try:
            action()
            time.sleep(UPSTREAM_LOAD_SECONDS)
        finally:
            done.set()
            for thread in clients:
                thread.join()
        return results

    def nothing_lost(results, what):
        bad = [r for r in results if r[1:] != (200, True)]
        counts = {m: sum(1 for r in results if r[0] == m) for m in ("GET", "POST")}
        print(f"        {counts['GET']} GETs and {counts['POST']} POSTs while {what}, {len(bad)} lost")
        require(counts["GET"] > UPSTREAM_CLIENTS and counts["POST"] > UPSTREAM_CLIENTS, f"too few requests: {counts}")
        require(not bad, f"{len(bad)} of {len(results)} requests failed while {what}: {bad[:3]}")

    def backend_back(address):
        server.start_tessaline(address, UPSTREAM_BACKEND)
        deadline = time.monotonic() + 10
        while address not in served_by(UPSTREAM_REQUESTS) and time.monotonic() < deadline:
            for _ in range(8):
                client.fetch(url)
        require(address in served_by(UPSTREAM_REQUESTS), f"{address} serves nothing once started again")

    def one_stopped_loses_nothing():
        # Each backend in turn: the unix socket refuses new connections at
        # once, the TCP one takes its queue first.
        for stopped in [address for address, _ in server.backends]:
            nothing_lost(under_load(lambda: server.stop_tessaline(stopped)), f"{stopped} got SIGTERM")
            for _ in range(10):
                r = client.fetch(url)
                require(r.status == 200 and r.body == wanted, f"after the stop: status {r.status}")
            require(stopped not in served_by(10), f"{stopped} still served requests after it stopped")
            backend_back(stopped)

    def taken_out_as_documented():
        # Marked down, nginx reloaded, then stopped: no request even tries it.
        taken = next(address for address, _ in server.backends if not address.startswith("unix:"))
        config = os.path.join(server.run_dir, "fastcgi-upstream.conf")
        with open(config, encoding="utf-8") as f:
            text = f.read()
        marked = text.replace(f"server            {taken} max_fails", f"server            {taken} down max_fails")
        require(marked != text, f"no server line for {taken} in {config}")

        def take_out():
            with open(config, "w", encoding="utf-8") as f:
                f.write(marked)
            with open(os.path.join(server.run_dir, "nginx.pid")) as f:
                os.kill(int(f.read()), signal.SIGHUP)
            time.sleep(1)                     # the old nginx workers finish what they have
            server.stop_tessaline(taken)

        try:
            nothing_lost(under_load(take_out), f"{taken} was marked down, nginx reloaded and {taken} stopped")
        finally:
            with open(config, "w", encoding="utf-8") as f:
                f.write(text)
            with open(os.path.join(server.run_dir, "nginx.pid")) as f:
                os.kill(int(f.read()), signal.SIGHUP)
        backend_back(taken)

    return [
        ("requests are spread over both backends", spread_over_both),
        ("SIGTERM to either backend under GET and POST load loses no request", one_stopped_loses_nothing),
        ("a backend marked down, nginx reloaded, then stopped loses no request", taken_out_as_documented),
    ]


# ----------------------------------- Apache + FastCGI: clients that hold workers

HELD_TIMEOUT = 2            # the backend's --timeout in this check
HELD_WORKERS = 2            # and its workers, as many as each kind of hostile client
HELD_PAGE_BYTES = 30 * 1024 * 1024


def held_worker_checks(client, expect, site, server):
    """mod_proxy_fcgi buffers neither a body nor a response: slow posters and
    clients that never read hold Tessaline's workers, until its timeout."""
    url = "/cgi-bin/to88592.exe/index.html?q=1"
    with open(os.path.join(site, "index.html"), "rb") as f:
        wanted = expect.page(f.read(), "88592", b"/index.html", b"q=1")
    host = f"Host: 127.0.0.1:{client.port}\r\n"

    def timed_get():
        """(seconds, status, body right) of one ordinary GET."""
        start = time.monotonic()
        with socket.create_connection(("127.0.0.1", client.port), timeout=4 * HELD_TIMEOUT + 10) as s:
            s.sendall(f"GET {url} HTTP/1.0\r\n{host}\r\n".encode())
            raw = b""
            while piece := s.recv(65536):
                raw += piece
        head, _, body = raw.partition(b"\r\n\r\n")
        status = int(head.split(b" ", 2)[1]) if head.startswith(b"HTTP/") else 0
        return time.monotonic() - start, status, body == wanted

    def slow_poster(went):
        # A form body of 100,000 bytes, a byte a second, until Apache answers
        # or drops the connection; 100-continue shows when Apache starts
        # passing the body on to Tessaline.
        with socket.create_connection(("127.0.0.1", client.port), timeout=30) as s:
            s.sendall(f"POST /cgi-bin/to88592.exe/formular.html HTTP/1.1\r\n{host}"
                      "Content-Type: application/x-www-form-urlencoded\r\n"
                      "Content-Length: 100000\r\nExpect: 100-continue\r\n\r\n".encode())
            s.recv(4096)
            ready = select.poll()
            ready.register(s, select.POLLIN | select.POLLRDHUP)
            deadline = time.monotonic() + 8 * HELD_TIMEOUT
            while time.monotonic() < deadline:
                try:
                    s.send(b"a")
                except OSError:
                    break
                if ready.poll(1000):     # the trickle's pace: a byte a second
                    break
        went.append(time.monotonic())

    def non_reader(went):
        with socket.socket() as s:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16 * 1024)
            s.settimeout(30)
            s.connect(("127.0.0.1", client.port))
            s.sendall(f"GET /cgi-bin/to88592.exe/tlusty.html HTTP/1.1\r\n{host}\r\n".encode())
            s.recv(1024)                 # its response has begun; nothing more is read
            ready = select.poll()
            ready.register(s, select.POLLRDHUP | select.POLLERR | select.POLLHUP)
            ready.poll(3 * HELD_TIMEOUT * 1000)
        went.append(time.monotonic())

    def attack(clients, bound):
        """GETs one after another while the clients hold the workers: each
        answered right, within `bound` seconds, and at once after they went."""
        went = []
        hostile = [threading.Thread(target=kind, args=(went,)) for kind in clients]
        start = time.monotonic()
        for thread in hostile:
            thread.start()
        gets = []
        while len(went) < len(hostile) and time.monotonic() - start < 10 * HELD_TIMEOUT:
            gets.append(timed_get())
        for thread in hostile:
            thread.join()
        after = [timed_get() for _ in range(5)]
        print(f"        {len(gets)} GETs while held, the longest {max(g[0] for g in gets):.2f} s; "
              f"the clients went after {max(went) - start:.2f} s; then the longest {max(a[0] for a in after):.2f} s")
        require(len(went) == len(hostile), f"only {len(went)} of the {len(hostile)} clients went")
        bad = [g for g in gets + after if g[1:] != (200, True)]
        require(not bad, f"{len(bad)} GETs failed: {bad[:3]}")
        slow = [round(g[0], 2) for g in gets if g[0] > bound]
        require(not slow, f"GETs waited {slow} s while the workers were held, more than {bound} s")
        slow = [round(a[0], 2) for a in after if a[0] > 1]
        require(not slow, f"GETs waited {slow} s after the clients went")

    def start_backend():
        with open(os.path.join(site, "tlusty.html"), "wb") as f:
            f.write(b"<P>\x8a\x9e\xe8</P>\n" * (HELD_PAGE_BYTES // 16))
        os.chmod(os.path.join(site, "tlusty.html"), 0o644)
        address = server.backends[0][0]
        server.start_tessaline(address, ("--workers", str(HELD_WORKERS), "--timeout", str(HELD_TIMEOUT)))
        first = timed_get()
        require(first[1:] == (200, True), f"before the clients: {first}")

    # A poster is cut off when its body has not all come within the timeout
    # of its start. A response is cut off when it has not moved for the
    # timeout; Apache takes some of it into its own buffers first, and the
    # kernel tells a waiting writer of room only when much of the socket's
    # buffer is free, so that last move may come up to one more timeout
    # later. Twice as many clients as workers come in two rounds.
    T = HELD_TIMEOUT
    return [
        ("two slow posters hold the two workers only for the timeout",
         lambda: (start_backend(), attack([slow_poster] * HELD_WORKERS, T + 1))),
        ("two clients that never read a 30 MB page hold the two workers only until it stops moving",
         lambda: attack([non_reader] * HELD_WORKERS, 2 * T + 1)),
        ("two slow posters and two that never read hold the two workers for two rounds",
         lambda: attack([slow_poster, non_reader] * HELD_WORKERS, 3 * T + 1)),
    ]


# ------------------------------------------------- nginx with the module

LARGE_BYTES = 64 * 1024 * 1024     # the large document
WRK_SECONDS = 3                    # each of the three load runs
WRK_CONNECTIONS = 10000            # connections kept open at once, fewer when descriptors are short
WRK_FEW_CONNECTIONS = 50           # for the memory check
MEMORY_SLACK_KIB = 4096            # growth of the worker's resident size that still counts as flat
INTERLEAVED_REQUESTS = 24          # requests under way together in the interleaving check
INTERLEAVED_BYTES = 512 * 1024     # the size of the page each of them asks for, at least


# Servers beside the module's own, named as sites name them: each (name as
# written, the host a redirect must name, or None for the address the request
# came to). Only a name that is a host names one.
SERVER_NAMES = [("_", None), ("*.example.com", None), (".example.com", None), ("www.example.*", None),
                ("~^www\\d*\\.example\\.com$", None), ("tessaline.example", "tessaline.example")]


def loopback_ipv6():
    try:
        with socket.socket(socket.AF_INET6) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


def named_servers(regex):
    """One entry a server: (name, listening address, port, host a redirect names).
    Without `regex`, no server has a regular expression for its name: nginx
    keeps what it compiled one with until it exits, which LeakSanitizer,
    preloaded into nginx for the sanitized module, counts as a leak."""
    servers = [(name, "127.0.0.1", free_port(), host or "127.0.0.1") for name, host in SERVER_NAMES
               if regex or not name.startswith("~")]
    if loopback_ipv6():
        servers.append(("_", "[::1]", free_port(), "[::1]"))
    return servers


def before_first_server(config, blocks):
    """nginx's configuration with `blocks` before its first server."""
    match = re.search(r"^ *server \{\n", config, re.M)
    if not match:
        raise RuntimeError("the nginx configuration has no server block")
    return config[:match.start()] + blocks + config[match.start():]


def with_named_servers(config, servers, docroot):
    """nginx's configuration with a server for each of `servers` before its own."""
    return before_first_server(config, "".join(f"""    server {{
        listen {address}:{port};
        server_name "{name}";
        root "{docroot}";
        location /cgi-bin/ {{
            tessaline;
        }}
    }}
""" for name, address, port, _ in servers))


# The site's settings in the settings server: a home page address with bytes
# an unquoted attribute cannot hold, and bar option words.
SETTINGS_HOME_PAGE_URL = 'http://domov.example/?a=1&b="c d"'
SETTINGS_BAR_WORDS = b"UTF8 WHICH SHORT E SEP=;"


def with_settings_server(config, port, docroot):
    """nginx's configuration with a server whose gateways have the site's
    settings: home page, bar options, cache headers, and no log of missing
    documents."""
    home = SETTINGS_HOME_PAGE_URL.replace("\\", "\\\\").replace('"', '\\"')
    words = " ".join(f'"{word}"' for word in SETTINGS_BAR_WORDS.decode().split())
    return before_first_server(config, f"""    server {{
        listen 127.0.0.1:{port};
        root "{docroot}";
        # The documents' own locations say what nginx logs of them.
        log_not_found off;
        location /cgi-bin/ {{
            tessaline;
            tessaline_charset_label on;
            tessaline_home_page_url "{home}";
            tessaline_bar_options {words};
            tessaline_cache_headers on;
        }}
    }}
""")


def worker_pids(run_dir):
    """nginx's workers, or Apache's children."""
    pid_file = next(p for p in (os.path.join(run_dir, "nginx.pid"), os.path.join(run_dir, "httpd.pid"))
                    if os.path.exists(p))
    with open(pid_file, encoding="ascii") as f:
        master = f.read().strip()
    pids = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/status", encoding="ascii", errors="replace") as f:
                    status = f.read()
            except OSError:
                continue
            if re.search(rf"^PPid:\s+{master}$", status, re.M):
                pids.append(entry)
    require(pids, "the server has no worker process")
    return pids


def resident_kib(run_dir):
    """The resident size of nginx's workers together, in KiB."""
    total = 0
    for pid in worker_pids(run_dir):
        with open(f"/proc/{pid}/status", encoding="ascii", errors="replace") as f:
            total += int(re.search(r"^VmRSS:\s+(\d+) kB$", f.read(), re.M)[1])
    return total


# A legacy page: its own declaration, a form and a link to a page of the
# site, and two letters that read differently in CP1250 and ISO-8859-2.
LEGACY_PAGE = (b'<META HTTP-EQUIV=Content-Type CONTENT="text/html; charset=iso-8859-2">\n'
               b"<FORM ACTION=/cgi-bin/echo.cgi></FORM><A HREF='/docs/a.html'>\xa9\xbb</A>\n")


def legacy_settings(client, site, locations):
    """A check that the site's settings, given in each of locations (as
    directives or as variables), are read there: the page's declaration
    decides its source, forms post in it, links stay in the gateway; and
    that /cgi-bin/ as shipped reads the declaration but leaves forms and
    links as they are. Every location has the label on."""
    def check():
        path = os.path.join(site, "legacy.html")
        with open(path, "wb") as f:
            f.write(LEGACY_PAGE)
        os.chmod(path, 0o644)
        for prefix in locations:
            for gateway, name, letters in (("to88592.exe", b"ISO-8859-2", b"\xa9\xbb"),
                                           ("toUTF8.exe", b"UTF-8", b"\xc5\xa0\xc5\xa5")):
                r = client.fetch(f"{prefix}/{gateway}/legacy.html")
                require(r.status == 200, f"{prefix}/{gateway}/legacy.html: status {r.status}")
                same_bytes(r.body, b'<META HTTP-EQUIV=Content-Type CONTENT="text/html; charset=' + name + b'">\n'
                           b'<FORM accept-charset="ISO-8859-2" ACTION=/cgi-bin/echo.cgi></FORM><A HREF=\''
                           + prefix.encode() + b"/" + gateway.encode() + b"/docs/a.html'>" + letters + b"</A>\n",
                           f"{prefix}/{gateway}/legacy.html")
        r = client.fetch("/cgi-bin/to88592.exe/legacy.html")
        same_bytes(r.body, b'<META HTTP-EQUIV=Content-Type CONTENT="text/html; charset=ISO-8859-2">\n'
                   b"<FORM ACTION=/cgi-bin/echo.cgi></FORM><A HREF='/docs/a.html'>\xa9\xbb</A>\n",
                   "/cgi-bin/to88592.exe/legacy.html as the shipped configuration serves it")
    return check


def module_checks(client, expect, translator, site, run_dir, sanitized, named, settings_port):
    """What only a server that runs the gateway inside itself can get wrong.
    Under the sanitizers, which hold freed memory back on purpose, the
    worker's size says nothing and is not checked."""
    settings_base = f"http://127.0.0.1:{settings_port}"
    error_log = os.path.join(run_dir, "error.log")

    def redirects_name_the_server():
        # The module's own server has no server_name: the address, as for "_".
        servers = [("", "127.0.0.1", client.port, "127.0.0.1")] + named
        forged = [None, "evil.example", "a@evil", "evil.example:8080", "127.0.0.1@evil.example"]
        for name, address, port, host in servers:
            for header in forged:
                r = client.fetch(f"http://{address}:{port}/cgi-bin/toCP852.exe/obrazky/vlajka.gif?v=1",
                                 headers=[f"Host: {header}"] if header else [])
                wanted = f"http://{host}:{port}/obrazky/vlajka.gif?v=1"
                require(r.status == 301 and r.header("Location") == wanted,
                        f"server_name {name!r} at {address}, Host {header!r}: redirect {r.status} "
                        f"to {r.header('Location')!r}, expected {wanted!r}")

    def memory_growth(before):
        return 0 if sanitized else resident_kib(run_dir) - before

    def server_side_includes():
        # A gateway URL included in a static page, and in a page a gateway
        # sends: each a subrequest served in an exchange of its own.
        # The page lies where nginx's location has ssi on, for the static
        # path and the gateway's alike.
        page = b"<P>pred</P>\n<!--#include virtual=\"/cgi-bin/to88592.exe/abeceda.txt\" -->\n<P>po</P>\n"
        os.makedirs(os.path.join(site, "ssi"), exist_ok=True)
        with open(os.path.join(site, "ssi", "vnoreni.html"), "wb") as f:
            f.write(page)
        try:
            included = expect.page(source("abeceda.txt"), "88592", b"/abeceda.txt")
            for url in ("/ssi/vnoreni.html", "/cgi-bin/toCP852.exe/ssi/vnoreni.html"):
                r = client.fetch(url)
                require(r.status == 200, f"{url}: status {r.status}")
                same_bytes(r.body, b"<P>pred</P>\n" + included + b"\n<P>po</P>\n", f"{url} including a gateway")
        finally:
            shutil.rmtree(os.path.join(site, "ssi"))

    def source(name):
        with open(os.path.join(site, name), "rb") as f:
            return f.read()

    def index_still_served():
        r = client.fetch("/cgi-bin/to88592.exe/index.html?q=1")
        require(r.status == 200, f"after it: status {r.status}")
        same_bytes(r.body, expect.page(source("index.html"), "88592", b"/index.html", b"q=1"), "after it")

    def large_document():
        line = translator.encode("Příliš žluťoučký kůň úpěl ďábelské ódy. Kŕdeľ šťastných ďatľov.\n", "CP1250")
        data = line * (LARGE_BYTES // len(line) + 1)
        with open(os.path.join(site, "velky.html"), "wb") as f:
            f.write(data[:LARGE_BYTES])
        return data[:LARGE_BYTES]

    document = {}

    def large_document_whole():
        document["large"] = large_document()
        before = None
        for round in range(3):
            r = client.fetch("/cgi-bin/toCP852.exe/velky.html")
            require(r.status == 200, f"status {r.status}")
            same_bytes(r.body, translator.convert(document["large"], "CP1250", "CP852"), "the 64 MB document")
            if round == 0:
                before = resident_kib(run_dir)
        growth = memory_growth(before)
        require(growth <= MEMORY_SLACK_KIB, f"the worker grew by {growth} KiB over two more 64 MB documents")

    def client_closes_early():
        require("large" in document, "the 64 MB document was not written")
        for _ in range(20):
            with socket.create_connection(("127.0.0.1", client.port), timeout=CURL_TIMEOUT) as s:
                s.sendall(f"GET /cgi-bin/to88592.exe/velky.html HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode())
                s.recv(65536)
        index_still_served()

    def slow_reader():
        # A reader that takes nothing for a while: the worker holds only a few
        # buffers of the document meanwhile, and the reader then gets it all.
        require("large" in document, "the 64 MB document was not written")
        before = resident_kib(run_dir)
        with socket.socket() as s:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 * 1024)
            s.settimeout(CURL_TIMEOUT)
            s.connect(("127.0.0.1", client.port))
            s.sendall(b"GET /cgi-bin/toCP852.exe/velky.html HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n")
            # Once the bytes waiting stop growing, nginx is held up by the reader.
            until_steady(lambda: bytes_waiting(s))
            stalled = memory_growth(before)
            received = bytearray()
            while True:
                piece = s.recv(1 << 20)
                if not piece:
                    break
                received += piece
        require(stalled <= 4 * MEMORY_SLACK_KIB,
                f"the worker grew by {stalled} KiB while the reader took nothing")
        head, _, body = bytes(received).partition(b"\r\n\r\n")
        require(head.startswith(b"HTTP/1.1 200"), f"status line {head[:40]!r}")
        same_bytes(body, translator.convert(document["large"], "CP1250", "CP852"), "the slow reader's document")

    def interleaved_requests():
        # Requests under way together, each through its own gateway with its
        # own query, read a little at a time in turns and a quarter given up
        # halfway: the worker feeds them turn by turn, swapping each one's
        # records in and out, and every one still gets its own page.
        page = b"".join(source(name) for name in ("volby.html", "nocode.html", "index.html"))
        data = page * (INTERLEAVED_BYTES // len(page) + 1)
        with open(os.path.join(site, "stridane.html"), "wb") as f:
            f.write(data)
        os.chmod(os.path.join(site, "stridane.html"), 0o644)
        readers = {}
        for i in range(INTERLEAVED_REQUESTS):
            code = CODES[i % len(CODES)]
            query = f"n={i}&kod=__CHARSET__&v=" + "x" * (40 * i)
            s = socket.socket()
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16 * 1024)
            s.settimeout(CURL_TIMEOUT)
            s.connect(("127.0.0.1", client.port))
            s.sendall(f"GET /cgi-bin/to{code}.exe/stridane.html?{query} HTTP/1.0\r\n"
                      f"Host: 127.0.0.1\r\n\r\n".encode())
            readers[s] = (code, query, i % 4 == 3, bytearray())
        finished = []
        try:
            while readers:
                ready, _, _ = select.select(list(readers), [], [], CURL_TIMEOUT)
                require(ready, f"{len(readers)} requests got nothing for {CURL_TIMEOUT} s")
                for s in ready:
                    code, query, gives_up, received = readers[s]
                    piece = s.recv(4096)
                    received += piece
                    if piece and not (gives_up and len(received) > len(data) // 2):
                        continue
                    del readers[s]
                    s.close()
                    if not gives_up:
                        finished.append((code, query, bytes(received)))
        finally:
            for s in readers:
                s.close()
        for code, query, received in finished:
            head, _, body = received.partition(b"\r\n\r\n")
            require(head.startswith(b"HTTP/1.1 200"), f"to{code}.exe?{query[:20]}...: status line {head[:40]!r}")
            same_bytes(body, expect.page(data, code, b"/stridane.html", query.encode()),
                       f"to{code}.exe/stridane.html?{query[:20]}...")
        index_still_served()

    def site_look():
        # The home page address is escaped for the attribute it stands in;
        # the option words come before the page's own directives, which
        # still change them (volby.html sets its own and goes back to the
        # defaults).
        site_expect = Expectation(translator, link_escape(SETTINGS_HOME_PAGE_URL.encode()).decode())
        for name, code, query in (("index.html", "88592", "q=1"), ("volby.html", "CP852", ""),
                                  ("index.html", "UTF8", "")):
            url = f"/cgi-bin/to{code}.exe/{name}" + (f"?{query}" if query else "")
            r = client.fetch(settings_base + url)
            require(r.status == 200, f"{url}: status {r.status}")
            same_bytes(r.body, site_expect.page(source(name), code, f"/{name}".encode(), query.encode(),
                                                SETTINGS_BAR_WORDS), f"{url} with the site's settings")
        require(b'"c d"' not in client.fetch(settings_base + "/cgi-bin/to88592.exe/index.html").body,
                "the home page address reached the page unescaped")
        r = client.fetch("/cgi-bin/to88592.exe/index.html")
        same_bytes(r.body, expect.page(source("index.html"), "88592", b"/index.html"),
                   "a server without the settings")

    def cache_headers():
        url = "/cgi-bin/to88592.exe/znacky.html"
        with open(os.path.join(site, "znacky.html"), "wb") as f:
            f.write(source("index.html"))
        os.chmod(os.path.join(site, "znacky.html"), 0o644)
        first = client.fetch(settings_base + url)
        etag = first.header("ETag")
        require(first.status == 200 and etag and re.fullmatch(r'"[^"]+"', etag),
                f"status {first.status}, ETag {etag!r}: expected a strong one")
        require(first.header("Last-Modified"), "no Last-Modified beside the ETag")
        for condition, status in ((etag, 304), (f'"x", {etag}', 304), ("*", 304), ('"x"', 200),
                                  (f"W/{etag}", 304)):
            r = client.fetch(settings_base + url, headers=[f"If-None-Match: {condition}"])
            require(r.status == status, f"If-None-Match: {condition}: status {r.status}, expected {status}")
            if status == 304:
                require(r.body == b"" and r.header("ETag") == etag,
                        f"If-None-Match: {condition}: {len(r.body)} bytes, ETag {r.header('ETag')!r}")
            else:
                same_bytes(r.body, first.body, f"If-None-Match: {condition}")
        # Whatever decides the bytes decides the tag: the gateway, the query,
        # the document.
        tags = {etag}
        for other in ("/cgi-bin/toCP852.exe/znacky.html", url + "?q=1"):
            r = client.fetch(settings_base + other)
            require(r.header("ETag") not in tags, f"{other}: ETag {r.header('ETag')!r} is another page's")
            tags.add(r.header("ETag"))
        with open(os.path.join(site, "znacky.html"), "ab") as f:
            f.write(b"<P>dopsano</P>\n")
        r = client.fetch(settings_base + url, headers=[f"If-None-Match: {etag}"])
        require(r.status == 200 and r.header("ETag") not in tags,
                f"the document changed: status {r.status}, ETag {r.header('ETag')!r}")
        redirect = client.fetch(settings_base + "/cgi-bin/to88592.exe/obrazky/vlajka.gif")
        require(redirect.status == 301 and redirect.header("ETag") is None,
                f"a redirect: status {redirect.status}, ETag {redirect.header('ETag')!r}")
        # The named servers' locations leave the setting off (the shipped
        # server turns it on).
        plain = client.fetch(f"http://{named[0][1]}:{named[0][2]}{url}", headers=[f"If-None-Match: {etag}"])
        require(plain.status == 200 and plain.header("ETag") is None,
                f"without tessaline_cache_headers: status {plain.status}, ETag {plain.header('ETag')!r}")

    def log_lines(marker):
        with open(error_log, "rb") as f:
            return [line for line in f.read().splitlines() if marker in line]

    def failures_logged():
        # What the gateway refuses is its own line, the request's bytes
        # escaped, nginx adding its context after it; a page nginx cannot
        # find or open is nginx's own line, as for any of its files.
        mode = os.path.join(site, "zamceno-log.html")
        with open(mode, "wb") as f:
            f.write(b"<P>x</P>\n")
        os.chmod(mode, 0)
        for path, status, line in (
                ("/.skryte/stranka.html", 404, b'tessaline: "to88592.exe" "/.skryte/stranka.html": '
                                               b'refused: a name beginning with "."'),
                ("/a%0Ab%E9-log.html", 404, b'tessaline: "to88592.exe" "/a\\x0ab\\xe9-log.html": not found'),
                ("/chybi-log.html", 404, b'/chybi-log.html" failed (2: No such file or directory)'),
                ("/zamceno-log.html", 403, b'/zamceno-log.html" failed (13: Permission denied)')):
            before = len(log_lines(line))
            r = client.fetch("/cgi-bin/to88592.exe" + path)
            require(r.status == status, f"{path}: status {r.status}, expected {status}")
            logged = log_lines(line)
            require(len(logged) == before + 1 and b"[error]" in logged[-1],
                    f"{path}: {len(logged) - before} lines {line!r} in the error log, expected one at [error]")
        r = client.fetch(settings_base + "/cgi-bin/to88592.exe/chybi-tise.html")
        require(r.status == 404, f"log_not_found off: status {r.status}")
        require(not log_lines(b"chybi-tise.html"), "log_not_found off: the missing document was logged")
        r = client.fetch("/cgi-bin/to88592.exe/index.html")
        require(r.status == 200 and not log_lines(b'"/index.html"'), "a page served was logged")

    def alias_location():
        # The gateway's own location may have an alias: the document is
        # nginx's to find by the path, wherever the gateway's location maps.
        r = client.fetch("/alias-bin/to88592.exe/index.html")
        require(r.status == 200, f"a gateway URL in a location with an alias: status {r.status}")
        same_bytes(r.body, expect.page(source("index.html"), "88592", b"/index.html").replace(b"HREF=/cgi-bin/", b"HREF=/alias-bin/"),
                   "through /alias-bin/")

    def conditional_request():
        url = "/cgi-bin/to88592.exe/index.html"
        first = client.fetch(url)
        stamp = first.header("Last-Modified")
        require(stamp, "no Last-Modified on a document")
        unchanged = client.fetch(url, headers=[f"If-Modified-Since: {stamp}"])
        require(unchanged.status == 304 and unchanged.body == b"",
                f"If-Modified-Since its own date: status {unchanged.status}, {len(unchanged.body)} bytes")
        changed = client.fetch(url, headers=["If-Modified-Since: Mon, 01 Jan 2001 00:00:00 GMT"])
        require(changed.status == 200, f"an older date: status {changed.status}")
        same_bytes(changed.body, first.body, "an older date")

    def load(connections, runs):
        """wrk runs on the index page; the worker's size after each, in KiB."""
        wrk = shutil.which("wrk")
        require(wrk, "wrk is not installed (bash scripts/setup wrk)")
        url = f"{client.base}/cgi-bin/to88592.exe/index.html"
        sizes = []
        for _ in range(runs):
            done = subprocess.run([wrk, "-t2", f"-c{connections}", f"-d{WRK_SECONDS}s", "--timeout", "5s", url],
                                  capture_output=True, timeout=WRK_SECONDS + 30)
            out = done.stdout.decode(errors="replace")
            require(done.returncode == 0, f"wrk: exit {done.returncode}: {out}{done.stderr.decode(errors='replace')}")
            require("Non-2xx" not in out, f"wrk saw other answers than 200:\n{out}")
            count = re.search(r"(\d+) requests in", out)
            require(count and int(count[1]) > 0, f"wrk made no request:\n{out}")
            sizes.append(resident_kib(run_dir))
            print(f"        wrk, {connections} connections: {count[1]} requests, worker {sizes[-1]} KiB")
        return sizes

    def many_requests():
        # Each run makes tens of thousands of requests: memory held by any of
        # them would show as growth from the first run to the last.
        sizes = load(WRK_FEW_CONNECTIONS, 3)
        growth = 0 if sanitized else sizes[2] - sizes[0]
        require(growth <= MEMORY_SLACK_KIB, f"the worker grew by {growth} KiB from the first load run "
                                            f"to the third ({sizes} KiB after each)")

    def many_connections():
        import resource
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        want = WRK_CONNECTIONS + 100
        if soft < want:
            soft = min(want, hard)
            resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
        # The worker's size after so many at once is the high-water mark of
        # the requests under way together (with the reads in nginx's thread
        # pool, many), not a measure of what is kept: only its health counts.
        load(max(100, min(WRK_CONNECTIONS, soft - 100)), 2)
        index_still_served()

    return [
        ("redirects name the server, or its address when its name is no host, never the Host header",
         redirects_name_the_server),
        ("the 64 MB document, whole and with the worker's memory flat", large_document_whole),
        ("clients that close early leave nginx serving", client_closes_early),
        ("a reader that lags holds few buffers and still gets the whole document", slow_reader),
        ("requests read in turns, some given up, each get their own page", interleaved_requests),
        ("a conditional request gets 304 for the same date, the page for an older one", conditional_request),
        ("a gateway location with an alias of its own serves the page the path names", alias_location),
        ("tessaline_home_page_url and tessaline_bar_options shape every page", site_look),
        ("tessaline_cache_headers: a strong ETag of what decides the bytes, nginx's 304 for it", cache_headers),
        ("a missing, refused or unopenable document is one escaped line in nginx's error log", failures_logged),
        ("the site's settings as directives: declaration, forms and links", legacy_settings(client, site, ["/legacy-bin"])),
        ("a static page and a gateway's page include a gateway URL by SSI", server_side_includes),
        ("many requests leave the worker's memory flat", many_requests),
        ("10,000 connections at once leave nginx serving", many_connections),
    ]


def nginx_directive_checks(binary, server):
    """nginx -t with one directive at a time: the module takes the good
    values, and refuses each bad one with a line that names the directive,
    the value and what it takes."""
    good = ("tessaline_source_charset ISO-8859-2;", "tessaline_charset_label on;",
            "tessaline_index default.htm index.html index.htm;", "tessaline_max_body 1m;")
    bad = {"tessaline_source_charset gibberish;": 'tessaline_source_charset cannot be "gibberish": '
                                                   "it takes an encoding's name (",
           "tessaline_charset_label maybe;": 'tessaline_charset_label cannot be "maybe": it takes on or off',
           "tessaline_log yes;": 'tessaline_log cannot be "yes": it takes on or off',
           "tessaline_bar_options UTF8 WICH;": 'tessaline_bar_options cannot be "UTF8 WICH": '
                                               "it takes bar option words separated by spaces (",
           "tessaline_index index.html a/b.html;": 'tessaline_index cannot be "index.html a/b.html": '
                                                   "it takes up to 16 file names separated by spaces",
           # nginx reads \t in a quoted value as a tab, which the line shows escaped.
           'tessaline_source_declared "o\\tn";': 'tessaline_source_declared cannot be "o\\x09n": it takes on or off'}
    config = os.path.join(server.run_dir, "syntax.conf")

    def check(line):
        with open(config, "w", encoding="utf-8") as f:
            f.write(f'load_module "{installed_module(server.work)}";\n'
                    f'error_log "{server.run_dir}/syntax.log";\npid "{server.run_dir}/syntax.pid";\n'
                    f"events {{}}\nhttp {{\n    server {{\n        listen 127.0.0.1:1;\n"
                    f"        location /x/ {{\n            {line}\n        }}\n    }}\n}}\n")
        done = subprocess.run([binary, "-t", "-p", server.run_dir, "-c", config], capture_output=True,
                              timeout=30, env=server.env)
        return done.returncode == 0, done.stderr.decode(errors="replace").strip()

    def directives_refuse_bad_values():
        for line in good:
            accepted, said = check(line)
            require(accepted, f"{line!r} refused: {said}")
        for line, wanted in bad.items():
            accepted, said = check(line)
            require(not accepted, f"{line!r} accepted")
            require(wanted in said, f"{line!r}: {said!r}, expected {wanted!r}")

    return [("nginx -t refuses a directive's wrong value, naming it and what it takes", directives_refuse_bad_values)]


# ------------------------------------------------- Apache with the module

APACHE_MODULE_FILE = "mod_tessaline.so"
# Fewer connections than the configuration's 25 threads: the event MPM closes
# kept-alive connections when every thread is busy, which wrk counts as errors.
APACHE_WRK_CONNECTIONS = 20


def installed_apache_module(work):
    """Where cmake --install put the Apache module in the staging folder."""
    return os.path.join(work, "stage" + INSTALL_PREFIX, "lib", "apache2", "modules", APACHE_MODULE_FILE)


# Locations whose settings differ from /cgi-bin/'s: a directive beats SetEnv,
# SetEnv counts where no directive is given, but never for a setting that
# only the server's configuration may give (/dots-env/, /quiet/).
APACHE_SETTINGS_LOCATIONS = """
<Location /label-off/>
    SetHandler tessaline
    SetEnv TESSALINE_CHARSET_LABEL 1
    TessalineCharsetLabel Off
</Location>
<Location /label-env/>
    SetHandler tessaline
    SetEnv TESSALINE_CHARSET_LABEL 1
</Location>
<Location /dots-env/>
    SetHandler tessaline
    SetEnv TESSALINE_ALLOW_DOTFILES 1
</Location>
<Location /legacy-bin/>
    SetHandler tessaline
    TessalineCharsetLabel On
    TessalineSourceCharset 88592
    TessalineSourceDeclared On
    TessalineFormCharset On
    TessalineKeepLinks On
</Location>
<Location /legacy-env/>
    SetHandler tessaline
    SetEnv TESSALINE_CHARSET_LABEL 1
    SetEnv TESSALINE_SOURCE_CHARSET 88592
    SetEnv TESSALINE_SOURCE_DECLARED 1
    SetEnv TESSALINE_FORM_CHARSET 1
    SetEnv TESSALINE_KEEP_LINKS 1
</Location>
<Location /cache-on/>
    SetHandler tessaline
    TessalineCacheHeaders On
</Location>
<Location /cache-env/>
    SetHandler tessaline
    SetEnv TESSALINE_CACHE_HEADERS 1
</Location>
<Location /cache-off/>
    SetHandler tessaline
    SetEnv TESSALINE_CACHE_HEADERS 1
    TessalineCacheHeaders Off
</Location>
<Location /look/>
    SetHandler tessaline
    SetEnv TESSALINE_HOME_PAGE_URL https://example.cz/env
    TessalineHomePageUrl "https://example.cz/a b<c"
    TessalineBarOptions UTF8 WHICH ALWAYS
    TessalineBarPlace top
</Location>
<Location /look-env/>
    SetHandler tessaline
    SetEnv TESSALINE_HOME_PAGE_URL https://example.cz/env?x=1&y=2
    SetEnv TESSALINE_BAR_OPTIONS "UTF8 ALWAYS"
    SetEnv TESSALINE_BAR_PLACE top
</Location>
<Location /quiet/>
    SetHandler tessaline
    SetEnv TESSALINE_LOG 0
</Location>
"""


# Every setting SetEnv may give, at once; the server's configuration gives
# the other four.
APACHE_EVERY_SETTING = {"TESSALINE_CHARSET_LABEL": "1", "TESSALINE_SOURCE_CHARSET": "CP1250",
                        "TESSALINE_SOURCE_DECLARED": "0", "TESSALINE_FORM_CHARSET": "1", "TESSALINE_KEEP_LINKS": "1",
                        "TESSALINE_HOME_PAGE_URL": "https://example.cz/", "TESSALINE_BAR_OPTIONS": "UTF8",
                        "TESSALINE_CACHE_HEADERS": "1"}


def apache_settings_locations(modules, site):
    """The settings' locations, one with every setting, and server-side
    includes: of a gateway URL from a static page, and from a page a gateway
    sends."""
    every = "".join(f"    SetEnv {name} {value}\n" for name, value in APACHE_EVERY_SETTING.items())
    return APACHE_SETTINGS_LOCATIONS + f"""<Location /every/>
    SetHandler tessaline
{every}</Location>""" + f"""
<IfModule !include_module>
    LoadModule include_module "{modules}/mod_include.so"
</IfModule>
<Location /ssi-bin/>
    SetHandler tessaline
    Options +Includes
    SetOutputFilter INCLUDES
</Location>
Alias /ssi-static/ "{site}/"
<Location /ssi-static/>
    Options +Includes
    SetOutputFilter INCLUDES
</Location>
"""


def apache_password_folder(modules, work):
    """/chraneno/ behind a password, as Basic authentication guards it."""
    loads = "".join(f'<IfModule !{name}_module>\n    LoadModule {name}_module "{modules}/mod_{name}.so"\n</IfModule>\n'
                    for name in ("auth_basic", "authn_core", "authn_file", "authz_user"))
    return loads + f"""<Location /chraneno/>
    AuthType Basic
    AuthName "Tessaline"
    AuthUserFile "{work}/run/htpasswd"
    Require valid-user
</Location>
"""


def apache_settings_host(work, settings_port):
    """A virtual host that gives the settings only the server's configuration
    may give values of its own."""
    return f"""
Listen 127.0.0.1:{settings_port}
<VirtualHost 127.0.0.1:{settings_port}>
    ServerName 127.0.0.1:{settings_port}
    TessalineAllowDotfiles On
    TessalineMaxBody {VIRTUAL_HOST_MAX_BODY}
    TessalineLog Off
</VirtualHost>
"""


def apache_user_dirs(work, modules):
    """Users' public_html folders as Debian's userdir.conf makes them: their
    .htaccess may use SetHandler and SetEnv (AllowOverride FileInfo)."""
    return f"""
<IfModule !userdir_module>
    LoadModule userdir_module "{modules}/mod_userdir.so"
</IfModule>
UserDir "{work}/home/*/public_html"
<Directory "{work}/home/*/public_html">
    AllowOverride FileInfo AuthConfig Limit Indexes
    Options MultiViews Indexes SymLinksIfOwnerMatch IncludesNoExec
    Require method GET POST OPTIONS
</Directory>
"""


# What Apache and its libraries leave allocated when a child process ends
# (a prefork child's allocator, OpenSSL's memory for mod_ssl, PCRE2's for the
# regular expression of the compression lines' RequestHeader): never the
# module's, whose leaks LeakSanitizer still reports.
APACHE_LEAK_SUPPRESSIONS = ("apr_allocator_create", "libcrypto.so", "libssl.so", "libpcre2-8.so")


def apache_sanitizer_options(work, preload):
    """The sanitized module's environment with the suppressions above."""
    path = os.path.join(work, "apache-leaks.supp")
    with open(path, "w", encoding="utf-8") as f:
        f.writelines(f"leak:{library}\n" for library in APACHE_LEAK_SUPPRESSIONS)
    return dict(preload, LSAN_OPTIONS=f"suppressions={path}")


def apache_module_fault(line):
    """A line of Apache's error log in which the module reports a fault of its
    own, not of a request: the failure log's lines name a request's gateway
    and path, in quotes."""
    return b"[tessaline:" in line and b'] tessaline: "' not in line


def raw_request(port, request, limit=1 << 20):
    """Sends the bytes of a request over a socket of its own; the response as
    the server sent it, read to the end of the connection."""
    with socket.create_connection(("127.0.0.1", port), timeout=CURL_TIMEOUT) as s:
        s.sendall(request)
        raw = b""
        while len(raw) < limit:
            piece = s.recv(65536)
            if not piece:
                break
            raw += piece
    head, sep, body = raw.partition(b"\r\n\r\n")
    require(sep, f"no end of header in {raw[:200]!r}")
    status, headers = parse_head(head)
    return Response(status, headers, body)


def bytes_waiting(s):
    """The bytes a socket has received and not yet given to its reader."""
    import fcntl
    import termios
    count = bytearray(4)
    fcntl.ioctl(s.fileno(), termios.FIONREAD, count)
    return int.from_bytes(count, sys.byteorder)


def until_steady(reading, limit=CURL_TIMEOUT):
    """Polls reading() until it gives the same non-zero value ten times in a
    row: what a reader that takes nothing holds once the sender is held up."""
    deadline = time.monotonic() + limit
    last, same = None, 0
    while time.monotonic() < deadline:
        value = reading()
        same = same + 1 if value == last and value else 0
        if same == 10:
            return value
        last = value
        time.sleep(0.02)
    raise CheckFailed(f"the bytes waiting never settled (last {last})")


def apache_module_checks(kind, binary, client, expect, translator, site, server, sanitized):
    """What only Apache with the gateway inside it can get wrong. The memory
    checks need one process of threads (the event MPM) and a build without
    the sanitizers, which hold freed memory back on purpose."""
    run_dir = server.run_dir
    measured = not sanitized and APACHE_MODULE_KINDS[kind] == "event"

    def memory_growth(before):
        return resident_kib(run_dir) - before if measured else 0

    def resident():
        return resident_kib(run_dir) if measured else 0

    def source(name):
        with open(os.path.join(site, name), "rb") as f:
            return f.read()

    def index_still_served():
        r = client.fetch("/cgi-bin/to88592.exe/index.html?q=1")
        require(r.status == 200, f"after it: status {r.status}")
        same_bytes(r.body, expect.page(source("index.html"), "88592", b"/index.html", b"q=1"), "after it")

    document = {}

    def large_document():
        if "large" not in document:
            line = translator.encode("Příliš žluťoučký kůň úpěl ďábelské ódy. Kŕdeľ šťastných ďatľov.\n", "CP1250")
            data = (line * (LARGE_BYTES // len(line) + 1))[:LARGE_BYTES]
            with open(os.path.join(site, "velky.html"), "wb") as f:
                f.write(data)
            document["large"] = data
            document["CP852"] = translator.convert(data, "CP1250", "CP852")
        return document["CP852"]

    def large_document_whole():
        wanted = large_document()
        before = None
        for round in range(3):
            r = client.fetch("/cgi-bin/toCP852.exe/velky.html")
            require(r.status == 200, f"status {r.status}")
            same_bytes(r.body, wanted, "the 64 MB document")
            if round == 0:
                before = resident()
        growth = memory_growth(before)
        require(growth <= MEMORY_SLACK_KIB, f"Apache grew by {growth} KiB over two more 64 MB documents")

    def client_closes_early():
        large_document()
        for _ in range(20):
            with socket.create_connection(("127.0.0.1", client.port), timeout=CURL_TIMEOUT) as s:
                s.sendall(b"GET /cgi-bin/to88592.exe/velky.html HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
                s.recv(65536)
        index_still_served()

    def slow_reader():
        # A reader that takes nothing: once its window and the server's
        # buffers are full, Apache holds only a few buffers of the document,
        # and the reader then gets all of it.
        wanted = large_document()
        before = resident()
        with socket.socket() as s:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 * 1024)
            s.settimeout(CURL_TIMEOUT)
            s.connect(("127.0.0.1", client.port))
            s.sendall(b"GET /cgi-bin/toCP852.exe/velky.html HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n")
            until_steady(lambda: bytes_waiting(s))
            stalled = memory_growth(before)
            received = bytearray()
            while True:
                piece = s.recv(1 << 20)
                if not piece:
                    break
                received += piece
        require(stalled <= MEMORY_SLACK_KIB, f"Apache grew by {stalled} KiB while the reader took nothing")
        head, _, body = bytes(received).partition(b"\r\n\r\n")
        require(head.startswith(b"HTTP/1.1 200"), f"status line {head[:40]!r}")
        same_bytes(body, wanted, "the slow reader's document")

    def conditions_as_for_a_static_file():
        url = "/cgi-bin/to88592.exe/index.html"
        first = client.fetch(url)
        stamp = first.header("Last-Modified")
        require(stamp, "no Last-Modified on a document")
        old = "Mon, 01 Jan 2001 00:00:00 GMT"
        for header, status in ((f"If-Modified-Since: {stamp}", 304), (f"If-Modified-Since: {old}", 200),
                               (f"If-Unmodified-Since: {old}", 412), (f"If-Unmodified-Since: {stamp}", 200)):
            r = client.fetch(url, headers=[header])
            require(r.status == status, f"{header}: status {r.status}, expected {status}")
            if status == 200:
                same_bytes(r.body, first.body, header)
            else:
                require(not r.body.startswith(b"<HTML>"), f"{header}: the page was sent")
        head = client.head(url)
        require(head.status == 200 and head.header("Last-Modified") == stamp and head.body == b"",
                f"HEAD: status {head.status}, Last-Modified {head.header('Last-Modified')!r}, {len(head.body)} bytes")

    def forged_hosts():
        # Whatever names the client gives, a redirect goes to the ServerName
        # (or Apache refuses the request).
        path = "/cgi-bin/toCP852.exe/obrazky/vlajka.gif"
        wanted = f"{client.base}/obrazky/vlajka.gif"
        for request in (f"GET {path} HTTP/1.1\r\nHost: evil.example\r\n",
                        f"GET {path} HTTP/1.1\r\nHost: evil.example:{client.port}\r\n",
                        f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1@evil.example\r\n",
                        f"GET http://evil.example{path} HTTP/1.1\r\nHost: 127.0.0.1\r\n",
                        f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Forwarded-Host: evil.example\r\n",
                        f"GET {path} HTTP/1.0\r\n"):
            r = raw_request(client.port, (request + "Connection: close\r\n\r\n").encode())
            first = request.split("\r\n")[0:2]
            require(r.status == 400 or (r.status == 301 and r.header("Location") == wanted),
                    f"{first}: status {r.status}, Location {r.header('Location')!r}, expected {wanted!r}")

    def settings_by_directive_and_setenv():
        for url, status, content_type, body in (
                ("/label-off/to88592.exe/abeceda.txt", 200, "text/plain", None),
                ("/label-env/to88592.exe/abeceda.txt", 200, "text/plain; charset=ISO-8859-2", None),
                ("/dots-env/to88592.exe/.skryte/stranka.html", 404, "text/html", NOT_FOUND_BODY)):
            r = client.fetch(url)
            require(r.status == status and r.header("Content-Type") == content_type,
                    f"{url}: status {r.status}, Content-Type {r.header('Content-Type')!r}, "
                    f"expected {status} and {content_type!r}")
            if body is None:
                body = expect.page(source("abeceda.txt"), "88592", b"/abeceda.txt")
            same_bytes(r.body, body, url)

    outside, extra = b"<P>outside</P>\n", b"<P>extra</P>\n"
    settings_host = f"http://127.0.0.1:{server.settings_port}"
    error_log = os.path.join(run_dir, "error.log")

    def error_log_text():
        with open(error_log, "rb") as f:
            return f.read()

    def as_apache_answers(at, page, url):
        """The gateway's answer at url for a page as Apache answers the page
        itself: the page in ISO-8859-2, or Apache's own refusal."""
        own = at.fetch(page)
        r = at.fetch(url)
        require(r.status == own.status, f"{url}: status {r.status}, Apache's own {page}: {own.status}")
        path = page[page.index("/", len("https://")):] if page.startswith("http") else page
        same_bytes(r.body, expect.page(own.body, "88592", path.encode()) if own.status == 200 else own.body, url)

    def server_settings_by_virtual_host():
        # The settings that only the server's configuration may give, given a
        # virtual host's own values there: its dot folders and body limit,
        # and the main server's still its own. Which files are read is
        # Apache's to decide, its trees changing nothing.
        for base in (settings_host, ""):
            for page in ("/ven/stranka.html", "/extra/stranka.html"):
                as_apache_answers(client, base + page, f"{base}/cgi-bin/to88592.exe{page}")
        for url, status, body in (
                (settings_host + "/cgi-bin/to88592.exe/.skryte/stranka.html", 200, outside),
                ("/cgi-bin/to88592.exe/.skryte/stranka.html", 404, NOT_FOUND_BODY)):
            r = client.fetch(url)
            require(r.status == status, f"{url}: status {r.status}, expected {status}")
            same_bytes(r.body, body, url)
        form = "jmeno=Jana&x=" + "y" * VIRTUAL_HOST_MAX_BODY
        for base, status in ((settings_host, 413), (client.base, 200)):
            r = client.fetch(base + "/cgi-bin/to88592.exe/formular.html", data=form)
            require(r.status == status, f"a POST of {len(form)} bytes to {base}: status {r.status}, expected {status}")

    def htaccess_decides_nothing_that_is_read():
        # Apache with the shipped configuration as it stands (no Tessaline
        # directive but /cgi-bin/'s) and Debian's userdir.conf, which lets a
        # user's .htaccess turn the gateway on and SetEnv anything
        # (USER_HTACCESS). What SetEnv may carry, it carries (the label); dot
        # folders, the body's limit and the log stay the server's, and which
        # files are read Apache's own rules.
        users = Server(kind, binary, server.work, site, server.cgi_dir, env=server.env,
                       extra=apache_user_dirs(server.work, apache_modules()), run_name="run-users")
        log = os.path.join(users.run_dir, "error.log")

        def log_text():
            with open(log, "rb") as f:
                return f.read()

        try:
            scratch = os.path.join(users.run_dir, "responses")
            os.makedirs(scratch)
            at = Client(users.start(), scratch)
            base = "/~jana/"
            as_apache_answers(at, "/ven/stranka.html", f"{base}to88592.exe/ven/stranka.html")
            r = at.fetch(f"{base}to88592.exe/.skryte/stranka.html")
            require(r.status == 404, f"{base}to88592.exe/.skryte/stranka.html: status {r.status}, "
                                     "a .htaccess let a dot folder be read")
            same_bytes(r.body, NOT_FOUND_BODY, f"{base}to88592.exe/.skryte/stranka.html")
            _, cgi_body = cgi_run(base, "/formular.html")
            r = at.fetch(f"{base}to88592.exe/formular.html", data="jmeno=Jana")
            require(r.status == 200, f"a POST to {base}: status {r.status}, a .htaccess set the body's limit")
            same_bytes(r.body, cgi_body, f"a POST to {base}")
            r = at.fetch(f"{base}to88592.exe/abeceda.txt")
            require(r.status == 200 and r.header("Content-Type") == "text/plain; charset=ISO-8859-2",
                    f"{base}: status {r.status}, Content-Type {r.header('Content-Type')!r}: the label was not carried")
            r = at.fetch(f"{base}toKOI8CS.exe/.skryte/jana.html")
            line = b'tessaline: "toKOI8CS.exe" "/.skryte/jana.html": '
            require(r.status == 404 and line in log_text(),
                    f"{base}: status {r.status}, no line {line!r}: a .htaccess kept the log quiet")
            # The directives themselves may not stand in a .htaccess.
            htaccess = os.path.join(server.work, "home", "petr", "public_html", ".htaccess")
            try:
                for directive in ("TessalineDocumentRoots /", "TessalineAllowDotfiles On", "TessalineMaxBody 1",
                                  "TessalineLog Off"):
                    with open(htaccess, "w", encoding="utf-8") as f:
                        f.write(f"SetHandler tessaline\n{directive}\n")
                    r = at.fetch("/~petr/to88592.exe/index.html")
                    said = f"{directive.split()[0]} not allowed here".encode()
                    require(r.status == 500 and said in log_text(),
                            f"{directive!r} in a .htaccess: status {r.status}, {said!r} logged: {said in log_text()}")
            finally:
                with open(htaccess, "w", encoding="utf-8") as f:
                    f.write("SetHandler tessaline\n")
            r = at.fetch("/~petr/to88592.exe/index.html")
            require(r.status == 200, f"/~petr/ with SetHandler alone: status {r.status}")
        finally:
            users.stop()
        faults = [line for line in users.log_text().splitlines()
                  if any(m in line for m in SANITIZER_MARKS) or apache_module_fault(line) or b"exit signal" in line]
        require(not faults, f"the users' Apache logged faults: {faults[:5]}")

    def cgi_run(location, page, query="", settings=None):
        """The header lines and the body the CGI program sends for the GET the
        module gets at location + to88592.exe + page, from the variables Apache
        would hand it."""
        env = {"GATEWAY_INTERFACE": "CGI/1.1", "SERVER_SOFTWARE": "Apache", "SERVER_PROTOCOL": "HTTP/1.1",
               "SERVER_NAME": "127.0.0.1", "SERVER_PORT": str(client.port), "REQUEST_METHOD": "GET",
               "REQUEST_SCHEME": "http", "SCRIPT_NAME": location + "to88592.exe", "PATH_INFO": page,
               "PATH_TRANSLATED": site + page, "QUERY_STRING": query, "REMOTE_ADDR": "127.0.0.1",
               "DOCUMENT_ROOT": site, **(settings or {})}
        done = subprocess.run([env["SCRIPT_NAME"]], executable=os.path.join(server.cgi_dir, "tessaline-cgi"), env=env,
                              capture_output=True, timeout=30)
        require(done.returncode == 0 and not done.stderr,
                f"the CGI run for {location}{page}: exit {done.returncode}, {done.stderr[:300]!r}")
        head, _, body = done.stdout.partition(b"\n\n")
        headers = dict(line.decode("latin-1").split(": ", 1) for line in head.split(b"\n"))
        return headers, body

    def cache_headers_as_cgi():
        # The ETag and Last-Modified are the CGI program's; Apache answers the
        # conditions with them, as for a static file.
        page, query, unknown = "/index.html", "q=1", '"0123456789abcdef"'
        for location in ("/cache-on/", "/cache-env/"):
            url = f"{location}to88592.exe{page}?{query}"
            cgi_headers, cgi_body = cgi_run(location, page, query, {"TESSALINE_CACHE_HEADERS": "1"})
            r = client.fetch(url)
            etag = r.header("ETag")
            require(r.status == 200 and etag and etag == cgi_headers.get("ETag")
                    and r.header("Last-Modified") == cgi_headers.get("Last-Modified"),
                    f"{url}: status {r.status}, ETag {etag!r}, Last-Modified {r.header('Last-Modified')!r}; "
                    f"the CGI program's: {cgi_headers}")
            same_bytes(r.body, cgi_body, url)
            for header, status in ((f"If-None-Match: {etag}", 304), (f"If-None-Match: W/{etag}", 304),
                                   (f"If-None-Match: {unknown}, {etag}", 304), (f"If-None-Match: {unknown}", 200),
                                   (f"If-Match: {etag}", 200), (f"If-Match: {unknown}", 412)):
                got = client.fetch(url, headers=[header])
                require(got.status == status, f"{url} with {header}: status {got.status}, expected {status}")
                if status == 200:
                    same_bytes(got.body, cgi_body, f"{url} with {header}")
                elif status == 304:
                    require(got.body == b"" and got.header("ETag") == etag,
                            f"{url} with {header}: {len(got.body)} bytes, ETag {got.header('ETag')!r}")
            # Another query is another response, with a tag of its own.
            other = client.fetch(f"{location}to88592.exe{page}?q=2", headers=[f"If-None-Match: {etag}"])
            require(other.status == 200 and other.header("ETag") not in (None, etag),
                    f"?q=2 with the tag of ?q=1: status {other.status}, ETag {other.header('ETag')!r}")
            head = client.head(url)
            require(head.status == 200 and head.header("ETag") == etag and head.body == b"",
                    f"HEAD {url}: status {head.status}, ETag {head.header('ETag')!r}, {len(head.body)} bytes")
        # Off by the directive whatever SetEnv says, off where nothing turns it on, and never
        # on the pages the gateway makes itself.
        for url in ("/cache-off/to88592.exe/index.html", "/label-env/to88592.exe/index.html",
                    "/cache-on/to88592.exe/chybi.html", "/cache-on/toCP852.exe/obrazky/vlajka.gif",
                    "/cache-on/toxyz.exe/index.html", "/cache-on/whichcode.exe/index.html"):
            r = client.fetch(url)
            require(r.header("ETag") is None, f"{url}: status {r.status}, ETag {r.header('ETag')!r}")

    def site_look_as_cgi():
        # The home page address, the bar words and the bar on top, by
        # directive over SetEnv and by SetEnv alone, give the CGI program's page.
        for location, settings in (
                ("/look/", {"TESSALINE_HOME_PAGE_URL": "https://example.cz/a b<c",
                            "TESSALINE_BAR_OPTIONS": "UTF8 WHICH ALWAYS", "TESSALINE_BAR_PLACE": "top"}),
                ("/look-env/", {"TESSALINE_HOME_PAGE_URL": "https://example.cz/env?x=1&y=2",
                                "TESSALINE_BAR_OPTIONS": "UTF8 ALWAYS", "TESSALINE_BAR_PLACE": "top"})):
            _, cgi_body = cgi_run(location, "/volby.html", "", settings)
            _, plain_body = cgi_run(location, "/volby.html")
            require(cgi_body != plain_body, f"{location}: the settings change nothing in the CGI program's page")
            require(b"<BODY><HR><EM>" in cgi_body, f"{location}: no bar right after <BODY>: {cgi_body[:300]!r}")
            r = client.fetch(f"{location}to88592.exe/volby.html")
            require(r.status == 200, f"{location}: status {r.status}")
            same_bytes(r.body, cgi_body, location)

    def every_variable_at_once():
        # A POST to a location with every setting hands the gateway every
        # variable the module makes: served, as the CGI program serves it.
        url = "/every/to88592.exe/formular.html"
        server_settings = {"TESSALINE_DOCUMENT_ROOTS": os.path.join(server.work, "extra"),
                           "TESSALINE_MAX_BODY": str(GATEWAY_MAX_BODY), "TESSALINE_ALLOW_DOTFILES": "0",
                           "TESSALINE_LOG": "1"}
        _, cgi_body = cgi_run("/every/", "/formular.html", "", dict(APACHE_EVERY_SETTING, **server_settings))
        got = client.fetch(url)
        require(got.status == 200 and got.header("ETag"), f"GET {url}: status {got.status}, ETag {got.header('ETag')!r}")
        same_bytes(got.body, cgi_body, f"GET {url}")
        posted = client.fetch(url, data="jmeno=Ji%F8%ED")
        require(posted.status == 200, f"POST {url}: status {posted.status}")
        same_bytes(posted.body, cgi_body, f"POST {url}")

    def failures_in_the_error_log():
        # A refused path is a line of the error log, each request byte
        # escaped; TessalineLog Off keeps a virtual host's out of it, and
        # SetEnv TESSALINE_LOG 0 keeps nothing out.
        odd = os.path.join(site, ".zlom\nřádku")
        os.makedirs(odd)
        try:
            with open(os.path.join(odd, "a.html"), "wb") as f:
                f.write(b"<P>a</P>\n")
            for url in (settings_host + "/cgi-bin/toKOI8CS.exe/chybi-hostu.html",
                        "/quiet/toMAC.exe/.skryte/stranka.html",
                        "/cgi-bin/to88592.exe/.zlom%0A%C5%99%C3%A1dku/a.html"):
                r = client.fetch(url)
                require(r.status == 404, f"{url}: status {r.status}")
        finally:
            shutil.rmtree(odd)
        text = error_log_text()
        # (Apache writes each backslash in its error log doubled.)
        line = (b'tessaline: "to88592.exe" "/.zlom\\\\x0a\\\\xc5\\\\x99\\\\xc3\\\\xa1dku/a.html": '
                b'refused: a name beginning with "."')
        require(line in text, f"no line {line!r} in the error log:\n{text[-2000:].decode(errors='replace')}")
        require(b"\xc5\x99" not in text, "a request's bytes reached the error log unescaped")
        require(b'"toKOI8CS.exe" "/chybi-hostu.html"' not in text, "a virtual host with TessalineLog Off logged")
        require(b'"toMAC.exe" "/.skryte/stranka.html": refused' in text, "SetEnv TESSALINE_LOG 0 kept a line out")

    def directives_refuse_bad_values():
        # Each value in a configuration of its own, read by apache2 -t: in a
        # <Location>, or outside any section for the settings only the
        # server's configuration may give.
        good = ("TessalineMaxBody 0", "TessalineMaxBody 100000", "TessalineMaxBody 999999999999999999",
                "TessalineCharsetLabel off", "TessalineAllowDotfiles On", "TessalineDocumentRoots /srv/a:/srv/b",
                "TessalineCacheHeaders On", "TessalineHomePageUrl https://example.cz/",
                "TessalineBarOptions UTF8 WHICH", "TessalineLog Off", "TessalineSourceCharset ISO-8859-2",
                "TessalineIndex default.htm index.html index.htm")
        # The values the module itself reads (and what its line says they
        # take), then those Apache refuses before it.
        bytes_taken = "a number of bytes, digits alone, up to 999999999999999999"
        read_by_the_module = {
            "TessalineMaxBody abc": bytes_taken, "TessalineMaxBody -1": bytes_taken,
            "TessalineMaxBody +5": bytes_taken, "TessalineMaxBody 12k": bytes_taken,
            "TessalineMaxBody 1e3": bytes_taken, "TessalineMaxBody 1000000000000000000": bytes_taken,
            "TessalineMaxBody " + "9" * 40: bytes_taken,
            "TessalineSourceCharset gibberish": "an encoding's name (",
            "TessalineIndex index.html ../a.html": "up to 16 file names separated by spaces",
            "TessalineBarOptions UTF8 WICH": "bar option words separated by spaces (",
        }
        bad = tuple(read_by_the_module) + (
               "TessalineMaxBody \"\"", "TessalineMaxBody 1 2", "TessalineCharsetLabel maybe",
               "TessalineAllowDotfiles", "TessalineDocumentRoots", "TessalineCacheHeaders maybe",
               "TessalineHomePageUrl", "TessalineHomePageUrl a b", "TessalineLog maybe")
        server_only = ("TessalineDocumentRoots", "TessalineAllowDotfiles", "TessalineMaxBody", "TessalineLog",
                       "TessalineIndex")
        modules = apache_modules()
        config = os.path.join(run_dir, "syntax.conf")

        def check(text):
            with open(config, "w", encoding="utf-8") as f:
                f.write(f'LoadModule mpm_prefork_module "{modules}/mod_mpm_prefork.so"\n'
                        f'LoadModule tessaline_module "{installed_apache_module(server.work)}"\n'
                        f'ServerRoot "{run_dir}"\nErrorLog "{run_dir}/syntax.log"\n{text}\n')
            done = subprocess.run([binary, "-t", "-f", config], capture_output=True, timeout=30, env=server.env)
            return done.returncode == 0, done.stderr.decode(errors="replace").strip()

        for line in good + bad:
            accepted, said = check(line if line.split()[0] in server_only else f"<Location /x/>\n    {line}\n</Location>")
            if line in good:
                require(accepted, f"{line!r} refused: {said}")
                # Apache finds the files: the trees are taken, and said to change nothing.
                warned = "TessalineDocumentRoots changes nothing in Apache" in said
                require(warned == line.startswith("TessalineDocumentRoots"), f"{line!r}: {said!r}")
            else:
                require(not accepted, f"{line!r} accepted")
                if line in read_by_the_module:
                    name, value = line.split(" ", 1)
                    wanted = f'{name} cannot be "{value}": it takes {read_by_the_module[line]}'
                    require(wanted in said, f"{line!r}: {said!r}, expected {wanted!r}")
        # The server's alone: a virtual host may give them, no section may.
        for line in ("TessalineDocumentRoots /", "TessalineAllowDotfiles On", "TessalineMaxBody 1", "TessalineLog Off",
                     "TessalineIndex index.html"):
            accepted, said = check(f"<VirtualHost 127.0.0.1:8080>\n    {line}\n</VirtualHost>")
            require(accepted, f"{line!r} refused in a virtual host: {said}")
            for section in ("<Location /x/>", "<Directory /srv/x>", "<Files x.html>",
                            "<VirtualHost 127.0.0.1:8080>\n<Location /x/>"):
                closing = "".join(f"</{opening.split()[0][1:]}>\n" for opening in reversed(section.split("\n")))
                accepted, said = check(f"{section}\n    {line}\n{closing}")
                require(not accepted and f"{line.split()[0]} not allowed" in said,
                        f"{line!r} in {section!r}: {'accepted' if accepted else said}")

    def server_side_includes():
        # A static page may include a gateway URL (a subrequest the module
        # serves whole), and so may a page a gateway sends: each request,
        # the subrequest too, is served in an exchange of its own.
        page = b"<P>pred</P>\n<!--#include virtual=\"/cgi-bin/to88592.exe/abeceda.txt\" -->\n<P>po</P>\n"
        with open(os.path.join(site, "vnoreni.html"), "wb") as f:
            f.write(page)
        included = expect.page(source("abeceda.txt"), "88592", b"/abeceda.txt")
        r = client.fetch("/ssi-static/vnoreni.html")
        require(r.status == 200, f"a static page: status {r.status}")
        same_bytes(r.body, b"<P>pred</P>\n" + included + b"\n<P>po</P>\n", "a static page including a gateway")
        r = client.fetch("/ssi-bin/toCP852.exe/vnoreni.html")
        require(r.status == 200, f"a gateway's page: status {r.status}")
        same_bytes(r.body, b"<P>pred</P>\n" + included + b"\n<P>po</P>\n", "a gateway's page including a gateway")
        index_still_served()

    def methods():
        url = "/cgi-bin/to88592.exe/index.html"
        for method, status in (("PUT", 405), ("DELETE", 405), ("PATCH", 405), ("OPTIONS", 200)):
            r = raw_request(client.port, f"{method} {url} HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                         f"Content-Length: 0\r\nConnection: close\r\n\r\n".encode())
            allowed = {m.strip() for m in (r.header("Allow") or "").split(",")}
            require(r.status == status and {"GET", "HEAD", "POST"} <= allowed,
                    f"{method}: status {r.status}, Allow {r.header('Allow')!r}")

    def many_requests():
        # Each run makes tens of thousands of requests: memory held by any
        # of them would show as growth from the first run to the last.
        wrk = shutil.which("wrk")
        require(wrk, "wrk is not installed (bash scripts/setup wrk)")
        url = f"{client.base}/cgi-bin/to88592.exe/index.html"
        sizes = []
        for _ in range(3):
            done = subprocess.run([wrk, "-t2", f"-c{APACHE_WRK_CONNECTIONS}", f"-d{WRK_SECONDS}s", "--timeout",
                                   "5s", url], capture_output=True, timeout=WRK_SECONDS + 30)
            out = done.stdout.decode(errors="replace")
            require(done.returncode == 0, f"wrk: exit {done.returncode}: {out}{done.stderr.decode(errors='replace')}")
            require("Non-2xx" not in out and "Socket errors" not in out, f"wrk saw errors:\n{out}")
            count = re.search(r"(\d+) requests in", out)
            require(count and int(count[1]) > 0, f"wrk made no request:\n{out}")
            sizes.append(resident())
            size = f", Apache {sizes[-1]} KiB" if measured else ""
            print(f"        wrk, {APACHE_WRK_CONNECTIONS} connections: {count[1]} requests{size}")
        growth = sizes[2] - sizes[0]
        require(growth <= MEMORY_SLACK_KIB, f"Apache grew by {growth} KiB from the first load run "
                                            f"to the third ({sizes} KiB after each)")
        index_still_served()

    return [
        ("the 64 MB document, whole" + (" and with Apache's memory flat" if measured else ""), large_document_whole),
        ("clients that close early leave Apache serving", client_closes_early),
        ("a reader that lags holds few buffers and still gets the whole document", slow_reader),
        ("conditions and HEAD are answered as for a static file", conditions_as_for_a_static_file),
        ("forged Host headers and absolute URLs do not steer a redirect", forged_hosts),
        ("the settings by directive, and by SetEnv where no directive is given and SetEnv may carry them",
         settings_by_directive_and_setenv),
        ("trees, dot folders and the body's limit by the server's and a virtual host's directives",
         server_settings_by_virtual_host),
        ("a user's .htaccess turns the gateway on but gives it no trees, dot folders, limit or silence",
         htaccess_decides_nothing_that_is_read),
        ("the site's settings by directive and by SetEnv: declaration, forms and links",
         legacy_settings(client, site, ["/legacy-bin", "/legacy-env"])),
        ("cache headers: the CGI program's ETag, conditions answered by Apache", cache_headers_as_cgi),
        ("the home page address and bar words by directive and by SetEnv", site_look_as_cgi),
        ("every variable and every setting at once", every_variable_at_once),
        ("refused paths in the error log, escaped, unless the virtual host's TessalineLog is off",
         failures_in_the_error_log),
        ("the directives refuse values the gateway cannot take", directives_refuse_bad_values),
        ("a static page and a gateway's page include a gateway URL", server_side_includes),
        ("GET, HEAD and POST are served, other methods refused with what is allowed", methods),
        ("many requests" + (" leave Apache's memory flat" if measured else ""), many_requests),
    ]


# ---------------------------------------------- the site's own scripts

# The site's own script under /cgi-bin/, beside the gateways: it says how it
# was asked and sends back the body, so that a check sees which program
# answered and what reached it.
SITE_SCRIPT = "ohlas.cgi"
SITE_SCRIPT_TEXT = b"""#!/bin/sh
printf 'Content-Type: text/plain\\r\\n\\r\\n'
printf 'the site script: %s %s [%s]\\n' "$REQUEST_METHOD" "$SCRIPT_NAME" "$QUERY_STRING"
[ "${CONTENT_LENGTH:-0}" -gt 0 ] && head -c "$CONTENT_LENGTH"
exit 0
"""
# The kinds whose gateway answers any name of a gateway's form itself (an
# unknown code gets its "Bad code name" page; Apache hands the FastCGI
# process a name of its folder whether or not the file is there); under CGI
# and lighttpd's FastCGI the server looks for a program of that name and
# finds none.
ANY_NAME_KINDS = {"nginx-module", "nginx-fastcgi", "nginx-upstream", "apache-fastcgi"} | set(APACHE_MODULE_KINDS)
# Addresses under /cgi-bin/ that are no gateway's, near ones among them:
# the folder, a missing script, the site's script (GET with a query, POST,
# with a path after it), a name that ends like a gateway's but begins
# otherwise, a gateway's name in a subfolder, after other letters, and with
# more after ".exe".
NOT_GATEWAYS = [("/cgi-bin/", None), ("/cgi-bin/nothing", None), ("/cgi-bin/nothing", "a=1"),
                (f"/cgi-bin/{SITE_SCRIPT}?a=1&b=%C5%A1", None), (f"/cgi-bin/{SITE_SCRIPT}", "jmeno=Ji%F8%ED&x=2"),
                (f"/cgi-bin/{SITE_SCRIPT}/dal/index.html", None), ("/cgi-bin/stary.exe/index.html", None),
                ("/cgi-bin/sub/to88592.exe/index.html", None), ("/cgi-bin/xto88592.exe/index.html", None),
                ("/cgi-bin/to88592.exe.bak", None), ("/cgi-bin/to88592.exeX/index.html", None)]


def link_gateways(cgi_dir, folder):
    """A link in `folder` to each gateway name of the CGI folder, as a site
    with scripts of its own under /cgi-bin/ puts them there for lighttpd."""
    os.makedirs(folder, mode=0o755, exist_ok=True)
    for name in sorted(os.listdir(cgi_dir)):
        if re.fullmatch(r"to[^/]*\.exe", name):
            os.symlink(os.path.join(cgi_dir, name), os.path.join(folder, name))


def add_site_script(site):
    folder = os.path.join(site, "cgi-bin")
    os.makedirs(folder, mode=0o755, exist_ok=True)
    path = os.path.join(folder, SITE_SCRIPT)
    with open(path, "wb") as f:
        f.write(SITE_SCRIPT_TEXT)
    os.chmod(path, 0o755)


def config_file_of(command):
    """The configuration file a server's command line names (-f or -c)."""
    at = next(i for i, word in enumerate(command) if word in ("-f", "-c"))
    return command[at + 1]


def with_site_scripts(kind, text, site, run_dir, fcgiwrap_socket):
    """The configuration with the site's own CGI for /cgi-bin/, as a site
    has it before Tessaline: the server's CGI for lighttpd (its rules above
    Tessaline's, since the last block that matches decides) and Apache (the
    ScriptAlias after the gateways', since the first alias that matches
    decides), fcgiwrap behind a prefix location for nginx. The scripts are
    in the site's cgi-bin folder."""
    folder = os.path.join(site, "cgi-bin")
    if kind.startswith("lighttpd"):
        # As Debian's 10-cgi.conf has it: everything under /cgi-bin/ run,
        # from the folder an alias names.
        added = "# --- the site's own scripts, added by the end-to-end test ---\n"
        if '"mod_cgi"' not in text:
            added += 'server.modules += ( "mod_cgi" )\n'
        added += (f'$HTTP["url"] =~ "^/cgi-bin/" {{\n    cgi.assign = ( "" => "" )\n'
                  f'    alias.url += ( "/cgi-bin/" => "{folder}/" )\n}}\n')
        at = text.index("# --- Tessaline")
        return text[:at] + added + text[at:]
    if kind.startswith("apache"):
        added = "\n# --- the site's own scripts, added by the end-to-end test ---\n"
        if not re.search(r"\bcgid?_module\b", text):
            if APACHE_MODULE_KINDS.get(kind) == "event":
                added += f'LoadModule cgid_module "{apache_modules()}/mod_cgid.so"\nScriptSock "{run_dir}/cgid.sock"\n'
            else:
                added += f'LoadModule cgi_module "{apache_modules()}/mod_cgi.so"\n'
        return text + added + f'ScriptAlias /cgi-bin/ "{folder}/"\n'
    if fcgiwrap_socket is None:
        return text
    # Beside the gateways' location, in the server block that serves the site.
    mapping = GATEWAY_MAPPING.search(text)
    at = mapping.start() if mapping else [m.end() for m in re.finditer(r"^ *server \{\n", text, re.M)][-1]
    return text[:at] + nginx_site_scripts(fcgiwrap_socket, "$document_root") + text[at:]


def nginx_site_scripts(fcgiwrap_socket, root):
    """nginx's location for the site's own scripts under /cgi-bin/, the
    files under `root`, run by fcgiwrap."""
    return f"""
        # --- the site's own scripts, added by the end-to-end test ---
        location /cgi-bin/ {{
            fastcgi_param GATEWAY_INTERFACE CGI/1.1;
            fastcgi_param SERVER_PROTOCOL   $server_protocol;
            fastcgi_param REQUEST_METHOD    $request_method;
            fastcgi_param SCRIPT_NAME       $fastcgi_script_name;
            fastcgi_param SCRIPT_FILENAME   {root}$fastcgi_script_name;
            fastcgi_param QUERY_STRING      $query_string;
            fastcgi_param CONTENT_TYPE      $content_type;
            fastcgi_param CONTENT_LENGTH    $content_length;
            fastcgi_pass  unix:{fcgiwrap_socket};
            # Which location answered, for a check to see.
            add_header    X-Site-Scripts yes always;
        }}
"""


def start_fcgiwrap(folder):
    """fcgiwrap, as the servers' account, on a socket in `folder` (which that
    account can write); (process, socket path), or None when it is not installed."""
    binary = find_program("fcgiwrap")
    if binary is None:
        return None
    path = os.path.join(folder, "fcgiwrap.sock")
    if os.path.exists(path):
        os.unlink(path)
    user, group = server_account()
    account = {"user": user, "group": group} if os.geteuid() == 0 else {}
    with open(os.path.join(folder, "fcgiwrap.log"), "ab") as log:
        process = subprocess.Popen(["timeout", "-k", "5", str(RUN_LIMIT + 30), binary, "-s", "unix:" + path],
                                   stdin=subprocess.DEVNULL, stdout=log, stderr=log, start_new_session=True,
                                   env={"PATH": "/usr/bin:/bin"}, umask=0, **account)
    try:
        wait_until(lambda: can_connect_unix(path), START_TIMEOUT)
    except RuntimeError:
        stop_process(process)
        raise RuntimeError("fcgiwrap did not start listening") from None
    return process, path


# The line or block that maps the gateway names, in each shipped configuration.
GATEWAY_MAPPING = re.compile(r'^[ \t]*(?:(?:Script)?AliasMatch\s[^\n]*/cgi-bin/\(to\[\^/\][^\n]*'
                             r'|<LocationMatch\s[^>\n]*/cgi-bin/to\[\^/\][^>\n]*>[\s\S]*?</LocationMatch>'
                             r'|(?:location\s+~|\$HTTP\["url"\]\s+=~)\s+"?\^/cgi-bin/to\[\^/\][^{\n]*\{[^{}]*\})',
                             re.M)


def without_gateway_mapping(text):
    """The configuration with the gateway names left unmapped: the server as
    it is without Tessaline, everything else the same."""
    text, count = GATEWAY_MAPPING.subn("", text)
    if count != 1:
        raise RuntimeError(f"the configuration maps the gateway names in {count} places, expected 1")
    return text


class SiteServer(Server):
    """The server with the site's own scripts under /cgi-bin/ beside the
    gateways (nginx's through fcgiwrap, when it is installed)."""

    def __init__(self, *args, **kw):
        super().__init__(*args, **kw)
        self.fcgiwrap = None

    def configure(self, port):
        command = super().configure(port)
        socket_path = None
        if self.kind.startswith("nginx"):
            socket_path = self.start_fcgiwrap()
        config = config_file_of(command)
        with open(config, encoding="utf-8") as f:
            text = f.read()
        with open(config, "w", encoding="utf-8") as f:
            f.write(self.adapted(with_site_scripts(self.kind, text, self.docroot, self.run_dir, socket_path)))
        return command

    def adapted(self, text):
        return text

    def start_fcgiwrap(self):
        """fcgiwrap for the site's scripts; its socket, or None when it is not installed."""
        self.stop_fcgiwrap()
        started = start_fcgiwrap(self.socket_dir())
        if started is None:
            return None
        self.fcgiwrap, path = started
        return path

    def stop_fcgiwrap(self):
        if self.fcgiwrap is not None:
            stop_process(self.fcgiwrap)
            self.fcgiwrap = None

    def stop(self):
        super().stop()
        self.stop_fcgiwrap()


class UnmappedServer(SiteServer):
    """The same server, configuration and site with the gateway names left
    unmapped, in a run folder of its own: what the server itself answers."""

    def __init__(self, *args, **kw):
        super().__init__(*args, **kw)
        self.run_dir = os.path.join(self.work, "unmapped")
        os.makedirs(self.run_dir, exist_ok=True)
        self.output = os.path.join(self.run_dir, "server-output.log")
        self.tessaline_log = os.path.join(self.run_dir, "tessaline.log")
        self.logs = [self.output]

    def adapted(self, text):
        return without_gateway_mapping(text)


def site_script_checks(kind, binary, client, site, cgi_dir, env):
    """The site's own script and every other name under /cgi-bin/ are the
    server's, as they are with the gateway names left unmapped."""
    nginx_without_fcgiwrap = kind.startswith("nginx") and find_program("fcgiwrap") is None

    def skipped():
        require(os.environ.get("TESSALINE_REQUIRE_SERVERS") != "1",
                "fcgiwrap is not installed (bash scripts/setup fcgiwrap), and TESSALINE_REQUIRE_SERVERS=1")
        print("        (fcgiwrap is not installed: skipped)")

    def script_answers():
        if nginx_without_fcgiwrap:
            return skipped()
        for query, data, method in (("a=1", None, "GET"), ("krok=2", "jmeno=Ji%F8%ED+%8A&x=" + "y" * 3000, "POST")):
            r = client.fetch(f"/cgi-bin/{SITE_SCRIPT}?{query}", data)
            require(r.status == 200, f"{method} /cgi-bin/{SITE_SCRIPT}: status {r.status}")
            wanted = f"the site script: {method} /cgi-bin/{SITE_SCRIPT} [{query}]\n".encode() + (data or "").encode()
            same_bytes(r.body, wanted, f"{method} /cgi-bin/{SITE_SCRIPT}")

    def as_the_server_itself():
        if nginx_without_fcgiwrap:
            return skipped()
        unmapped = UnmappedServer(kind, binary, os.path.dirname(site), site, cgi_dir, trees=True, env=env)
        try:
            try:
                port = unmapped.start()
            except RuntimeError as error:      # no mapping to leave out, or no start
                raise CheckFailed(str(error)[:2000]) from None
            scratch = os.path.join(unmapped.run_dir, "responses")
            os.makedirs(scratch, exist_ok=True)
            plain = Client(port, scratch)
            for path, data in NOT_GATEWAYS:
                got, wanted = client.fetch(path, data), plain.fetch(path, data)
                # fcgiwrap answers a missing script and closes without reading
                # the request's body; nginx may then find the connection reset
                # before it has read the answer and say 502. That race is
                # fcgiwrap's, on either server: such a pair is asked again.
                for _ in range(3):
                    if 502 not in (got.status, wanted.status) or not kind.startswith("nginx"):
                        break
                    got, wanted = client.fetch(path, data), plain.fetch(path, data)
                what = f"{'POST' if data else 'GET'} {path}"
                require((got.status, got.header("Content-Type")) == (wanted.status, wanted.header("Content-Type")),
                        f"{what}: {got.status} {got.header('Content-Type')!r}; the server itself answers "
                        f"{wanted.status} {wanted.header('Content-Type')!r}")
                same_bytes(got.body.replace(str(client.port).encode(), b"PORT"),
                           wanted.body.replace(str(port).encode(), b"PORT"), what)
                require(b"Tessaline" not in got.body, f"{what}: the gateway answered")
        finally:
            unmapped.stop()

    def unknown_code_name():
        for path in ("/cgi-bin/toXYZ.exe/index.html", "/cgi-bin/to.exe"):
            r = client.fetch(path)
            require(r.status == 404, f"{path}: status {r.status}, expected 404")
            if kind in ANY_NAME_KINDS:
                require(b"Tessaline: Bad code name" in r.body, f"{path}: not the gateway's page: {r.body[:200]!r}")
            else:
                require(b"Bad code name" not in r.body, f"{path}: the gateway ran with no program of that name")

    return [
        (f"GET and POST /cgi-bin/{SITE_SCRIPT} reach the site's own script", script_answers),
        ("/cgi-bin/, a missing script, the site's script and names near a gateway's are answered "
         "as by the server with no gateway mapped", as_the_server_itself),
        ("an unknown code name is answered as before: the gateway's page, or no such program",
         unknown_code_name),
    ]


# ---------------------------------------------------------------- the run

INSTALL_PREFIX = "/opt/tessaline"
MODULE_FILE = "ngx_http_tessaline_module.so"


def installed_module(work):
    """Where cmake --install put the nginx module in the staging folder."""
    return os.path.join(work, "stage" + INSTALL_PREFIX, "lib", "nginx", "modules", MODULE_FILE)


def cache_value(build_dir, name):
    """A variable of the build's CMake cache, or None."""
    with open(os.path.join(build_dir, "CMakeCache.txt"), encoding="utf-8") as f:
        for line in f:
            if line.startswith(name + ":"):
                return line.split("=", 1)[1].strip()
    return None


def sanitizer_preload(build_dir):
    """The environment nginx needs to load a module built with the sanitizers:
    their run-time libraries preloaded (nginx itself is built without them).
    None for a build without the sanitizers."""
    if cache_value(build_dir, "TESSALINE_SANITIZE") not in ("ON", "TRUE", "1"):
        return None
    compiler = cache_value(build_dir, "CMAKE_CXX_COMPILER") or "c++"
    libraries = []
    for name in ("libasan.so", "libubsan.so"):
        path = subprocess.run([compiler, f"-print-file-name={name}"], capture_output=True,
                              text=True, timeout=30).stdout.strip()
        if not os.path.isabs(path):
            raise RuntimeError(f"{compiler} does not know where {name} is")
        libraries.append(path)
    # The full stack of each allocation, so that the suppressions can name
    # the library call that made it (nginx is built without frame pointers).
    leaks = f"suppressions={os.path.join(HERE, 'nginx-leaks.supp')}:fast_unwind_on_malloc=0"
    return dict(os.environ, LD_PRELOAD=":".join(libraries), LSAN_OPTIONS=leaks)


# Where install() put the command, by the CGI folder it put beside it.
INSTALLED_COMMANDS = {}


def installed_command(cgi_dir):
    return INSTALLED_COMMANDS[cgi_dir]


def install(cmake, build_dir, work):
    """cmake --install into a staging folder; returns the CGI folder there
    (and notes the command's path, for installed_command)."""
    stage = os.path.join(work, "stage")
    prefix = INSTALL_PREFIX
    env = dict(os.environ, DESTDIR=stage)
    done = subprocess.run([cmake, "--install", build_dir, "--prefix", prefix],
                          env=env, capture_output=True, timeout=120)
    if done.returncode != 0:
        raise RuntimeError("cmake --install failed:\n" + done.stdout.decode() + done.stderr.decode())
    cgi = "lib/tessaline/cgi-bin"
    with open(os.path.join(build_dir, "CMakeCache.txt"), encoding="utf-8") as f:
        for line in f:
            if line.startswith("TESSALINE_INSTALL_CGIDIR:"):
                cgi = line.split("=", 1)[1].strip()
    cgi_dir = stage + (cgi if os.path.isabs(cgi) else os.path.join(prefix, cgi))
    INSTALLED_COMMANDS[cgi_dir] = stage + os.path.join(prefix, "bin", "tessaline")
    return cgi_dir


def make_site(work, cgi_dir, kind):
    site = os.path.join(work, "site")
    shutil.copytree(SAMPLE_DIR, site)
    for top, dirs, files in os.walk(site):
        os.chmod(top, 0o755)
        for name in files:
            os.chmod(os.path.join(top, name), 0o644)
    if kind.startswith("lighttpd"):
        link_gateways(cgi_dir, os.path.join(site, "cgi-bin"))
    return site


def on_signal(signum, frame):
    raise SystemExit(f"stopped by signal {signum}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--server", choices=["lighttpd", "apache", "nginx-module"] + list(FASTCGI_KINDS)
                        + list(APACHE_MODULE_KINDS),
                        required=True)
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--cmake", default="cmake")
    parser.add_argument("--home-page-url", required=True)
    args = parser.parse_args()

    binary = find_program(*SERVER_PROGRAMS[args.server.split("-")[0]])
    if binary is None:
        message = f"{args.server} is not installed (bash scripts/setup lighttpd apache2 nginx nginx-dev curl)"
        if os.environ.get("TESSALINE_REQUIRE_SERVERS") == "1":
            print(f"FAIL: {message}, and TESSALINE_REQUIRE_SERVERS=1")
            return 1
        print(f"SKIP: {message}")
        return SKIP
    if shutil.which("curl") is None:
        print("FAIL: curl is not installed")
        return 1

    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGALRM, on_signal)
    signal.alarm(RUN_LIMIT)
    os.umask(0o022)
    letters = load_letters()
    translator = Translator(letters)
    expect = Expectation(translator, args.home_page_url)

    work = tempfile.mkdtemp(prefix=f"tessaline-e2e-{args.server}-", dir="/tmp")
    os.chmod(work, 0o755)      # the server's account must reach the CGI folder and the documents
    server = None
    failures = 0
    try:
        cgi_dir = install(args.cmake, os.path.abspath(args.build_dir), work)
        if args.server == "nginx-module" and not os.path.exists(installed_module(work)):
            raise RuntimeError("the build has no nginx module (configure it with -DTESSALINE_NGINX_MODULE=ON)")
        if args.server in APACHE_MODULE_KINDS and not os.path.exists(installed_apache_module(work)):
            raise RuntimeError("the build has no Apache module (configure it with -DTESSALINE_APACHE_MODULE=ON)")
        site = make_site(work, cgi_dir, args.server)
        add_site_script(site)
        if args.server in TLS_MODULES:
            make_trees(work, site, args.server)
        in_server = args.server == "nginx-module" or args.server in APACHE_MODULE_KINDS
        preload = sanitizer_preload(os.path.abspath(args.build_dir)) if in_server else None
        if preload is not None and args.server in APACHE_MODULE_KINDS:
            preload = apache_sanitizer_options(work, preload)
        server = SiteServer(args.server, binary, work, site, cgi_dir, trees=True, env=preload)
        port = server.start()
        print(f"{args.server} ({binary}) on 127.0.0.1:{port}, documents in {site}")
        scratch = os.path.join(work, "responses")
        os.makedirs(scratch)
        client = Client(port, scratch)
        client.tls_port = server.tls_port
        checks = build_checks(args.server, client, expect, translator, site, cgi_dir)
        checks += site_script_checks(args.server, binary, client, site, cgi_dir, preload)
        if args.server == "nginx-module":
            checks += module_checks(client, expect, translator, site, server.run_dir, preload is not None,
                                    server.named_servers, server.settings_port)
            checks += nginx_directive_checks(binary, server)
        if args.server == "nginx-upstream":
            checks += upstream_checks(client, expect, site, server)
        if args.server == "nginx-fastcgi":
            checks += status_checks(client)
        if args.server == "apache-fastcgi":
            checks += held_worker_checks(client, expect, site, server)
        checks += operations_checks(args.server, client, expect, site, server)
        if args.server in TLS_MODULES:     # the kinds test_config adds error pages to
            checks += error_document_checks(args.server, client, expect, site)
        if args.server in APACHE_MODULE_KINDS:
            checks += apache_module_checks(args.server, binary, client, expect, translator, site, server,
                                           preload is not None)
        for name, check in checks:
            try:
                check()
                print(f"  ok    {name}")
            except (CheckFailed, OSError, subprocess.SubprocessError) as failure:
                failures += 1
                print(f"  FAIL  {name}\n        {failure}")
        server.stop()
        log = server.log_text()
        marks = [line for line in log.splitlines() if any(m in line for m in SANITIZER_MARKS)]
        # Apache: a CGI's stderr, but for the gateway's own lines (TESSALINE_LOG)
        cgi_stderr = [line for line in log.splitlines()
                      if b"AH01215" in line and not any(map(GATEWAY_LOG_LINE.search, gateway_log_lines(line)))]
        # nginx: the module's alerts (a fault of its own, not of a request), and a worker that died
        cgi_stderr += [line for line in log.splitlines()
                       if (b"[alert]" in line and b"tessaline:" in line) or b"exited on signal" in line]
        # Apache: the module's own errors, and a child that died (bar the refusal
        # server_side_includes asks for).
        cgi_stderr += [line for line in log.splitlines()
                       if (apache_module_fault(line) and b"inside another gateway's response" not in line)
                       or b"exit signal" in line]
        if marks or cgi_stderr:
            failures += 1
            print("  FAIL  the program wrote to standard error (the server's log):")
            for line in (marks + cgi_stderr)[:40]:
                print("        " + line.decode(errors="replace"))
        else:
            print("  ok    the program wrote nothing to standard error but its log lines")
        if failures:
            print(f"--- {args.server} log ---\n" + log.decode(errors="replace")[-4000:])
    except RuntimeError as error:          # install or server start failed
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
    print(f"{args.server}: {'all checks passed' if not failures else f'{failures} check(s) failed'}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
