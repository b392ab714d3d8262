#!/usr/bin/env python3
"""The web front end in a real browser: headless Chromium driven by Selenium, against a real
wchost and a real wcweb on a test database made from the schema.

Run by CTest, one scenario per test:
  browser_test.py --wchost PATH --wcweb PATH --schema PATH --pg-schema PATH [unittest names...]
Exits 77 (skipped) when Chromium, ChromeDriver or Selenium is missing, or when the scenarios
asked for all need PostgreSQL and it is not installed.

Every wait is bounded; every peer listens on loopback only.
"""
import argparse
import ctypes
import glob
import http.server
import os
import pwd
import re
import shutil
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse

SKIP = 77
WAIT_S = 30  # bound of every wait for the host or the page

try:
    from selenium import webdriver
    from selenium.common.exceptions import (NoAlertPresentException, TimeoutException,
                                            WebDriverException)
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import Select, WebDriverWait
except ImportError:
    webdriver = None

ARGS = None


def die_with_parent():
    """Run in a child before it starts: the kernel kills it when this process ends, however
    it ends (ctest's time-out included), so that no wchost or wcweb outlives its test."""
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class Listener:
    """A TCP port on 127.0.0.1 that accepts every connection and reads it to its end."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.sock.settimeout(0.2)
        self.port = self.sock.getsockname()[1]
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while not self.stop.is_set():
            try:
                conn, _ = self.sock.accept()
            except OSError:
                continue
            conn.settimeout(1)
            try:
                while conn.recv(1024):
                    pass
            except OSError:
                pass
            conn.close()

    def close(self):
        self.stop.set()
        self.thread.join(5)
        self.sock.close()


def make_database(path):
    db = sqlite3.connect(path)
    with open(ARGS.schema) as f:
        db.executescript(f.read())
    db.execute("PRAGMA journal_mode=WAL")
    db.commit()
    db.close()


def query(db_path, sql, args=()):
    db = sqlite3.connect(db_path, timeout=10)
    try:
        return db.execute(sql, args).fetchall()
    finally:
        db.close()


class PgCluster:
    """A PostgreSQL server of the test's own: a cluster made by initdb in a new folder and
    started by pg_ctl on a Unix socket in that folder only (no TCP). PostgreSQL refuses to run
    as root, so as root it runs as the user postgres (else nobody), the folder handed to it.
    A watchdog shell stops the server and removes the folder when this process ends, however
    it ends. The superuser wctest logs in without a password."""

    @staticmethod
    def programs():
        """The newest folder of PostgreSQL's programs, or None."""
        found = [d for d in glob.glob("/usr/lib/postgresql/*/bin")
                 if all(os.access(os.path.join(d, p), os.X_OK) for p in ("initdb", "pg_ctl", "psql"))]
        return max(found, key=lambda d: int(d.split("/")[-2]), default=None)

    def __init__(self):
        self.bin = self.programs()
        self.dir = tempfile.mkdtemp(prefix="wcpg-", dir="/tmp")  # the socket path stays short
        self.user = None
        if os.geteuid() == 0:
            for name in ("postgres", "nobody"):
                try:
                    self.user = pwd.getpwnam(name)
                    break
                except KeyError:
                    pass
            os.chown(self.dir, self.user.pw_uid, self.user.pw_gid)
        self.watchdog = subprocess.Popen(
            ["/bin/sh", "-c", 'cat >/dev/null; "$0" -D "$1/data" -m immediate -s stop '
             '>/dev/null 2>&1; rm -rf "$1"', os.path.join(self.bin, "pg_ctl"), self.dir],
            stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            preexec_fn=self._as_server_user, start_new_session=True)
        self._run("initdb", "-D", self.dir + "/data", "-U", "wctest", "-A", "trust", "-E", "UTF8",
                  "--locale=C", "--no-sync")
        self._run("pg_ctl", "-D", self.dir + "/data", "-l", self.dir + "/server.log", "-w",
                  "-t", str(WAIT_S), "-o",
                  "-c listen_addresses='' -c unix_socket_directories='%s' -c fsync=off" % self.dir,
                  "start")

    def _as_server_user(self):
        if self.user is not None:
            os.setgroups([])
            os.setgid(self.user.pw_gid)
            os.setuid(self.user.pw_uid)

    def _run(self, program, *args):
        done = subprocess.run([os.path.join(self.bin, program), *args], cwd=self.dir,
                              capture_output=True, timeout=WAIT_S * 2,
                              preexec_fn=self._as_server_user)
        if done.returncode != 0:
            raise RuntimeError("%s failed: %s%s" % (program, done.stdout.decode(),
                                                    done.stderr.decode()))

    def uri(self, database):
        return "postgresql://wctest@/%s?host=%s" % (database, self.dir)

    def psql(self, database, *args):
        done = subprocess.run([os.path.join(self.bin, "psql"), "-X", "-q", "-A", "-t", "-F", "\t",
                               "-v", "ON_ERROR_STOP=1", "-d", self.uri(database), *args],
                              capture_output=True, timeout=WAIT_S)
        if done.returncode != 0:
            raise RuntimeError("psql %s: %s" % (" ".join(args), done.stderr.decode()))
        return done.stdout.decode()

    def query(self, database, sql):
        """The rows of `sql`, each a tuple; whole numbers as int, as sqlite3 gives them."""
        rows = []
        for line in self.psql(database, "-c", sql).splitlines():
            rows.append(tuple(int(v) if re.fullmatch(r"-?\d+", v) else v for v in line.split("\t")))
        return rows

    def close(self):
        try:
            self._run("pg_ctl", "-D", self.dir + "/data", "-m", "fast", "-w", "stop")
        finally:
            self.watchdog.stdin.close()  # the watchdog removes the folder
            self.watchdog.wait(WAIT_S)


