#!/usr/bin/env python3
"""Several FastCGI hosts behind one nginx, each host a network namespace of
its own on a bridge: mixed GET and POST load while one host is killed
(SIGKILL), another stopped (SIGTERM) and the first brought back, every
response counted.

The test makes every namespace, link and address it uses and removes them
all: a front namespace holding the bridge and nginx (with the shipped
upstream configuration, its servers the hosts' addresses), and one namespace
per host, each with Tessaline on its own core where the machine has them.
Nothing is added to the machine's own network. It needs root and `ip netns`:
it is skipped (exit 77) without them, and fails under
TESSALINE_REQUIRE_SERVERS=1.

With --bench it measures instead of checking (scripts/bench hosts): requests
a second with one, two and three hosts, a long run with three, and the same
faults under load, each figure with the machine's load average beside it."""

import argparse
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import run_e2e  # noqa: E402  (the installed program, the sample site and the expected pages)

SKIP = 77
HOSTS = 3
HOST_WORKERS = 2             # each host's workers: a SIGKILL can cut at most that many requests short
NETWORK = "198.18.0"         # the namespaces' own addresses, in the range set aside for benchmarks
PORT = 9000                  # Tessaline's port on each host
FRONT_PORT = 8080            # nginx's, on the front namespace's loopback
LOAD_CLIENTS = 16            # clients at once, half GET and half POST
PHASE_SECONDS = 2.5          # load before each fault, and after the last
START_TIMEOUT = 15
RUN_LIMIT = 240
GET_URL = "/cgi-bin/toCP852.exe/index.html?b=__CHARSET__"
POST_URL = "/cgi-bin/to88592.exe/formular.html?krok=2"
POST_BODY = "jmeno=Ji%F8%ED+%8A&x=" + "y" * 2000


def run(command, **options):
    return subprocess.run(command, capture_output=True, timeout=30, **options)


def must(command):
    done = run(command)
    if done.returncode != 0:
        raise RuntimeError(f"{' '.join(command)}: {done.stderr.decode(errors='replace').strip()}")


def load_average():
    with open("/proc/loadavg") as f:
        return f.read().split()[0]


