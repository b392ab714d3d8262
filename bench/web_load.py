#!/usr/bin/env python3
"""wcweb under 50 requests at once: its peak memory (VmHWM) and the answer times.

  web_load.py WCWEB DB [--clients 50] [--seconds 10] [--paths /,/events] [--plain]

Starts wcweb on DB (on a free loopback port), lets CLIENTS threads each keep one request in
flight for SECONDS (the overview, a device page, the events, the configuration, in turn;
each client with its own session), and prints "label  value" lines.
"""
import argparse
import http.client
import re
import subprocess
import sys
import threading
import time


def status_kb(pid, key):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def main():
    p = argparse.ArgumentParser()
    p.add_argument("wcweb")
    p.add_argument("db")
    p.add_argument("--clients", type=int, default=50)
    p.add_argument("--seconds", type=float, default=10)
    p.add_argument("--threads", type=int, default=0, help="wcweb --threads (0: its default)")
    p.add_argument("--name", default="", help="put in front of every label")
    p.add_argument("--plain", action="store_true",
                   help="ask without Accept-Encoding: gzip, as a scraper may")
    p.add_argument("--paths", default="/,/device/10,/events,/config,/events?Event_Type=Failure",
                   help="the pages the clients ask for in turn, comma-separated")
    a = p.parse_args()
    command = [a.wcweb, "--db", a.db, "--listen", "127.0.0.1:0"]
    if a.threads:
        command += ["--threads", str(a.threads)]
    web = subprocess.Popen(command,
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    port = None
    for line in web.stdout:
        m = re.search(r"serving http://127\.0\.0\.1:(\d+)/", line)
        if m:
            port = int(m.group(1))
            break
    if port is None:
        print("wcweb did not start", file=sys.stderr)
        return 1
    threading.Thread(target=lambda: [None for _ in web.stdout], daemon=True).start()
    time.sleep(0.5)
    idle_rss = status_kb(web.pid, "VmRSS")
    paths = a.paths.split(",")
    times, errors, lock = [], [], threading.Lock()
    start = threading.Barrier(a.clients)
    end_at = [0.0]

    def client(k):
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
        cookie = None
        start.wait()
        i = k
        while time.monotonic() < end_at[0]:
            path = paths[i % len(paths)]
            i += 1
            t = time.monotonic()
            try:
                # As a browser asks: gzip accepted, the session cookie sent back.
                headers = {} if a.plain else {"Accept-Encoding": "gzip, deflate"}
                if cookie:
                    headers["Cookie"] = cookie
                conn.request("GET", path, headers=headers)
                r = conn.getresponse()
                r.read()
                c = r.getheader("Set-Cookie")
                if c:
                    cookie = c.split(";")[0]
                ok = r.status == 200
            except OSError as e:
                ok = False
                conn.close()
                conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
            with lock:
                (times if ok else errors).append(time.monotonic() - t)
        conn.close()

    end_at[0] = time.monotonic() + a.seconds + 1
    threads = [threading.Thread(target=client, args=(k,)) for k in range(a.clients)]
    for t in threads:
        t.start()
    peak_rss = 0
    while any(t.is_alive() for t in threads):
        peak_rss = max(peak_rss, status_kb(web.pid, "VmRSS"))
        time.sleep(0.05)
    hwm = status_kb(web.pid, "VmHWM")
    web.terminate()
    web.wait(30)
    times.sort()

    def pct(q):
        return times[min(len(times) - 1, int(q * len(times)))] * 1000 if times else 0

    def line(label, value):
        print("  %-44s  %s" % ((a.name + ": " if a.name else "") + label, value))

    line("clients, each one request at a time", a.clients)
    line("requests answered", "%d (%d failed)" % (len(times), len(errors)))
    line("throughput", "%.0f per second" % (len(times) / a.seconds))
    line("answer time median / 90 % / max", "%.1f / %.1f / %.1f ms" % (
        pct(0.5), pct(0.9), times[-1] * 1000 if times else 0))
    line("VmRSS idle", "%d kB" % idle_rss)
    line("VmHWM under load", "%d kB (VmRSS at most %d kB)" % (hwm, peak_rss))
    return 0 if not errors else 1


if __name__ == "__main__":
    sys.exit(main())
