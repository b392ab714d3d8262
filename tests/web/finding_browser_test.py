#!/usr/bin/env python3
"""Finding things, the colour schemes and pausing a port, in a real browser (headless
Chromium through Selenium) against a real wchost and wcweb (the fixture of browser_test.py):
the search boxes filter as the reader types and, without script, as a form; every state
word keeps WCAG AA contrast in the light and the dark scheme, computed from the real
stylesheet; a port paused through the device page is left alone by the real checks until it
is resumed.

Run by CTest as browser_test.py is, with the same arguments and exit codes:
  finding_browser_test.py --wchost PATH --wcweb PATH --schema PATH --pg-schema PATH NAMES
"""
import os
import sqlite3
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import browser_test as bt  # noqa: E402

# The state words of the pages (web/pages/states.cc and the overview's own), by class.
STATE_CLASSES = ["st-up", "st-recovered", "st-down", "st-grey", "st-unreachable", "st-maint",
                 "st-unchecked", "st-warn", "st-degraded"]

# Computes, in the page, the contrast of each state word's text against the background it
# is drawn on (its own, else the nearest one behind it), as WCAG 2 defines it, for a word
# placed in a group of the overview and one placed in a table.
CONTRAST_JS = """
function rgba(text) {
  var m = text.match(/rgba?\\(([^)]+)\\)/);
  var v = m[1].split(',').map(parseFloat);
  return {r: v[0], g: v[1], b: v[2], a: v.length > 3 ? v[3] : 1};
}
function over(top, bottom) {
  var a = top.a;
  return {r: top.r * a + bottom.r * (1 - a), g: top.g * a + bottom.g * (1 - a),
          b: top.b * a + bottom.b * (1 - a), a: 1};
}
function background(el) {
  var layers = [];
  for (var e = el; e; e = e.parentElement) {
    var c = rgba(getComputedStyle(e).backgroundColor);
    if (c.a > 0) layers.push(c);
    if (c.a >= 1) break;
  }
  var out = {r: 255, g: 255, b: 255, a: 1};  // the canvas behind a page without a colour
  if (layers.length && layers[layers.length - 1].a >= 1) out = layers.pop();
  while (layers.length) out = over(layers.pop(), out);
  return out;
}
function luminance(c) {
  function ch(v) { v /= 255; return v <= 0.03928 ? v / 12.92 : Math.pow((v + 0.055) / 1.055, 2.4); }
  return 0.2126 * ch(c.r) + 0.7152 * ch(c.g) + 0.0722 * ch(c.b);
}
var out = [];
var places = [document.querySelector('.group'), document.querySelector('main')];
arguments[0].forEach(function (cls) {
  places.forEach(function (place, i) {
    var span = document.createElement('span');
    span.className = 'st ' + cls;
    span.textContent = 'word';
    place.appendChild(span);
    var bg = background(span);
    var fg = over(rgba(getComputedStyle(span).color), bg);
    var l1 = luminance(fg), l2 = luminance(bg);
    out.push([cls, i ? 'page' : 'group', (Math.max(l1, l2) + 0.05) / (Math.min(l1, l2) + 0.05),
              getComputedStyle(span).color, 'rgb(' + [bg.r, bg.g, bg.b].join(', ') + ')']);
    span.remove();
  });
});
return out;
"""