class Hosts:
    """The namespaces, the bridge and the processes of one run; removed whole."""

    def __init__(self, work, cgi_dir, count):
        tag = f"tsl{os.getpid() % 100000}"
        self.front = f"{tag}f"
        self.names = [f"{tag}h{i + 1}" for i in range(count)]
        self.addresses = [f"{NETWORK}.{11 + i}" for i in range(count)]
        self.work, self.cgi_dir = work, cgi_dir
        self.made = []
        self.processes = {}      # host index: its Tessaline process
        self.nginx = None
        cores = os.cpu_count() or 1
        # A core of its own for each host, and the rest for nginx and the load.
        self.cores = [str(1 + i) for i in range(count)] if cores >= count + 2 else None

    def make(self):
        for name in [self.front] + self.names:
            must(["ip", "netns", "add", name])
            self.made.append(name)
            must(["ip", "-n", name, "link", "set", "lo", "up"])
        must(["ip", "-n", self.front, "link", "add", "br0", "type", "bridge"])
        must(["ip", "-n", self.front, "addr", "add", f"{NETWORK}.1/24", "dev", "br0"])
        must(["ip", "-n", self.front, "link", "set", "br0", "up"])
        for i, (name, address) in enumerate(zip(self.names, self.addresses)):
            link = f"h{i + 1}"
            must(["ip", "-n", self.front, "link", "add", link, "type", "veth", "peer", "name", "eth0", "netns", name])
            must(["ip", "-n", self.front, "link", "set", link, "master", "br0"])
            must(["ip", "-n", self.front, "link", "set", link, "up"])
            must(["ip", "-n", name, "addr", "add", f"{address}/24", "dev", "eth0"])
            must(["ip", "-n", name, "link", "set", "eth0", "up"])

    def start_host(self, i):
        """Tessaline on host i, as the servers' account; returns once its
        workers wait for connections (--ready-fd)."""
        user, group = run_e2e.server_account()
        account = ["--user", user, "--group", group] if os.geteuid() == 0 else []
        read_end, write_end = os.pipe()
        pin = ["taskset", "-c", self.cores[i]] if self.cores else []
        log = open(os.path.join(self.work, f"host{i + 1}.log"), "ab")
        command = ["ip", "netns", "exec", self.names[i], *pin, "timeout", "-k", "5", str(RUN_LIMIT + 30),
                   run_e2e.installed_command(self.cgi_dir), "--fastcgi", f"{self.addresses[i]}:{PORT}",
                   "--workers", str(HOST_WORKERS), "--health-path", "/tessaline-health",
                   "--ready-fd", str(write_end), *account]
        process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=log, stderr=log, env={},
                                   pass_fds=(write_end,), start_new_session=True)
        os.close(write_end)
        log.close()
        self.processes[i] = process
        ready = b""
        deadline = time.monotonic() + START_TIMEOUT
        while not ready.endswith(b"\n") and time.monotonic() < deadline:
            import select
            if select.select([read_end], [], [], 0.2)[0]:
                piece = os.read(read_end, 16)
                if not piece:
                    break
                ready += piece
        os.close(read_end)
        if ready != b"ready\n":
            raise RuntimeError(f"host {i + 1} did not become ready (it said {ready!r})")

    def signal_host(self, i, number):
        """The signal to every process of host i, as `kill` of the host would."""
        os.killpg(self.processes[i].pid, number)
        self.processes[i].wait(timeout=run_e2e.STOP_TIMEOUT + 30)

    def start_nginx(self, site, hosts, workers=4):
        """nginx in the front namespace with the shipped upstream
        configuration, its servers the first `hosts` hosts."""
        run_dir = os.path.join(self.work, "front")
        os.makedirs(run_dir, exist_ok=True)
        user, group = run_e2e.server_account()
        template = os.path.join(run_e2e.SOURCE_DIR, "deploy", "nginx", "fastcgi-upstream.conf")
        with open(template, encoding="utf-8") as f:
            text = f.read()
        servers = "".join(f"        server            {address}:{PORT} max_fails=1 fail_timeout=2s;\n"
                          for address in self.addresses[:hosts])
        text, replaced = re.subn(r" *server +@FASTCGI_UNIX@[^\n]*\n *server +@FASTCGI_TCP@[^\n]*\n", servers, text)
        if replaced != 1:
            raise RuntimeError(f"{template}: its two server lines are not where this test looks for them")
        text = text.replace("worker_processes 1;", f"worker_processes {workers};")
        config = os.path.join(run_dir, "nginx.conf")
        with open(config, "w", encoding="utf-8") as f:
            f.write(text.replace("@PORT@", str(FRONT_PORT)).replace("@DOCUMENT_ROOT@", site)
                    .replace("@RUN_DIR@", run_dir).replace("@USER@", user).replace("@GROUP@", group))
        if self.nginx is not None:
            self.stop_nginx()
        log = open(os.path.join(run_dir, "nginx-output.log"), "ab")
        self.nginx = subprocess.Popen(["ip", "netns", "exec", self.front, "timeout", "-k", "5",
                                       str(RUN_LIMIT + 30), "nginx", "-e", os.path.join(run_dir, "error.log"),
                                       "-p", run_dir, "-c", config, "-g", "daemon off;"],
                                      stdin=subprocess.DEVNULL, stdout=log, stderr=log, start_new_session=True)
        log.close()
        return run_dir

    def stop_nginx(self):
        if self.nginx is not None and self.nginx.poll() is None:
            os.killpg(self.nginx.pid, signal.SIGTERM)
            self.nginx.wait(timeout=30)
        self.nginx = None

    def in_front(self, command, **options):
        return subprocess.run(["ip", "netns", "exec", self.front, *command], **options)

    def remove(self):
        for process in list(self.processes.values()) + ([self.nginx] if self.nginx else []):
            if process.poll() is None:
                try:
                    os.killpg(process.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
                process.wait(timeout=30)
        for name in reversed(self.made):
            run(["ip", "netns", "del", name])
        self.made = []


# ------------------------------------------------------------ the load

def load_main(args):
    """In the front namespace: clients at once, half GET and half POST, on
    connections of their own, for the seconds given; each response as
    (seconds since the start, method, status, body right)."""
    import http.client
    with open(args.wanted_get, "rb") as f:
        wanted_get = f.read()
    with open(args.wanted_post, "rb") as f:
        wanted_post = f.read()
    start = time.monotonic()
    results = []
    ready = time.monotonic() + START_TIMEOUT
    while True:                       # nginx answers before the load starts
        try:
            connection = http.client.HTTPConnection("127.0.0.1", args.port, timeout=5)
            connection.request("GET", GET_URL)
            if connection.getresponse().read() == wanted_get:
                break
        except OSError:
            pass
        if time.monotonic() > ready:
            print(json.dumps({"error": "nginx does not answer"}))
            return 1
        time.sleep(0.1)
    print("started", flush=True)
    start = time.monotonic()

    def client(post):
        while time.monotonic() - start < args.load_seconds:
            at = time.monotonic() - start
            connection = http.client.HTTPConnection("127.0.0.1", args.port, timeout=30)
            try:
                if post:
                    connection.request("POST", POST_URL, body=POST_BODY,
                                       headers={"Content-Type": "application/x-www-form-urlencoded"})
                else:
                    connection.request("GET", GET_URL)
                r = connection.getresponse()
                body = r.read()
                results.append((at, "POST" if post else "GET", r.status, body == (wanted_post if post else wanted_get)))
            except (OSError, http.client.HTTPException) as failure:
                results.append((at, "POST" if post else "GET", str(failure), False))
            finally:
                connection.close()

    threads = [threading.Thread(target=client, args=(i % 2 == 1,)) for i in range(args.clients)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    with open(args.out, "w") as f:
        json.dump(results, f)
    return 0


def with_faults(hosts, work, site_wanted, seconds_before):
    """The load while host 1 is killed, host 2 stopped and host 1 brought
    back: the responses, and when each fault came (seconds into the load)."""
    out = os.path.join(work, "responses.json")
    total = 4 * seconds_before
    process = subprocess.Popen(["ip", "netns", "exec", hosts.front, sys.executable, os.path.abspath(__file__),
                                "--load", "--port", str(FRONT_PORT), "--load-seconds", str(total),
                                "--clients", str(LOAD_CLIENTS), "--out", out,
                                "--wanted-get", site_wanted[0], "--wanted-post", site_wanted[1]],
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    line = process.stdout.readline()
    if line.strip() != b"started":
        raise RuntimeError(f"the load did not start: {line + process.stdout.read()!r}")
    start = time.monotonic()
    faults = []

    def at(moment):
        time.sleep(max(0.0, start + moment - time.monotonic()))
        return round(time.monotonic() - start, 2)

    faults.append(("SIGKILL to host 1", at(seconds_before)))
    hosts.signal_host(0, signal.SIGKILL)
    faults.append(("SIGTERM to host 2", at(2 * seconds_before)))
    hosts.signal_host(1, signal.SIGTERM)
    faults.append(("host 1 started again", at(3 * seconds_before)))
    hosts.start_host(0)
    rest = process.stdout.read()
    if process.wait(timeout=total + 60) != 0:
        raise RuntimeError(f"the load failed: {rest!r}")
    with open(out) as f:
        return [tuple(r) for r in json.load(f)], faults


def phases(results, faults):
    """The responses between one fault and the next: (phase, GETs, POSTs, lost)."""
    edges = [0.0] + [moment for _, moment in faults] + [float("inf")]
    names = ["three hosts"] + [name for name, _ in faults]
    table = []
    for name, low, high in zip(names, edges, edges[1:]):
        inside = [r for r in results if low <= r[0] < high]
        table.append((name, sum(1 for r in inside if r[1] == "GET"), sum(1 for r in inside if r[1] == "POST"),
                      [r for r in inside if r[2:] != (200, True)]))
    return table


def served_by(run_dir):
    """The upstream address of each request nginx logged, in order."""
    with open(os.path.join(run_dir, "access.log"), encoding="latin-1") as f:
        return [line.rsplit(" ", 1)[1] for line in f.read().splitlines() if "/cgi-bin/" in line]


# ------------------------------------------------------------ the test

def prerequisites():
    """Why the test cannot run here, or None."""
    if os.geteuid() != 0:
        return "it needs root, to make network namespaces"
    for program in ("ip", "nginx", "taskset", "timeout"):
        if shutil.which(program) is None:
            return f"{program} is not installed (bash scripts/setup iproute2 nginx util-linux)"
    probe = f"tsl{os.getpid() % 100000}p"
    done = run(["ip", "netns", "add", probe])
    if done.returncode != 0:
        return f"ip netns add fails here: {done.stderr.decode(errors='replace').strip()}"
    run(["ip", "netns", "del", probe])
    return None


def expected_pages(work, site):
    letters = run_e2e.load_letters()
    expect = run_e2e.Expectation(run_e2e.Translator(letters), args_home_page_url)
    with open(os.path.join(site, "index.html"), "rb") as f:
        get = expect.page(f.read(), "CP852", b"/index.html", b"b=__CHARSET__")
    with open(os.path.join(site, "formular.html"), "rb") as f:
        post = expect.page(f.read(), "88592", b"/formular.html", b"krok=2")
    paths = (os.path.join(work, "wanted-get"), os.path.join(work, "wanted-post"))
    for path, body in zip(paths, (get, post)):
        with open(path, "wb") as f:
            f.write(body)
    return paths


def print_table(table):
    print(f"        {'phase':<24}{'GET':>7}{'POST':>7}{'lost':>6}")
    for name, gets, posts, lost in table:
        print(f"        {name:<24}{gets:>7}{posts:>7}{len(lost):>6}")


def check(hosts, work, site):
    failures = 0
    wanted = expected_pages(work, site)
    for i in range(HOSTS):
        hosts.start_host(i)
    run_dir = hosts.start_nginx(site, HOSTS)
    results, faults = with_faults(hosts, work, wanted, PHASE_SECONDS)
    table = phases(results, faults)
    print_table(table)

    def verdict(name, ok, detail):
        nonlocal failures
        print(f"  {'ok  ' if ok else 'FAIL'}  {name}")
        if not ok:
            failures += 1
            print(f"        {detail}")

    every = [r for r in results if r[2:] != (200, True)]
    killed = table[1][3]
    verdict("every response counted, GETs and POSTs in every phase",
            all(gets > LOAD_CLIENTS and posts > LOAD_CLIENTS for _, gets, posts, _ in table),
            f"too few requests in a phase: {[(n, g, p) for n, g, p, _ in table]}")
    verdict(f"SIGKILL to a host loses at most the {HOST_WORKERS} requests its workers had begun",
            len(killed) <= HOST_WORKERS, f"{len(killed)} lost: {killed[:5]}")
    verdict("SIGTERM to a host, and everything else, loses no request", len(every) == len(killed),
            f"{len(every) - len(killed)} lost outside the SIGKILL's phase: {[r for r in every if r not in killed][:5]}")
    after = served_by(run_dir)[-200:]
    back = f"{hosts.addresses[0]}:{PORT}"
    verdict("the host started again serves requests once more", back in after,
            f"no request went to {back} in the last {len(after)}: {sorted(set(after))}")
    return failures


# ------------------------------------------------------------ the figures

def wrk_rate(hosts, seconds, path, connections=96):
    url = f"http://127.0.0.1:{FRONT_PORT}{path}"
    done = hosts.in_front(["wrk", "-t4", f"-c{connections}", f"-d{seconds}s", url], capture_output=True,
                          timeout=seconds + 60)
    out = done.stdout.decode(errors="replace")
    rate = re.search(r"Requests/sec:\s*([0-9.]+)", out)
    if done.returncode != 0 or rate is None or "Non-2xx" in out or "Socket errors" in out:
        raise RuntimeError(f"wrk: {out}{done.stderr.decode(errors='replace')}")
    return float(rate[1])


def bench(hosts, work, site, seconds, long_seconds, document):
    wanted = expected_pages(work, site)
    path, static = GET_URL, "/index.html"
    if document:
        shutil.copy(document, os.path.join(site, "bench.html"))
        os.chmod(os.path.join(site, "bench.html"), 0o644)
        path, static = "/cgi-bin/to88592.exe/bench.html", "/bench.html"
    for i in range(HOSTS):
        hosts.start_host(i)
    print(f"wrk, 96 connections, {path}, best of three {seconds} s runs taken in turns; "
          f"nginx with {BENCH_NGINX_WORKERS} workers")
    print(f"{'hosts':<30}{'requests a second':>20}{'x one host':>12}{'load average':>14}")
    # One, two and three hosts take their turns round by round, so that the
    # machine's other work weighs on each alike.
    rates, loads = {}, {}
    for _ in range(3):
        for count in range(1, HOSTS + 1):
            hosts.start_nginx(site, count, BENCH_NGINX_WORKERS)
            time.sleep(1)
            rate = wrk_rate(hosts, seconds, path)
            if rate > rates.get(count, 0):
                rates[count], loads[count] = rate, load_average()
    for count in range(1, HOSTS + 1):
        print(f"{count:<30}{rates[count]:>20,.0f}{rates[count] / rates[1]:>12.2f}{loads[count]:>14}")
    # The front's own limit: the same nginx sending the file itself.
    best = max(wrk_rate(hosts, seconds, static) for _ in range(3))
    print(f"{'the front alone (static file)':<30}{best:>20,.0f}{'':>12}{load_average():>14}")
    print(f"\nthree hosts for {long_seconds} s, in {long_seconds // 10} rounds of 10 s (kept connections on):")
    hosts.start_nginx(site, HOSTS, BENCH_NGINX_WORKERS)
    time.sleep(1)
    for round_number in range(long_seconds // 10):
        print(f"  round {round_number + 1}: {wrk_rate(hosts, 10, path):>10,.0f} requests a second, "
              f"load average {load_average()}")
    print("\nfaults under load (16 clients, half GET and half POST, 5 s between faults):")
    results, faults = with_faults(hosts, work, wanted, 5)
    print_table(phases(results, faults))
    print(f"  load average {load_average()}")
    return 0


BENCH_NGINX_WORKERS = 6      # the front of the figures, as on a site with a few cores for nginx
args_home_page_url = "https://tessaline.cz/"


def main():
    global args_home_page_url
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir")
    parser.add_argument("--cmake", default="cmake")
    parser.add_argument("--home-page-url", default=args_home_page_url)
    parser.add_argument("--bench", action="store_true")
    parser.add_argument("--seconds", type=int, default=10)
    parser.add_argument("--long-seconds", type=int, default=60)
    parser.add_argument("--document", help="the page the figures ask for (the sample's index.html without)")
    parser.add_argument("--load", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--load-seconds", type=float, help=argparse.SUPPRESS)
    parser.add_argument("--port", type=int, help=argparse.SUPPRESS)
    parser.add_argument("--clients", type=int, help=argparse.SUPPRESS)
    parser.add_argument("--out", help=argparse.SUPPRESS)
    parser.add_argument("--wanted-get", help=argparse.SUPPRESS)
    parser.add_argument("--wanted-post", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.load:
        return load_main(args)
    args_home_page_url = args.home_page_url

    missing = prerequisites()
    if missing:
        if os.environ.get("TESSALINE_REQUIRE_SERVERS") == "1":
            print(f"FAIL: {missing}, and TESSALINE_REQUIRE_SERVERS=1")
            return 1
        print(f"SKIP: {missing}")
        return SKIP
    signal.signal(signal.SIGTERM, run_e2e.on_signal)
    signal.signal(signal.SIGALRM, run_e2e.on_signal)
    if not args.bench:
        signal.alarm(RUN_LIMIT)
    work = tempfile.mkdtemp(prefix="tessaline-multihost-", dir="/tmp")
    os.chmod(work, 0o755)
    hosts = None
    failures = 0
    try:
        cgi_dir = run_e2e.install(args.cmake, os.path.abspath(args.build_dir), work)
        site = run_e2e.make_site(work, cgi_dir, "nginx-upstream")
        hosts = Hosts(work, cgi_dir, HOSTS)
        hosts.make()
        print(f"{HOSTS} hosts at {', '.join(hosts.addresses)} behind nginx in namespace {hosts.front}"
              f"{', each on a core of its own' if hosts.cores else ''}")
        if args.bench:
            return bench(hosts, work, site, args.seconds, args.long_seconds, args.document)
        failures = check(hosts, work, site)
    except Exception as error:  # a namespace, a host or nginx that cannot be had
        failures += 1
        print(f"FAIL: {error}")
        for log in sorted(os.listdir(work)) if os.path.isdir(work) else []:
            if log.endswith(".log"):
                with open(os.path.join(work, log), "rb") as f:
                    print(f"--- {log} ---\n" + f.read().decode(errors="replace")[-2000:])
    finally:
        signal.alarm(0)
        if hosts is not None:
            hosts.remove()
        shutil.rmtree(work, ignore_errors=True)
    print(f"multihost: {'all checks passed' if not failures else f'{failures} check(s) failed'}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
