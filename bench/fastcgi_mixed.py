#!/usr/bin/env python3
"""Sends mixed requests to a FastCGI process and prints its peak resident size.

    fastcgi_mixed.py SOCKET SAMPLE_DIR PID

Requests of every kind (each gateway name and a bad one, every sample page,
BARDEF and ALWAYS pages, queries with __CHARSET__, POST forms, HEAD, Not
Found, redirects) go over one kept FastCGI connection, in a fixed order; the
process's VmHWM is read after 1,000 and after 200,000 of them. Prints
"after_1000 KiB" and "after_200000 KiB" lines. Used by bench/runs/40-servers.sh.
"""
import socket
import struct
import sys

CODES = ["ASCII", "88591", "88592", "CP1250", "KEYBCS2", "CP852", "KOI8CS", "MAC", "xyz"]
PAGES = ["/index.html", "/volby.html", "/latin2.html", "/nocode.html", "/abeceda.txt", "/formular.html",
         "/slovensky/", "/obrazky/vlajka.gif", "/chybi.html"]
QUERIES = ["", "kod=__CHARSET__&x=1", "q=%E8%9A"]


def record(kind, content):
    return struct.pack(">BBHHBB", 1, kind, 1, len(content), 0, 0) + content


def pairs(env):
    out = b""
    for name, value in env.items():
        name, value = name.encode(), value.encode()
        for length in (len(name), len(value)):
            out += bytes([length]) if length < 128 else struct.pack(">I", length | 0x80000000)
        out += name + value
    return out


def requests(sample):
    for i, code in enumerate(CODES):
        for j, page in enumerate(PAGES):
            query = QUERIES[(i + j) % len(QUERIES)]
            method = ("GET", "POST", "HEAD")[(i * len(PAGES) + j) % 3]
            body = b"jmeno=Ji%F8%ED&x=" + b"y" * (i * 37) if method == "POST" else b""
            env = {"GATEWAY_INTERFACE": "CGI/1.1", "SERVER_NAME": "localhost", "SERVER_PORT": "80",
                   "REQUEST_METHOD": method, "SCRIPT_NAME": f"/cgi-bin/to{code}.exe",
                   "SCRIPT_FILENAME": f"/cgi-bin/to{code}.exe", "PATH_INFO": page,
                   "PATH_TRANSLATED": sample + page, "DOCUMENT_ROOT": sample, "QUERY_STRING": query,
                   "CONTENT_TYPE": "application/x-www-form-urlencoded", "CONTENT_LENGTH": str(len(body))}
            params = pairs(env)
            yield (record(1, struct.pack(">HB5x", 1, 1)) + record(4, params) + record(4, b"")
                   + (record(5, body) if body else b"") + record(5, b""))


def serve(connection, message):
    connection.sendall(message)
    buffered = b""
    while True:
        while len(buffered) < 8:
            piece = connection.recv(1 << 16)
            if not piece:
                raise SystemExit("the FastCGI process closed the connection")
            buffered += piece
        _, kind, _, length, padding, _ = struct.unpack(">BBHHBB", buffered[:8])
        while len(buffered) < 8 + length + padding:
            buffered += connection.recv(1 << 16)
        buffered = buffered[8 + length + padding:]
        if kind == 3:
            return


def peak_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise SystemExit("no VmHWM")


def main():
    path, sample, pid = sys.argv[1], sys.argv[2], sys.argv[3]
    messages = list(requests(sample))
    connection = socket.socket(socket.AF_UNIX)
    connection.connect(path)
    for count in range(1, 200_001):
        serve(connection, messages[count % len(messages)])
        if count in (1000, 200_000):
            print(f"after_{count} {peak_kib(pid)}")
            sys.stdout.flush()


if __name__ == "__main__":
    main()