def start_wcweb(db_path, folder, extra=()):
    """Starts wcweb on a free port; returns (process, base URL)."""
    out = open(os.path.join(folder, "wcweb.%d.out" % time.monotonic_ns()), "w+")
    proc = subprocess.Popen([ARGS.wcweb, "--db", db_path, "--listen", "127.0.0.1:0", *extra],
                            stdout=out, stderr=subprocess.STDOUT, preexec_fn=die_with_parent)
    proc.output = out  # closed by stop()
    end = time.monotonic() + WAIT_S
    while time.monotonic() < end:
        out.seek(0)
        m = re.search(r"serving (http://127\.0\.0\.1:\d+)/", out.read())
        if m:
            return proc, m.group(1)
        if proc.poll() is not None:
            break
        time.sleep(0.05)
    out.seek(0)
    text = out.read()
    stop(proc)
    raise RuntimeError("wcweb did not start: " + text)


def stop(proc):
    if proc and proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(WAIT_S)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
    if proc and hasattr(proc, "output"):
        proc.output.close()


def submit(browser, button):
    """Clicks a form's button and waits until the answer's page has replaced this one and
    has loaded. The old page is marked first: a page without the mark is a new one. (Asking
    the old button whether it is stale can fail in other ways while the page is being
    replaced.)"""
    browser.execute_script("window.wcOldPage = true")
    button.click()

    def replaced(b):
        try:
            return b.execute_script(
                "return !window.wcOldPage && document.readyState === 'complete'")
        except WebDriverException:  # between two pages
            return False

    WebDriverWait(browser, WAIT_S).until(replaced)


def settled(browser, read):
    """What `read(browser)` gives once it can be read: the parts of a page that refresh
    themselves are replaced now and then, and an element found just before is gone."""
    result = []

    def attempt(b):
        try:
            result.append(read(b))
            return True
        except WebDriverException:
            return False

    WebDriverWait(browser, WAIT_S).until(attempt)
    return result[-1]


def new_browser(folder):
    options = webdriver.ChromeOptions()
    options.binary_location = shutil.which("chromium")
    for flag in ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update",
                 "--disable-sync", "--window-size=1280,1000"):
        options.add_argument(flag)
    options.add_argument("--user-data-dir=" + tempfile.mkdtemp(prefix="profile.", dir=folder))
    if hasattr(os, "geteuid") and os.geteuid() == 0:
        options.add_argument("--no-sandbox")  # Chromium does not start as root without it
    driver = webdriver.Chrome(service=Service(shutil.which("chromedriver")), options=options)
    driver.set_page_load_timeout(WAIT_S)
    return driver


