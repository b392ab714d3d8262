#!/usr/bin/env python3
"""A port's application check in a real browser (headless Chromium through Selenium): the
port form shows the fields of the kind chosen, refuses a row the monitor would skip with its
reason, and once saved the real wchost checks an HTTP server on loopback made here; the
device page and the overview show what it found.

Run by CTest as browser_test.py is, with the same arguments and exit codes:
  port_check_browser_test.py --wchost PATH --wcweb PATH --schema PATH --pg-schema PATH NAMES
"""
import http.server
import os
import re
import socketserver
import sys
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import browser_test as bt  # noqa: E402


class Answer503(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def log_message(self, *args):
        pass

    def do_GET(self):
        body = b"down for maintenance"
        self.send_response(503)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True

    def server_bind(self):
        # No look-up of the address by name (HTTPServer's own asks the machine's resolver).
        socketserver.TCPServer.server_bind(self)
        self.server_name, self.server_port = self.server_address[:2]


class PortChecks(bt.FrontEnd):
    def visible(self, name):
        return self.browser.find_element(bt.By.NAME, name).is_displayed()

    def test_the_form_shows_the_kinds_fields_and_the_check_runs(self):
        server = Server(("127.0.0.1", 0), Answer503)
        thread = threading.Thread(target=server.serve_forever, daemon=True)
        thread.start()
        try:
            port = server.server_address[1]
            self.add_group("Checks")
            device = self.add_device("127.0.0.1", "web", str(port))
            (port_id,), = self.query("SELECT Port_ID FROM tblPortMain")
            self.open("/config/port/%d" % port_id)
            kind = bt.Select(self.browser.find_element(bt.By.NAME, "Check_Kind"))
            # Without a kind only the choice shows; each kind shows its own fields.
            self.assertFalse(self.visible("Check_Target"))
            kind.select_by_value("DNS")
            self.assertTrue(self.visible("Check_Record"))
            self.assertFalse(self.visible("Check_Keyword"))
            kind.select_by_value("HTTP")
            self.assertTrue(self.visible("Check_Keyword"))
            self.assertTrue(self.visible("Check_Cert_Days"))
            self.assertFalse(self.visible("Check_Record"))

            form, button = self.form_with_button("Save")
            target = self.field(form, "Check_Target")
            target.send_keys("ftp://localhost/")
            bt.submit(self.browser, button)
            error = self.browser.find_element(bt.By.ID, "p-Check_Target-e").text
            self.assertIn("is not an http:// or https:// URL", error)
            self.assertEqual(self.query("SELECT count(*) FROM tblPortCheck"), [(0,)])

            form, button = self.form_with_button("Save")
            target = self.field(form, "Check_Target")
            target.clear()
            target.send_keys("http://www.example.test:%d/health" % port)
            bt.submit(self.browser, button)
            self.assertEqual(self.query("SELECT Check_Kind, Check_Target FROM tblPortCheck"),
                             [("HTTP", "http://www.example.test:%d/health" % port)])

            self.open("/device/%d" % device)

            def shows_503():
                try:
                    return "status 503" in self.browser.page_source
                except Exception:  # the part was replaced while it was read
                    return False

            self.wait_for(lambda: self.query(
                "SELECT Port_Last_Error FROM tblPortStatus") == [("http status 503",)],
                "the check to fail with the status code")
            self.open("/device/%d" % device)
            self.wait_for(shows_503, "the device page to show the last status code")
            self.open("/")
            problem = self.browser.find_element(bt.By.CSS_SELECTOR, ".problems li").text
            self.assertIn("http status 503", problem)
        finally:
            server.shutdown()
            server.server_close()


def main():
    parser = bt.argparse.ArgumentParser()
    for option in ("--wchost", "--wcweb", "--schema", "--pg-schema"):
        parser.add_argument(option, required=True)
    bt.ARGS, rest = parser.parse_known_args()
    missing = [name for name in ("chromium", "chromedriver") if bt.shutil.which(name) is None]
    if bt.webdriver is None:
        missing.append("python3-selenium")
    if missing:
        print("SKIPPED: not installed: %s" % ", ".join(missing))
        return bt.SKIP
    program = unittest.main(argv=[sys.argv[0], *rest], exit=False, verbosity=2)
    return 0 if program.result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