class Finding(bt.FrontEnd):
    def write(self, sql, args=()):
        db = sqlite3.connect(self.db, timeout=10)
        with db:
            db.executescript(sql) if not args else db.execute(sql, args)
        db.close()

    def seed_names(self):
        # Devices without ports: nothing to check, the names stay as written.
        self.write("""
            INSERT INTO tblGroup (Group_ID, Group_Label, Group_Icon) VALUES
              (1, 'Core network', 14), (2, 'Branch office', 14);
            INSERT INTO tblDevices (Device_ID, Group_ID, Device_Name, Device_Alias, Device_Icon)
              VALUES (1, 1, '10.0.0.1', 'Gateway', 2), (2, 1, 'core-sw1', '', 2),
                     (3, 2, 'branch-rtr.example.com', 'Branch router', 2),
                     (4, 2, 'printer-2f', '', 2);""")

    def shown_devices(self):
        return sorted(e.text for e in self.browser.find_elements(bt.By.CSS_SELECTOR, "a.name")
                      if e.is_displayed())

    def test_the_search_filters_as_typed_and_as_a_form_without_script(self):
        self.seed_names()
        # At a phone's width the box and its button fit the window.
        self.browser.set_window_size(390, 844)
        self.open("/")
        box = self.browser.find_element(bt.By.ID, "q")
        width = self.browser.execute_script("return document.documentElement.clientWidth")
        for element in (box, self.browser.find_element(
                bt.By.XPATH, "//form[@role='search']//button")):
            self.assertLessEqual(element.rect["x"] + element.rect["width"], width)
        everything = ["Branch router", "Gateway", "core-sw1", "printer-2f"]
        self.assertEqual(bt.settled(self.browser, lambda b: self.shown_devices()), everything)
        for typed, shown in (("gate", ["Gateway"]),          # alias
                             ("10.0.0", ["Gateway"]),        # address
                             ("EXAMPLE.com", ["Branch router"]),  # host name, any case
                             ("branch off", ["Branch router", "printer-2f"]),  # group label
                             ("nothing like it", [])):
            box.clear()
            box.send_keys(typed)
            self.assertEqual(bt.settled(self.browser, lambda b: self.shown_devices()), shown, typed)
        self.assertTrue(self.browser.find_element(bt.By.CSS_SELECTOR, "[data-find-none]").is_displayed())
        self.assertIn("q=nothing", self.browser.current_url, "the address keeps the search")
        # The overview's refresh replaces its groups; the search stays applied.
        box.clear()
        box.send_keys("core-sw")
        self.browser.execute_script("window.wcRefreshes = 0; document.addEventListener("
                                    "'wc:refreshed', function () { window.wcRefreshes++; });")
        bt.WebDriverWait(self.browser, bt.WAIT_S).until(
            lambda b: b.execute_script("return window.wcRefreshes") > 0)
        self.assertEqual(bt.settled(self.browser, lambda b: self.shown_devices()), ["core-sw1"])

        self.open("/config")
        box = self.browser.find_element(bt.By.ID, "q")
        box.send_keys("printer")

        shown = [r.text for r in self.browser.find_elements(bt.By.CSS_SELECTOR, "tr[data-find-item]")
                 if r.is_displayed()]
        self.assertEqual(len(shown), 1, shown)
        self.assertIn("printer-2f", shown[0])

        # Without script: the same search as a form, filtered by the server.
        self.browser.execute_cdp_cmd("Emulation.setScriptExecutionDisabled", {"value": True})
        for path, submit_text in (("/", "Find"), ("/config", "Find")):
            self.open(path)
            box = self.browser.find_element(bt.By.ID, "q")
            box.send_keys("branch")
            bt.submit(self.browser, self.browser.find_element(
                bt.By.XPATH, "//form[@role='search']//button[normalize-space()='%s']" % submit_text))
            self.assertIn("q=branch", self.browser.current_url)
            self.assertEqual(self.browser.find_element(bt.By.ID, "q").get_attribute("value"), "branch")
            source = self.browser.page_source
            self.assertIn("Branch router", source, path)
            self.assertIn("printer-2f", source, path + ": its group's label holds the text")
            self.assertNotIn("core-sw1", source, path)
            self.assertNotIn("Gateway", source, path)

    def test_the_events_first_page_follows_the_log_one_request_at_a_time(self):
        self.open("/events")
        # Counts the page's requests: how many at once, and how many in all.
        self.browser.execute_script("""
            window.wcOldPage = true;
            window.wcInFlight = 0; window.wcMaxInFlight = 0; window.wcFetches = 0;
            var real = window.fetch;
            window.fetch = function () {
              window.wcFetches++;
              window.wcMaxInFlight = Math.max(window.wcMaxInFlight, ++window.wcInFlight);
              return real.apply(this, arguments).finally(function () { window.wcInFlight--; });
            };""")
        self.write("INSERT INTO tblEventLog (Event_Date, Event_Type, Event) VALUES "
                   "(datetime('now', 'localtime'), 'Message', 'written while the page was open')")

        def shown(b):
            return "written while the page was open" in b.find_element(bt.By.ID, "live-events").text

        bt.WebDriverWait(self.browser, bt.WAIT_S).until(lambda b: bt.settled(b, shown))
        bt.WebDriverWait(self.browser, bt.WAIT_S).until(
            lambda b: b.execute_script("return window.wcFetches") >= 2)
        self.assertTrue(self.browser.execute_script("return window.wcOldPage === true"),
                        "the rows came without a reload")
        self.assertEqual(self.browser.execute_script("return window.wcMaxInFlight"), 1)
        # A page further back stays as it was read.
        self.open("/events?before=1")
        self.assertIsNone(self.browser.find_element(bt.By.ID, "main").get_attribute("data-refresh"))

    def test_every_state_word_keeps_aa_contrast_in_both_schemes(self):
        self.seed_names()
        self.open("/")
        backgrounds = {}
        for scheme in ("light", "dark"):
            self.browser.execute_cdp_cmd("Emulation.setEmulatedMedia", {
                "features": [{"name": "prefers-color-scheme", "value": scheme}]})
            self.assertTrue(self.browser.execute_script(
                "return matchMedia('(prefers-color-scheme: %s)').matches" % scheme))
            backgrounds[scheme] = self.browser.execute_script(
                "return getComputedStyle(document.body).backgroundColor")
            for cls, place, ratio, fg, bg in self.browser.execute_script(CONTRAST_JS, STATE_CLASSES):
                self.assertGreaterEqual(ratio, 4.5, "%s in a %s, %s scheme: %s on %s is %.2f:1"
                                        % (cls, place, scheme, fg, bg, ratio))
        self.assertNotEqual(backgrounds["light"], backgrounds["dark"], "the dark scheme applies")

    def test_a_paused_port_is_left_alone_by_the_checks_and_resumed(self):
        listener = bt.Listener()
        try:
            closed = bt.free_port()
            self.add_group("Pause")
            device = self.add_device("127.0.0.1", "paused", "%d, %d" % (listener.port, closed))
            (paused_id,), = self.query("SELECT Port_ID FROM tblPortMain WHERE Port_Num = %d"
                                       % listener.port)
            (other_id,), = self.query("SELECT Port_ID FROM tblPortMain WHERE Port_Num = %d" % closed)

            def status(port):
                return self.query("SELECT Port_Icon, Port_Mode, Port_Success, Port_Failure, "
                                  "Port_Status FROM tblPortStatus WHERE Port_ID = %d" % port)[0]

            def failures_of_other():
                return status(other_id)[3]

            self.wait_for(lambda: status(paused_id)[2] > 0, "a check to reach the open port")
            self.open("/device/%d" % device)
            button = bt.settled(self.browser, lambda b: b.find_element(
                bt.By.CSS_SELECTOR, "button[aria-label='Stop checking port %d']" % listener.port))
            bt.submit(self.browser, button)
            self.assertIn("is no longer checked", self.browser.page_source)
            self.assertEqual(status(paused_id)[0], 13)
            row = bt.settled(self.browser, lambda b: [
                r.text for r in b.find_elements(bt.By.CSS_SELECTOR, "#live-device tbody tr")
                if r.text.startswith("port %d" % listener.port)][0])
            self.assertIn("not tracked", row)
            self.assertIn("left alone by the monitor", row)

            # The port stops answering; three more checks (seen on the other port) leave its
            # row and the event log as they were.
            before = status(paused_id)
            listener.close()
            seen = failures_of_other()
            self.wait_for(lambda: failures_of_other() >= seen + 3, "three more checks")
            self.assertEqual(status(paused_id), before)
            self.assertEqual(self.query("SELECT count(*) FROM tblEventLog WHERE Event_Type = "
                                        "'Failure' AND Port_ID = %d" % paused_id), [(0,)])

            # Resumed from the port's form: the next check sees it down.
            self.open("/config/port/%d" % paused_id)
            form, button = self.form_with_button("Resume")
            bt.submit(self.browser, button)
            self.assertIn("is checked again", self.browser.page_source)
            self.wait_for(lambda: status(paused_id)[0] == 7, "the next check to find the port down")
            self.wait_for(lambda: self.query(
                "SELECT count(*) FROM tblEventLog WHERE Event_Type = 'Failure' AND Port_ID = %d"
                % paused_id) == [(1,)], "its Failure event")
        finally:
            listener.close()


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