class FrontEnd(unittest.TestCase):
    """One wchost (monitor and mail control, monitoring on, a check about every 0.4 s) and
    one wcweb on one test database, and a browser."""

    def setUp(self):
        # Each piece is ended by a cleanup of its own, registered as soon as it runs: also
        # when setUp or the test fails, and when ending another piece fails.
        self.folder = tempfile.mkdtemp(prefix="wcweb_browser_")
        self.addCleanup(shutil.rmtree, self.folder, ignore_errors=True)
        self.db = self.create_database()
        self.socket_path = os.path.join(self.folder, "wchost.sock")
        props = os.path.join(self.folder, "monitor.props")
        with open(props, "w") as f:
            f.write("DB_Filename=%s\nMonitoring=1\nMin_Between_Checks=1\n" % self.db)
        mail_props = os.path.join(self.folder, "mail.props")
        with open(mail_props, "w") as f:
            f.write("DB_Filename=%s\n" % self.db)
        self.host_out = open(os.path.join(self.folder, "wchost.out"), "w")
        self.addCleanup(self.host_out.close)
        self.host = subprocess.Popen(
            [ARGS.wchost, "--monitor", props, "--mail", mail_props, "--socket", self.socket_path,
             "--folder", self.folder, "--tick-ms", "200"],
            stdout=self.host_out, stderr=subprocess.STDOUT, preexec_fn=die_with_parent)
        self.addCleanup(stop, self.host)
        self.wait_for(lambda: os.path.exists(self.socket_path), "wchost's control socket")
        self.web, self.base = start_wcweb(self.db, self.folder, ["--socket", self.socket_path])
        self.addCleanup(stop, self.web)
        self.browser = new_browser(self.folder)
        self.addCleanup(self.browser.quit)

    def create_database(self):
        """Makes the test's database; returns what DB_Filename and --db name it by."""
        path = os.path.join(self.folder, "monitor.db")
        make_database(path)
        return path

    def query(self, sql):
        return query(self.db, sql)

    def wait_for(self, condition, what, timeout=WAIT_S):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if condition():
                return
            time.sleep(0.1)
        self.fail("gave up waiting for " + what)

    def open(self, path):
        self.browser.get(self.base + path)

    def field(self, form, name):
        return form.find_element(By.NAME, name)

    def form_with_button(self, text):
        button = self.browser.find_element(By.XPATH, "//button[normalize-space()='%s']" % text)
        return button.find_element(By.XPATH, "./ancestor::form"), button

    def add_group(self, label):
        self.open("/config")
        form, button = self.form_with_button("Add group")
        self.field(form, "Group_Label").send_keys(label)
        submit(self.browser, button)

    def add_device(self, name, alias, tcp_ports, icmp=False):
        self.open("/config")
        form, button = self.form_with_button("Add device")
        self.field(form, "Device_Name").send_keys(name)
        self.field(form, "Device_Alias").send_keys(alias)
        icmp_box = self.field(form, "Port_Type")
        if icmp_box.is_selected() != icmp:
            icmp_box.click()
        self.field(form, "Port_Num").send_keys(tcp_ports)
        submit(self.browser, button)
        m = re.search(r"/config/device/(\d+)$", self.browser.current_url)
        self.assertIsNotNone(m, self.browser.current_url)
        return int(m.group(1))

    def test_configured_through_the_forms_and_shown_checked(self):
        listener = Listener()
        try:
            closed = free_port()
            self.add_group("Browser test")
            self.assertIn("Group Browser test added.", self.browser.page_source)
            device = self.add_device("127.0.0.1", "loopback", "%d, %d" % (listener.port, closed))
            rows = self.query("SELECT p.Port_Num, s.Device_ID FROM tblPortMain p JOIN "
                              "tblPortStatus s ON s.Port_ID = p.Port_ID ORDER BY p.Port_Num")
            self.assertEqual(sorted(r[0] for r in rows), sorted([listener.port, closed]))
            self.assertEqual({r[1] for r in rows}, {device})

            # The device page refreshes itself; the next check shows one port up, one down.
            self.open("/device/%d" % device)

            def states():
                out = {}
                for row in self.browser.find_elements(By.CSS_SELECTOR, "#live-device tbody tr"):
                    cells = row.find_elements(By.TAG_NAME, "td")
                    if len(cells) > 2:
                        out[cells[0].text] = cells[1].text.split("\n")[0]
                return out

            def checked():
                try:
                    s = states()
                except Exception:  # the part was replaced while it was read
                    return False
                return (s.get("port %d" % listener.port) == "up" and
                        s.get("port %d" % closed) == "down")

            self.wait_for(checked, "the check to show one port up and one down")
            self.open("/")
            summary = self.browser.find_element(By.ID, "summary").text
            self.assertIn("1 port down on 1 device", summary)
            self.assertIn("monitoring on", summary)
            problem = self.browser.find_element(By.CSS_SELECTOR, ".problems li").text
            self.assertIn("port %d" % closed, problem)
            self.assertIn("connection refused", problem.lower())
        finally:
            listener.close()

    def test_a_device_name_with_markup_shows_as_text(self):
        evil = "<img src=x onerror=alert(1)>"
        self.add_group("G")
        device = self.add_device("127.0.0.1", evil, "")
        for path in ("/", "/device/%d" % device, "/config"):
            self.open(path)
            self.assertEqual(self.browser.find_elements(By.CSS_SELECTOR, "main img"), [], path)
            with self.assertRaises(NoAlertPresentException):
                self.browser.switch_to.alert.text
        self.open("/")
        self.assertEqual(settled(self.browser, lambda b: b.find_element(By.CSS_SELECTOR, "a.name").text),
                         evil)

    def test_a_post_from_another_site_is_refused(self):
        # The browser has a session here; a page of another origin posts a form to us.
        self.open("/config")
        target = self.base + "/config/group"
        page = ("<!DOCTYPE html><form method=post action='%s'>"
                "<input type=hidden name=Group_Label value=evil>"
                "<input type=hidden name=csrf_token value=guess>"
                "<button id=win>Win a prize</button></form>" % target).encode()

        class Evil(http.server.BaseHTTPRequestHandler):
            timeout = 5  # a connection the browser opens ahead and never uses goes away

            def do_GET(self):
                self.send_response(200)
                self.send_header("Content-Type", "text/html")
                self.end_headers()
                self.wfile.write(page)

            def log_message(self, *args):
                pass

        # Threads: the browser opens connections ahead of need, and one that idles must not
        # hold up the page it asks for next.
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Evil)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        try:
            # "localhost" is another site than "127.0.0.1", so the session cookie stays home;
            # 127.0.0.1 on another port is the same site, the cookie goes along, and only
            # the form's token tells the forgery apart.
            for host in ("localhost", "127.0.0.1"):
                self.browser.get("http://%s:%d/" % (host, server.server_port))
                submit(self.browser, self.browser.find_element(By.ID, "win"))
                WebDriverWait(self.browser, WAIT_S).until(lambda b: b.current_url.startswith(target))
                self.assertIn("Form refused", self.browser.page_source, host)
        finally:
            server.shutdown()
            server.server_close()
        self.assertEqual(self.query("SELECT count(*) FROM tblGroup WHERE Group_Label = 'evil'"),
                         [(0,)])

    def test_a_refused_value_is_explained_beside_the_field_and_kept(self):
        self.open("/config")
        form, button = self.form_with_button("Add SMTP server")
        self.field(form, "SMTPServer_Name").send_keys("mail.example.com")
        timeout = self.field(form, "SMTPServer_Timeout")
        timeout.clear()
        timeout.send_keys("5000")
        submit(self.browser, button)
        timeout = self.browser.find_element(By.ID, "s-SMTPServer_Timeout")
        self.assertEqual(timeout.get_attribute("value"), "5000")
        self.assertEqual(timeout.get_attribute("aria-invalid"), "true")
        error = self.browser.find_element(By.ID, timeout.get_attribute("aria-describedby"))
        self.assertIn("Must be from 10000 to 60000", error.text)
        self.assertEqual(self.browser.find_element(By.ID, "s-SMTPServer_Name").get_attribute("value"),
                         "mail.example.com")
        self.assertEqual(self.query("SELECT count(*) FROM tblSMTPServers"), [(0,)])

    def test_the_template_preview_fills_the_placeholders_for_a_port(self):
        self.add_group("Servers")
        self.add_device("127.0.0.1", "web1", "80")
        self.open("/config")
        form, button = self.form_with_button("Add template")
        self.field(form, "Email_From").send_keys("monitor@example.com")
        self.field(form, "Email_Address").send_keys("ops@example.com")
        subject = self.field(form, "Email_Subject")
        subject.clear()
        subject.send_keys("<GROUP>: <DEVICE> <PORT> down")
        submit(self.browser, button)
        self.assertRegex(self.browser.current_url, r"/config/template/\d+$")
        Select(self.browser.find_element(By.ID, "Port_ID")).select_by_visible_text("web1: port 80")
        submit(self.browser, self.browser.find_element(By.XPATH, "//button[normalize-space()='Preview']"))
        self.assertEqual(self.browser.find_element(By.ID, "preview-subject").text,
                         "Servers: web1 80 down")
        submit(self.browser,
               self.browser.find_element(By.XPATH, "//button[normalize-space()='Send a test mail']"))
        self.assertIn("Test mail queued as mail", self.browser.page_source)
        self.assertEqual(self.query("SELECT Queue_Type, Mail_Subject FROM tblMailQueue"),
                         [("Test", "[Test] Servers: web1 80 down")])

    def test_notifications_hooks_their_test_message_links_and_the_hook_queue(self):
        received = []

        class Receiver(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                received.append(self.rfile.read(int(self.headers["Content-Length"])))
                answer = b"accepted by the receiver"
                self.send_response(200)
                self.send_header("Content-Length", str(len(answer)))
                self.end_headers()
                self.wfile.write(answer)

            def log_message(self, *args):
                pass

        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Receiver)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        self.addCleanup(server.shutdown)

        def write(sql):
            db = sqlite3.connect(self.db, timeout=10)
            with db:
                db.execute(sql)
            db.close()

        write("INSERT INTO tblPortEmailTemplate (Email_Template_ID, Email_Subject) "
              "VALUES (1, 'down')")

        self.open("/config/notifications")
        form, button = self.form_with_button("Add hook")
        self.field(form, "Hook_Label").send_keys("Ops receiver")
        self.field(form, "Hook_URL").send_keys("http://127.0.0.1:%d/hook" % server.server_port)
        self.field(form, "Hook_Template").send_keys('{"device": <DEVICE>}')
        self.field(form, "Hook_Secret").send_keys("sign-with-this")
        submit(self.browser, button)
        # Refused with the reason beside the field; what was typed is kept, the secret not.
        template = self.browser.find_element(By.ID, "h-Hook_Template")
        self.assertEqual(template.get_attribute("aria-invalid"), "true")
        error = self.browser.find_element(By.ID, template.get_attribute("aria-describedby"))
        self.assertIn("not valid JSON", error.text)
        self.assertEqual(self.browser.find_element(By.ID, "h-Hook_Label").get_attribute("value"),
                         "Ops receiver")
        self.assertNotIn("sign-with-this", self.browser.page_source)
        self.assertEqual(self.query("SELECT count(*) FROM tblWebhooks"), [(0,)])

        template.clear()
        template.send_keys('{"text": "<STATE>: <DEVICE>"}')
        self.browser.find_element(By.ID, "h-Hook_Secret").send_keys("sign-with-this")
        form, button = self.form_with_button("Add hook")
        submit(self.browser, button)
        self.assertIn("Ops receiver", self.browser.page_source)
        self.assertNotIn("sign-with-this", self.browser.page_source)
        self.assertEqual(self.query("SELECT Hook_Label, Hook_Secret FROM tblWebhooks"),
                         [("Ops receiver", "sign-with-this")])

        # Template 1 uses the hook.
        box = self.browser.find_element(By.NAME, "Hook_1")
        box.click()
        form = box.find_element(By.XPATH, "./ancestor::form")
        submit(self.browser, form.find_element(By.TAG_NAME, "button"))
        self.assertEqual(self.query("SELECT Email_Template_ID, Hook_ID FROM tblTemplateHooks"),
                         [(1, 1)])
        self.assertTrue(self.browser.find_element(By.NAME, "Hook_1").is_selected())

        # A test message: the receiver's answer is shown.
        self.open("/config/hook/1")
        self.assertNotIn("sign-with-this", self.browser.page_source)
        submit(self.browser, self.browser.find_element(
            By.XPATH, "//button[normalize-space()='Send a test message']"))
        status = self.browser.find_element(By.ID, "test-title").find_element(By.XPATH, "..")
        self.assertIn("answered HTTP 200", status.text)
        self.assertIn("accepted by the receiver", status.text)
        self.assertEqual(received, [b'{"text": "test: test message"}'])

        # A message given up: shown with its reason, retried, then deleted.
        write("INSERT INTO tblHookQueue (Hook_ID, Hook_Type, Hook_Group, Hook_Device, "
              "Hook_Body, Hook_Date, Hook_Attempts, Hook_Next_Try, Hook_Last_Error) VALUES "
              "(1, 'Failed', 'Lab', 'web1 port 80', '{}', '2026-01-05 09:00:00', 3, NULL, "
              "'the receiver answered HTTP 400')")
        self.open("/hooks")
        self.assertIn("given up", self.browser.page_source)
        self.assertIn("the receiver answered HTTP 400", self.browser.page_source)
        submit(self.browser, self.browser.find_element(By.XPATH, "//button[normalize-space()='Retry']"))
        self.assertEqual(self.query("SELECT Hook_Attempts, Hook_Next_Try IS NOT NULL "
                                    "FROM tblHookQueue"), [(0, 1)])
        submit(self.browser, self.browser.find_element(By.XPATH, "//button[normalize-space()='Delete']"))
        self.assertEqual(self.query("SELECT count(*) FROM tblHookQueue"), [(0,)])


