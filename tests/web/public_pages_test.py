#!/usr/bin/env python3
"""The pages for people who are not operators, in a real browser (headless Chromium through
Selenium) against a real wcweb with logins, read-only, on a test database: a status page as
an anonymous visitor, a badge embedded in another site's page, the availability report with
its CSV, the map.

Run by CTest, one scenario per test:
  public_pages_test.py --wcweb PATH --schema PATH [unittest names...]
Exits 77 (skipped) when Chromium, ChromeDriver or Selenium is missing.

Every wait is bounded; every peer listens on loopback only.
"""
import argparse
import csv
import http.server
import io
import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import threading
import unittest
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import browser_test  # noqa: E402  (the browser, wcweb and database helpers)
from browser_test import SKIP, WAIT_S, new_browser, start_wcweb, stop, submit  # noqa: E402

try:
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import WebDriverWait
except ImportError:
    By = None

ARGS = None

# Two groups, one published. The hand-worked report of 2026-06-01 and 06-02 (172,800 s):
#   port 101 (router, port 22): down 23:30 to 00:30 across midnight: 3,600 s.
#   port 102 (router, ICMP): down from 06-02 23:15 and still down at the period's end: 2,700 s.
#   port 202 (printer, port 80): down since 05-31 22:00, back 06-01 01:00: 3,600 s inside.
#   port 201 (printer, port 9100), added in the period: down 12:00 to 12:10: 600 s.
SEED = """
INSERT INTO tblGroup (Group_ID, Group_Label, Group_Icon) VALUES (1, 'Office', 16), (2, 'Lab', 14);
INSERT INTO tblDevices (Device_ID, Group_ID, Device_Name, Device_Alias, Device_Icon, Device_Status)
  VALUES (1, 1, '10.0.0.1', 'router', 4, 'problems'), (2, 1, '10.0.0.2', 'printer', 2, 'ok'),
         (3, 2, 'lab-host', 'LAB-SECRET', 2, 'ok');
-- A tree of three levels: the printer behind the router, the lab host behind the printer.
INSERT INTO tblDeviceParent (Device_ID, Parent_Device_ID) VALUES (2, 1), (3, 2);
INSERT INTO tblPortMain (Port_ID, Device_ID, Port_Type, Port_Num) VALUES
  (101, 1, 'TCP', 22), (102, 1, 'ICMP', 0), (201, 2, 'TCP', 9100), (202, 2, 'TCP', 80),
  (301, 3, 'TCP', 80);
INSERT INTO tblPortStatus (Port_ID, Device_ID, Port_Mode, Port_Icon, Port_Icon_Flag, Port_Status,
                           Port_Last_Error, Port_Cur, Port_Fail_Date) VALUES
  (101, 1, 0, 5, 0, 'Connected', '', 3, NULL),
  (102, 1, -1, 7, -4, 'Failed', 'ERROR-TEXT-SECRET', 0, '2026-06-02 23:15:00'),
  (201, 2, 0, 5, 0, 'Connected', '', 8, NULL), (202, 2, 0, 5, 0, 'Connected', '', 9, NULL),
  (301, 3, 0, 5, 0, 'Connected', '', 1, NULL);
INSERT INTO tblEventLog (Event_Date, Event_Type, Group_ID, Device_ID, Port_ID, Event) VALUES
  ('2026-05-01 00:00:00', 'Information', 0, 0, 0, 'Database opened'),
  ('2026-05-31 22:00:00', 'Failure', 1, 2, 202, 'EVENT-TEXT-SECRET'),
  ('2026-06-01 01:00:00', 'Recovered', 1, 2, 202, 'x'),
  ('2026-06-01 23:30:00', 'Failure', 1, 1, 101, 'x'),
  ('2026-06-02 00:30:00', 'Recovered', 1, 1, 101, 'x'),
  ('2026-06-02 12:00:00', 'Failure', 1, 2, 201, 'x'),
  ('2026-06-02 12:10:00', 'Recovered', 1, 2, 201, 'x'),
  ('2026-06-02 23:15:00', 'Failure', 1, 1, 102, 'x');
INSERT INTO tblStatusPage (Page_Slug, Page_Title, Page_Groups, Page_Note)
  VALUES ('office', 'Office services', '1', 'Maintenance on Sunday.');
"""

REPORT = [
    # Level, Group, Device, Port, Availability (%), Downtime (min), Outages, Longest (min)
    ["group", "Office", "", "", "93.923", "175.0", "4", "60.0"],
    ["device", "Office", "router", "", "96.354", "105.0", "2", "60.0"],
    ["port", "Office", "router", "port 22", "97.916", "60.0", "1", "60.0"],
    ["port", "Office", "router", "ICMP ping", "98.437", "45.0", "1", "45.0"],
    ["device", "Office", "printer", "", "97.569", "70.0", "2", "60.0"],
    ["port", "Office", "printer", "port 80", "97.916", "60.0", "1", "60.0"],
    ["port", "Office", "printer", "port 9100", "99.652", "10.0", "1", "10.0"],
    ["group", "Lab", "", "", "100.000", "0.0", "0", "0.0"],
    ["device", "Lab", "LAB-SECRET", "", "100.000", "0.0", "0", "0.0"],
    ["port", "Lab", "LAB-SECRET", "port 80", "100.000", "0.0", "0", "0.0"],
]


