#!/usr/bin/env python3
"""The bulk import of devices in a real browser (headless Chromium through Selenium): CSV
lines read from a file or pasted, the preview of what they add, the application in one go,
and a refused text shown with its lines and columns while nothing is written; at a phone's
width too. On the fixture of browser_test.py (a real wchost and wcweb), on SQLite and on
PostgreSQL.

Run by CTest as browser_test.py is, with the same arguments and exit codes:
  config_import_browser_test.py --wchost PATH --wcweb PATH --schema PATH --pg-schema PATH NAMES
"""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import browser_test as bt  # noqa: E402

LINES = ("group,device,alias,ports\n"
         "Core,127.0.0.1,loopback,icmp;22\n"
         "Edge,localhost,\"Edge, west\",443\n")


class ImportScenario:
    def counts(self):
        return [int(v) for v in self.query(
            "SELECT (SELECT count(*) FROM tblGroup), (SELECT count(*) FROM tblDevices), "
            "(SELECT count(*) FROM tblPortMain), (SELECT count(*) FROM tblPortStatus)")[0]]

    def preview(self, text=None):
        self.open("/config/import")
        if text is not None:
            area = self.browser.find_element(bt.By.ID, "import-csv")
            area.clear()
            area.send_keys(text)
        bt.submit(self.browser, self.browser.find_element(bt.By.ID, "import-preview-button"))

    def test_csv_lines_are_previewed_then_applied(self):
        self.add_group("Core")
        # Read from a file: the page's script puts it into the text area.
        path = os.path.join(self.folder, "devices.csv")
        with open(path, "w") as f:
            f.write(LINES)
        self.open("/config/import")
        self.browser.find_element(bt.By.ID, "import-file").send_keys(path)
        area = self.browser.find_element(bt.By.ID, "import-csv")
        self.wait_for(lambda: "Edge, west" in area.get_attribute("value"), "the file in the form")
        bt.submit(self.browser, self.browser.find_element(bt.By.ID, "import-preview-button"))

        rows = [r.text for r in self.browser.find_elements(
            bt.By.CSS_SELECTOR, "#import-preview tbody tr")]
        self.assertEqual(rows, ["add group \"Edge\"", "add device Core/127.0.0.1",
                                "add port Core/127.0.0.1 ICMP", "add port Core/127.0.0.1 22",
                                "add device Edge/localhost", "add port Edge/localhost 443"])
        self.assertIn("1 group, 2 devices and 3 ports to add",
                      self.browser.find_element(bt.By.ID, "preview-title").text)
        self.assertEqual(self.counts(), [1, 0, 0, 0], "a preview writes nothing")

        bt.submit(self.browser, self.browser.find_element(bt.By.ID, "import-apply"))
        self.assertTrue(self.browser.current_url.endswith("/config#devices"),
                        self.browser.current_url)
        self.assertIn("Imported: 6 changes applied", self.browser.page_source)
        self.assertEqual(self.counts(), [2, 2, 3, 3], "every port has its status row")
        self.assertEqual(self.query("SELECT Device_Alias FROM tblDevices WHERE "
                                    "Device_Name = 'localhost'"), [("Edge, west",)])
        imports = self.query("SELECT Audit_Object, Audit_After FROM tblAudit "
                             "WHERE Audit_Action = 'import'")
        self.assertEqual(len(imports), 1, "one audit row, written with the import")
        self.assertEqual(imports[0][0], "configuration")
        self.assertIn('"added":6,"changed":0,"removed":0', imports[0][1])

        # The same lines again change nothing.
        self.preview(LINES)
        self.assertIn("nothing to change", self.browser.page_source)
        self.assertEqual(self.browser.find_elements(bt.By.ID, "import-apply"), [])

    def test_a_refused_text_names_its_places_and_writes_nothing(self):
        self.preview("Core,gw1\nCore,h,,icmp;70000\nCore,h2,,ssh\n")
        errors = [li.text for li in self.browser.find_elements(bt.By.CSS_SELECTOR,
                                                               "#import-errors li")]
        self.assertEqual(errors[:2], ["line 1, column 1: 2 fields where 4 are taken: "
                                      "group,device,alias,ports",
                                      "line 3, column 10: \"ssh\" is not a port: icmp or a TCP "
                                      "port number"])
        self.assertIn("Core,gw1", self.browser.find_element(bt.By.ID, "import-csv")
                      .get_attribute("value"), "what was typed is kept")
        self.preview("Core,h,,icmp;70000\n")
        errors = [li.text for li in self.browser.find_elements(bt.By.CSS_SELECTOR,
                                                               "#import-errors li")]
        self.assertEqual(errors, ["line 1, column 14: port Core/h 70000: Port_Num: Must be from "
                                  "1 to 65535."])
        self.assertEqual(self.counts(), [0, 0, 0, 0])
        # The form token is checked as on every form.
        status = self.browser.execute_script(
            "return fetch('/config/import', {method: 'POST', headers: {'Content-Type': "
            "'application/x-www-form-urlencoded'}, body: 'csv=Core%2Cx%2C%2Cicmp&plan=x'})"
            ".then(r => r.status)")
        self.assertEqual(status, 403)
        self.assertEqual(self.counts(), [0, 0, 0, 0])
        self.assertEqual(self.query("SELECT count(*) FROM tblAudit WHERE Audit_Action = 'import'"),
                         [(0,)], "a refused import leaves no audit row")

    def test_the_page_fits_a_phone(self):
        self.browser.set_window_size(375, 800)
        self.preview(LINES)
        self.assertTrue(self.browser.find_element(bt.By.ID, "import-apply").is_displayed())
        overflow = self.browser.execute_script(
            "return document.documentElement.scrollWidth - window.innerWidth")
        self.assertLessEqual(overflow, 0, "the preview scrolls sideways on a phone")


class ConfigImport(ImportScenario, bt.FrontEnd):
    pass


class ConfigImportOnPostgres(ImportScenario, bt.FrontEndOnPostgres):
    pass


if __name__ == "__main__":
    sys.exit(bt.main())
