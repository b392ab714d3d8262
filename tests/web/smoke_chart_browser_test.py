#!/usr/bin/env python3
"""The latency and loss chart of the device page in a real browser (headless Chromium
through Selenium) against a real wcweb on a test database: the median's colours for 0 %,
30 % and 100 % loss as the browser draws them, the grey bands of the samples, the hover
titles, and the page at a phone's width without sideways scrolling.

Run by CTest:
  smoke_chart_browser_test.py --wcweb PATH --schema PATH [unittest names...]
Exits 77 (skipped) when Chromium, ChromeDriver or Selenium is missing.

Every wait is bounded; wcweb listens on loopback only.
"""
import argparse
import os
import shutil
import sqlite3
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import browser_test  # noqa: E402  (the browser, wcweb and database helpers)
from browser_test import SKIP, new_browser, start_wcweb, stop  # noqa: E402

try:
    from selenium.webdriver.common.by import By
except ImportError:
    By = None

ARGS = None

# An ICMP port with three checks in the last hour, at 0 %, 30 % and 100 % loss.
SEED = """
INSERT INTO tblGroup (Group_ID, Group_Label, Group_Icon) VALUES (1, 'Lab', 14);
INSERT INTO tblDevices (Device_ID, Group_ID, Device_Name, Device_Alias, Device_Icon, Device_Status)
  VALUES (1, 1, '10.0.0.1', 'far', 2, 'ok');
INSERT INTO tblPortMain (Port_ID, Device_ID, Port_Type, Port_Num) VALUES (1, 1, 'ICMP', 0);
INSERT INTO tblPortStatus (Port_ID, Device_ID, Port_Mode, Port_Icon, Port_Status, Port_Cur,
                           Port_Loss, Port_Jitter)
  VALUES (1, 1, 0, 5, 'Connected', 20, 100, NULL);
INSERT INTO tblPortSamples (Port_ID, Sample_Date, Sample_Loss, Sample_Median, Sample_Min,
                            Sample_Max, Sample_Values) VALUES
  (1, datetime('now', 'localtime', '-30 minutes'), 0, 10, 8, 14, '8 9 10 11 14'),
  (1, datetime('now', 'localtime', '-20 minutes'), 30, 20, 15, 30, '15 20 22 30'),
  (1, datetime('now', 'localtime', '-10 minutes'), 100, NULL, NULL, NULL, '');
"""

# The colours of smoke_chart.cc's LossColour, as a browser gives a stroke.
GREEN, VIOLET, DARK_RED = "rgb(26, 127, 55)", "rgb(154, 63, 176)", "rgb(110, 15, 28)"


class SmokeChart(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="wcweb_smoke_")
        self.addCleanup(shutil.rmtree, self.folder, True)
        self.db = os.path.join(self.folder, "monitor.db")
        browser_test.make_database(self.db)
        db = sqlite3.connect(self.db)
        db.executescript(SEED)
        db.commit()
        db.close()
        self.web, self.base = start_wcweb(self.db, self.folder)
        self.addCleanup(stop, self.web)
        self.browser = new_browser(self.folder)
        self.addCleanup(self.browser.quit)

    def test_the_median_is_coloured_by_loss_and_the_page_fits_a_phone(self):
        b = self.browser
        b.get(self.base + "/device/1")
        chart = b.find_element(By.CSS_SELECTOR, "svg.chart.smoke")
        strokes = [b.execute_script("return getComputedStyle(arguments[0]).stroke", line)
                   for line in chart.find_elements(By.CSS_SELECTOR, ".smoke-median line")]
        # The stroke at each answered check and the line between them.
        self.assertEqual(strokes, [GREEN, VIOLET, VIOLET])
        hovers = chart.find_elements(By.CSS_SELECTOR, ".smoke-hover rect")
        self.assertEqual([h.get_attribute("data-loss-colour") for h in hovers],
                         ["#1a7f37", "#9a3fb0", "#6e0f1c"])
        titles = [h.find_element(By.TAG_NAME, "title").get_attribute("textContent")
                  for h in hovers]
        self.assertTrue(titles[0].endswith(": loss 0 %, median 10 ms, 8 to 14 ms"), titles[0])
        self.assertTrue(titles[2].endswith(": loss 100 %"), titles[2])
        bands = chart.find_elements(By.CSS_SELECTOR, ".smoke-bands rect")
        self.assertEqual(len(bands), 4)
        fill = b.execute_script("return getComputedStyle(arguments[0]).fill", bands[0])
        opacity = float(b.execute_script(
            "return getComputedStyle(arguments[0]).fillOpacity", bands[0]))
        self.assertNotIn(fill, ("", "none", "rgb(0, 0, 0)"))
        self.assertLess(opacity, 0.5)  # translucent: overlapping bands grow darker
        legend = b.find_element(By.CSS_SELECTOR, ".smoke-figures").text
        self.assertIn("loss 43.3 %", legend)
        # A phone: the chart shrinks with the page, and nothing scrolls sideways.
        b.set_window_size(360, 800)
        b.get(self.base + "/device/1")
        width = b.execute_script("return window.innerWidth")
        self.assertLessEqual(b.execute_script("return document.documentElement.scrollWidth"),
                             width)
        box = b.execute_script(
            "return document.querySelector('svg.chart.smoke').getBoundingClientRect().right")
        self.assertLessEqual(box, width)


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