class PublicPages(unittest.TestCase):
    """One wcweb with a users file, read-only, on a seeded database, and a browser."""

    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="wcweb_public_")
        self.addCleanup(shutil.rmtree, self.folder, True)
        self.db = os.path.join(self.folder, "monitor.db")
        browser_test.make_database(self.db)
        db = sqlite3.connect(self.db)
        db.executescript(SEED)
        db.commit()
        db.close()
        users = os.path.join(self.folder, "users")
        made = subprocess.run([ARGS.wcweb, "--add-user", "alice", "--users", users],
                              input=b"correct horse\n", capture_output=True, timeout=WAIT_S)
        self.assertEqual(made.returncode, 0, made.stderr)
        self.web, self.base = start_wcweb(self.db, self.folder, ["--users", users, "--read-only"])
        self.addCleanup(stop, self.web)
        self.browser = new_browser(self.folder)
        self.addCleanup(self.browser.quit)

    def login(self):
        self.browser.get(self.base + "/login")
        self.browser.find_element(By.ID, "name").send_keys("alice")
        self.browser.find_element(By.ID, "password").send_keys("correct horse")
        self.browser.find_element(By.XPATH, "//button[normalize-space()='Log in']").click()
        WebDriverWait(self.browser, WAIT_S).until(
            lambda b: b.get_cookie("wcweb_session") is not None and
            not b.current_url.startswith(self.base + "/login"))

    def test_a_status_page_as_an_anonymous_visitor(self):
        self.browser.get(self.base + "/status/office")
        self.assertEqual(self.browser.find_element(By.TAG_NAME, "h1").text, "Office services")
        self.assertEqual(self.browser.find_element(By.CSS_SELECTOR, ".page-note").text,
                         "Maintenance on Sunday.")
        self.assertEqual(self.browser.find_element(By.ID, "overall").text, "1 of 2 systems down")
        devices = {}
        for li in self.browser.find_elements(By.CSS_SELECTOR, ".status-device"):
            name = li.find_element(By.CSS_SELECTOR, ".name").text
            word = li.find_element(By.CSS_SELECTOR, ".st").text
            cells = li.find_elements(By.CSS_SELECTOR, "svg.days rect")
            devices[name] = (word, len(cells))
            # The colour is that of the day's class: the stylesheet applies on this page.
            fill = self.browser.execute_script(
                "return getComputedStyle(arguments[0]).fill", cells[-1])
            self.assertNotIn(fill, ("", "none", "rgb(0, 0, 0)"), name)
        self.assertEqual(devices, {"router": ("problems", 90), "printer": ("ok", 90)})
        incident = self.browser.find_element(By.CSS_SELECTOR, ".incidents li").text
        self.assertIn("router", incident)
        self.assertIn("since 2026-06-02 23:15:00", incident)
        source = self.browser.page_source
        for hidden in ("10.0.0.1", "10.0.0.2", "LAB-SECRET", "lab-host", "Lab", "ERROR-TEXT",
                       "EVENT-TEXT", "/device/", "Log in", "Configuration"):
            self.assertNotIn(hidden, source)
        # Everything else still asks for a login.
        for path in ("/", "/report", "/map", "/config/status-pages"):
            self.browser.get(self.base + path)
            self.assertTrue(self.browser.current_url.startswith(self.base + "/login"), path)

    def test_a_badge_embedded_in_a_page_renders_with_its_text(self):
        badge = self.base + "/badge/port/102/status?label=router%20ping"
        page = ('<!DOCTYPE html><p>Our router: <img id="b" alt="router status" src="%s"></p>'
                '<p><img id="hidden" alt="lab" src="%s"></p>'
                % (badge, self.base + "/badge/port/301/status")).encode()

        class Wiki(http.server.BaseHTTPRequestHandler):
            timeout = 5

            def do_GET(self):
                self.send_response(200)
                self.send_header("Content-Type", "text/html")
                self.end_headers()
                self.wfile.write(page)

            def log_message(self, *args):
                pass

        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Wiki)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        try:
            self.browser.get("http://localhost:%d/" % server.server_port)
            WebDriverWait(self.browser, WAIT_S).until(lambda b: b.execute_script(
                "return document.images.length == 2 && "
                "Array.from(document.images).every(i => i.complete)"))
            width = self.browser.execute_script("return document.getElementById('b').naturalWidth")
            hidden = self.browser.execute_script(
                "return document.getElementById('hidden').naturalWidth")
        finally:
            server.shutdown()
            server.server_close()
        with urllib.request.urlopen(badge, timeout=WAIT_S) as r:
            svg = r.read().decode()
            self.assertEqual(r.headers["Cache-Control"], "public, max-age=60")
        declared = int(svg.split('width="', 1)[1].split('"', 1)[0])
        self.assertEqual(width, declared)
        self.assertGreater(width, 60)
        self.assertEqual(hidden, 0, "a port of no status page has no badge")
        # What the badge says, as the browser draws it.
        self.browser.get(badge)
        texts = self.browser.execute_script(
            "return Array.from(document.querySelectorAll('text:not([aria-hidden])'))"
            ".map(t => t.textContent)")
        self.assertEqual(texts, ["router ping", "down"])

    def test_the_report_matches_the_hand_worked_table_and_its_csv_parses(self):
        self.login()
        self.browser.get(self.base + "/report?from=2026-06-01&to=2026-06-02")
        rows = self.browser.find_elements(By.CSS_SELECTOR, ".report-table tbody tr")
        shown = [[td.text for td in tr.find_elements(By.TAG_NAME, "td")] for tr in rows]
        self.assertEqual([r[0] for r in shown], [r[3] or r[2] or r[1] for r in REPORT])
        self.assertEqual(shown[0][1:], ["93.92 %", "175.0", "4", "60.0"])
        hidden_nav = self.browser.execute_script(
            "var s = Array.from(document.styleSheets[0].cssRules).filter(r => r.media && "
            "r.media.mediaText == 'print'); return s.length > 0 && "
            "s[0].cssText.indexOf('.top') >= 0")
        self.assertTrue(hidden_nav, "the navigation is left out of the printout")
        link = self.browser.find_element(By.LINK_TEXT, "Download CSV").get_attribute("href")
        cookie = self.browser.get_cookie("wcweb_session")["value"]
        request = urllib.request.Request(link, headers={"Cookie": "wcweb_session=" + cookie})
        with urllib.request.urlopen(request, timeout=WAIT_S) as r:
            self.assertTrue(r.headers["Content-Disposition"].startswith("attachment;"))
            body = r.read().decode()
        table = list(csv.reader(io.StringIO(body, newline=""), strict=True))
        self.assertEqual(table[0], ["Level", "Group", "Device", "Port", "Availability (%)",
                                    "Downtime (min)", "Outages", "Longest outage (min)"])
        self.assertEqual(table[1:], REPORT)
        # Without a login there is no report: the answer is the login page.
        with urllib.request.urlopen(urllib.request.Request(
                link, headers={"Cookie": "wcweb_session=0"}), timeout=WAIT_S) as r:
            self.assertTrue(r.geturl().startswith(self.base + "/login"), r.geturl())
            self.assertNotIn("93.923", r.read().decode())

    def test_the_map_shows_the_groups_and_devices_in_their_colours(self):
        self.login()
        self.browser.get(self.base + "/map")
        frames = [t.text for t in self.browser.find_elements(By.CSS_SELECTOR, ".cluster-label")]
        self.assertEqual(sorted(frames), ["Lab · ok", "Office · problems"])
        expected = {"1": ("n-down", "problems"), "2": ("n-up", "ok"), "3": ("n-up", "ok")}
        colours = {}
        for device, (cls, word) in expected.items():
            node = self.browser.find_element(By.CSS_SELECTOR, "a[href='/device/%s'] g.node" % device)
            self.assertIn(cls, node.get_attribute("class"))
            self.assertEqual(node.find_element(By.CSS_SELECTOR, ".word").text, word)
            colours[device] = self.browser.execute_script(
                "return getComputedStyle(arguments[0].querySelector('rect')).fill", node)
        self.assertNotEqual(colours["1"], colours["2"])
        self.assertEqual(colours["2"], colours["3"])
        # The tree's two dependency edges, each with its arrow at the device behind.
        links = self.browser.find_elements(By.CSS_SELECTOR, "g.link")
        self.assertEqual(len(links), 2)
        for link in links:
            self.assertEqual(len(link.find_elements(By.CSS_SELECTOR, "path.edge")), 1)
            self.assertEqual(len(link.find_elements(By.CSS_SELECTOR, "polygon.arrow")), 1)
        # A box leads to its device's page.
        submit(self.browser, self.browser.find_element(By.CSS_SELECTOR, "a[href='/device/2']"))
        self.assertTrue(self.browser.current_url.endswith("/device/2"))


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--wcweb", required=True)
    parser.add_argument("--schema", required=True)
    ARGS, rest = parser.parse_known_args()
    browser_test.ARGS = ARGS
    missing = [name for name in ("chromium", "chromedriver") if shutil.which(name) is None]
    if By is None:
        missing.append("python3-selenium")
    if missing:
        print("SKIPPED: not installed: %s (Debian packages chromium, chromium-driver, "
              "python3-selenium; scripts/install-deps installs them)" % ", ".join(missing))
        return SKIP
    program = unittest.main(argv=[sys.argv[0], *rest], exit=False, verbosity=2)
    return 0 if program.result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