class NarrowAndLong(FrontEnd):
    """The pages at a phone's width and at a desk's, with the longest labels and texts the
    database takes, and the answers to forms where the eye is."""

    LONG = "x" * 255  # a label without a place to break it

    def execute(self, sql, args=()):
        db = sqlite3.connect(self.db, timeout=10)
        with db:
            cur = db.execute(sql, args)
        db.close()
        return cur.lastrowid

    def fits(self, path):
        """The page's width against the window's, once the page has loaded."""
        self.open(path)
        return self.browser.execute_script(
            "return [document.documentElement.scrollWidth, window.innerWidth]")

    def in_view(self, element_id):
        return self.browser.execute_script(
            "var r = document.getElementById(arguments[0]).getBoundingClientRect();"
            "return r.top >= 0 && r.bottom <= window.innerHeight && r.height > 0", element_id)

    def test_every_page_fits_the_window_at_360_390_and_1280_with_long_texts(self):
        group = self.execute("INSERT INTO tblGroup (Group_Label) VALUES (?)", ("g" + self.LONG[1:],))
        device = self.execute("INSERT INTO tblDevices (Group_ID, Device_Name, Device_Alias) "
                              "VALUES (?, '127.0.0.1', ?)", (group, "d" + self.LONG[1:]))
        template = self.execute(
            "INSERT INTO tblPortEmailTemplate (Email_From, Email_Address, Email_Subject, "
            "Email_Failure, Email_Recovery) VALUES (?, ?, ?, 'f', 'r')",
            ("monitor@" + "a" * 240 + ".example", "ops@" + "b" * 240 + ".example", self.LONG))
        port = self.execute("INSERT INTO tblPortMain (Device_ID, Port_Type, Port_Num, "
                            "Port_Email_Notify, Email_Template_ID) VALUES (?, 'TCP', 1, -1, ?)",
                            (device, template))
        self.execute("INSERT INTO tblPortStatus (Port_ID, Device_ID, Port_Mode, Port_Icon, "
                     "Port_Status, Port_Last_Error) VALUES (?, ?, -1, 7, 'Failed', ?)",
                     (port, device, "e" * 1000))
        now = time.time()
        for k in range(20):
            self.execute("INSERT INTO tblPortResults (Port_ID, Port_Date, Port_RTT) VALUES "
                         "(?, ?, ?)", (port, time.strftime("%Y-%m-%d %H:%M:%S",
                                                          time.localtime(now - 600 + 30 * k)),
                                       -1 if k == 7 else 20 + k))
        self.execute("INSERT INTO tblEventLog (Group_ID, Device_ID, Port_ID, Event_Date, "
                     "Event_Type, Event) VALUES (?, ?, ?, ?, 'Failure', ?)",
                     (group, device, port, time.strftime("%Y-%m-%d %H:%M:%S"), "v" * 1000))
        self.execute("INSERT INTO tblSMTPServers (SMTPServer_Name, SMTP_Status) VALUES (?, 0)",
                     ("s" * 250,))
        self.execute("INSERT INTO tblMailQueue (Queue_Date, Queue_Type, Device_Name, Device_Port, "
                     "Mail_From, Mail_To, Mail_Subject, Mail_Body) VALUES (?, 'Failed', ?, 1, ?, "
                     "?, ?, ?)", (time.strftime("%Y-%m-%d %H:%M:%S"), self.LONG, self.LONG,
                                  self.LONG, self.LONG, "w" * 1000))
        smtp = self.query("SELECT max(SMTP_ID) FROM tblSMTPServers")[0][0]
        paths = ["/", "/events", "/device/%d" % device, "/config", "/config/device/%d" % device,
                 "/config/group/%d" % group, "/config/port/%d" % port,
                 "/config/template/%d" % template, "/config/smtp/%d" % smtp, "/control",
                 "/queue", "/hooks", "/maintenance", "/port/%d/ack" % port, "/report", "/map",
                 "/config/notifications", "/config/status-pages", "/config/import",
                 "/?q=x", "/events?q=v"]
        for width, height in ((360, 800), (390, 844), (1280, 800)):
            self.browser.set_window_size(width, height)
            for path in paths:
                page, window = self.fits(path)
                self.assertLessEqual(page, window, "%s at %d px" % (path, width))
        # The chart's labels keep a size one can read on the phone.
        self.browser.set_window_size(390, 844)
        self.open("/device/%d?hours=1" % device)
        heights = self.browser.execute_script(
            "return Array.from(document.querySelectorAll('svg.chart text'))"
            ".filter(t => t.getBoundingClientRect().height > 0)"
            ".map(t => t.getBoundingClientRect().height)")
        self.assertTrue(heights, "the chart is drawn with its labels")
        self.assertGreaterEqual(min(heights), 10, heights)

    def test_a_refused_form_starts_with_its_summary_in_view(self):
        self.browser.set_window_size(390, 844)
        self.open("/config")
        form, button = self.form_with_button("Add SMTP server")
        self.field(form, "SMTPServer_Name").send_keys("mail.example.com")
        timeout = self.field(form, "SMTPServer_Timeout")
        timeout.clear()
        timeout.send_keys("5000")
        submit(self.browser, button)
        self.assertTrue(self.in_view("page-refused"), "the summary is in the viewport")
        self.assertEqual(self.browser.switch_to.active_element.get_attribute("id"), "page-refused")
        link = self.browser.find_element(By.CSS_SELECTOR, "#page-refused a")
        self.assertEqual(link.get_attribute("hash"), "#s-SMTPServer_Timeout")
        self.assertEqual(link.text, "Time-out")
        self.assertEqual(self.browser.find_element(By.ID, "s-SMTPServer_Timeout")
                         .get_attribute("value"), "5000")
        # After a change the page opens at its message, not at the section further down.
        self.add_group("Servers")
        self.assertFalse(urllib.parse.urlsplit(self.browser.current_url).fragment)
        self.assertTrue(self.in_view("page-message"))
        self.assertIn("Group Servers added.",
                      self.browser.find_element(By.ID, "page-message").text)

    def test_the_control_page_refuses_inline_and_keeps_the_value(self):
        self.browser.set_window_size(390, 844)
        self.open("/control")
        field = self.browser.find_element(By.ID, "v-monitor-Failure_Count")
        field.clear()
        field.send_keys("61")
        submit(self.browser, field.find_element(By.XPATH, "./ancestor::form//button"))
        field = self.browser.find_element(By.ID, "v-monitor-Failure_Count")
        self.assertEqual(field.get_attribute("value"), "61")
        self.assertEqual(field.get_attribute("aria-invalid"), "true")
        error = self.browser.find_element(By.ID, field.get_attribute("aria-describedby"))
        self.assertIn("from 1 to 60", error.text)
        self.assertTrue(self.in_view("page-refused"))
        self.assertLessEqual(*self.browser.execute_script(
            "return [document.documentElement.scrollWidth, window.innerWidth]"))


class FrontEndOnPostgres(FrontEnd):
    """The same on a PostgreSQL database: wchost and wcweb on one server of the test's own."""

    def setUp(self):
        if PgCluster.programs() is None:
            raise unittest.SkipTest("needs PostgreSQL: no initdb, pg_ctl and psql under "
                                    "/usr/lib/postgresql/*/bin (Debian package postgresql)")
        self.cluster = PgCluster()
        self.addCleanup(self.cluster.close)
        super().setUp()

    def create_database(self):
        self.cluster.psql("postgres", "-c", "CREATE DATABASE monitoring")
        self.cluster.psql("monitoring", "-f", ARGS.pg_schema)
        return self.cluster.uri("monitoring")

    def query(self, sql):
        return self.cluster.query("monitoring", sql)


class Logins(unittest.TestCase):
    """wcweb with a users file: every page but the login needs one."""

    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="wcweb_login_")
        self.addCleanup(shutil.rmtree, self.folder, ignore_errors=True)
        self.db = os.path.join(self.folder, "monitor.db")
        make_database(self.db)
        users = os.path.join(self.folder, "users")
        made = subprocess.run([ARGS.wcweb, "--add-user", "alice", "--users", users],
                              input=b"correct horse\n", capture_output=True, timeout=WAIT_S)
        self.assertEqual(made.returncode, 0, made.stderr)
        self.assertEqual(os.stat(users).st_mode & 0o777, 0o600)
        self.web, self.base = start_wcweb(self.db, self.folder, ["--users", users])
        self.addCleanup(stop, self.web)
        self.browser = new_browser(self.folder)
        self.addCleanup(self.browser.quit)

    def login(self, name, password):
        self.browser.find_element(By.ID, "name").send_keys(name)
        self.browser.find_element(By.ID, "password").send_keys(password)
        submit(self.browser, self.browser.find_element(By.XPATH, "//button[normalize-space()='Log in']"))

    def test_login_is_required_and_works(self):
        for path in ("/", "/config", "/events"):
            self.browser.get(self.base + path)
            self.assertTrue(self.browser.current_url.startswith(self.base + "/login"), path)
        self.login("alice", "wrong")
        self.assertIn("Wrong name or password.", self.browser.page_source)
        # The throttle refuses the next attempt unchecked for a second after a failure, and
        # then lets it through.
        end = time.monotonic() + WAIT_S
        while True:
            self.browser.find_element(By.ID, "password").clear()
            self.browser.find_element(By.ID, "name").clear()
            self.login("alice", "correct horse")
            if "Too many failed logins" not in self.browser.page_source:
                break
            self.assertLess(time.monotonic(), end, "the throttle never let the login through")
            time.sleep(0.2)
        self.assertEqual(self.browser.current_url, self.base + "/events")
        self.assertIn("alice", self.browser.find_element(By.CSS_SELECTOR, ".logout").text)
        cookie = self.browser.get_cookie("wcweb_session")
        self.assertTrue(cookie["httpOnly"])
        self.assertEqual(cookie["sameSite"], "Strict")
        submit(self.browser, self.browser.find_element(By.XPATH, "//button[normalize-space()='Log out']"))
        self.browser.get(self.base + "/config")
        self.assertTrue(self.browser.current_url.startswith(self.base + "/login"))


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--wchost", required=True)
    parser.add_argument("--wcweb", required=True)
    parser.add_argument("--schema", required=True)
    parser.add_argument("--pg-schema", required=True)
    ARGS, rest = parser.parse_known_args()
    missing = [name for name in ("chromium", "chromedriver") if shutil.which(name) is None]
    if webdriver is None:
        missing.append("python3-selenium")
    if missing:
        print("SKIPPED: not installed: %s (Debian packages chromium, chromium-driver, "
              "python3-selenium; scripts/install-deps installs them)" % ", ".join(missing))
        return SKIP
    program = unittest.main(argv=[sys.argv[0], *rest], exit=False, verbosity=2)
    result = program.result
    if not result.wasSuccessful():
        return 1
    return SKIP if result.testsRun > 0 and len(result.skipped) == result.testsRun else 0


if __name__ == "__main__":
    sys.exit(main())
