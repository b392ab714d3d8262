#!/usr/bin/env python3
"""The configuration API through a real wcweb on a database of each engine: its CRUD with the
forms' checks, a refused call writing nothing, tokens and roles, the OpenAPI document
validated by Redocly's validator and every answer checked against its schema, the audit
rows of an API change, and the sign-on header of a trusted proxy taken only from the
proxy's address.

Run by CTest, one scenario per test:
  api_test.py --wcweb PATH --schema PATH --pg-schema PATH --redocly PATH [unittest names...]
Exits 77 (skipped) when python3-jsonschema is missing, or when every scenario asked for
was skipped (PostgreSQL or the validator not installed).

Every peer listens on loopback only; every wait is bounded.
"""
import argparse
import copy
import http.client
import json
import os
import re
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import unittest
import urllib.parse

import browser_test
from browser_test import PgCluster, make_database, start_wcweb, stop

SKIP = 77
WAIT_S = 30
ARGS = None

try:
    import jsonschema
except ImportError:
    jsonschema = None

TRUSTED_PROXY = "127.0.0.2"
OTHER_PEER = "127.0.0.1"


class Answer:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers
        self.body = body
        try:
            self.json = json.loads(body) if body else None
        except ValueError:
            self.json = None


class ApiOnSqlite(unittest.TestCase):
    """wcweb with users of each role, a token of each role, the metrics token and a trusted
    proxy, on an SQLite file made from the schema."""

    def create_database(self):
        path = os.path.join(self.folder, "monitor.db")
        make_database(path)
        return path

    def query(self, sql):
        db = sqlite3.connect(self.db, timeout=10)
        try:
            return db.execute(sql).fetchall()
        finally:
            db.close()

    def execute(self, sql):
        """A change made beside wcweb, as the monitor makes one."""
        db = sqlite3.connect(self.db, timeout=10)
        try:
            with db:
                db.execute(sql)
        finally:
            db.close()

    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="wcweb_api_")
        self.addCleanup(shutil.rmtree, self.folder, ignore_errors=True)
        self.db = self.create_database()
        users = os.path.join(self.folder, "users")
        for name, role in (("vera", "viewer"), ("otto", "operator"), ("ada", "admin")):
            made = subprocess.run([ARGS.wcweb, "--add-user", name, "--role", role, "--users", users],
                                  input=b"correct horse\n", capture_output=True, timeout=WAIT_S)
            self.assertEqual(made.returncode, 0, made.stderr)
        tokens_file = os.path.join(self.folder, "tokens")
        self.tokens = {}
        for name, role in (("dash", "viewer"), ("oncall", "operator"), ("ci", "admin")):
            made = subprocess.run([ARGS.wcweb, "--add-token", name, "--role", role, "--api-tokens",
                                   tokens_file], capture_output=True, timeout=WAIT_S)
            self.assertEqual(made.returncode, 0, made.stderr)
            self.tokens[role] = made.stdout.decode().strip()
            self.assertRegex(self.tokens[role], r"^[0-9a-f]{64}$")
        with open(tokens_file) as f:
            stored = f.read()
        for token in self.tokens.values():
            self.assertNotIn(token, stored, "only the token's hash is stored")
        self.assertEqual(os.stat(tokens_file).st_mode & 0o777, 0o600)
        metrics = os.path.join(self.folder, "metrics-token")
        with open(metrics, "w") as f:
            f.write("scrape-7f3a9c\n")
        os.chmod(metrics, 0o600)
        self.web, self.url = start_wcweb(
            self.db, self.folder,
            ["--users", users, "--api-tokens", tokens_file, "--metrics-token-file", metrics,
             "--trusted-header", "X-Forwarded-User", "--trusted-proxy", TRUSTED_PROXY])
        self.addCleanup(stop, self.web)
        self.port = int(self.url.rsplit(":", 1)[1])
        document = self.call("GET", "/api/v1/openapi.json", "admin", check=False)
        self.assertEqual(document.status, 200)
        self.openapi = document.json

    # ---- the client ----

    def call(self, method, path, who=None, body=None, raw=None, source=OTHER_PEER, headers=None,
             check=True):
        """One request; `who` a role whose token it carries, or a full Authorization value.
        With `check`, a JSON answer is validated against the document's schema for it."""
        h = dict(headers or {})
        if who in self.tokens:
            h["Authorization"] = "Bearer " + self.tokens[who]
        elif who is not None:
            h["Authorization"] = who
        data = None
        if body is not None:
            data = json.dumps(body).encode()
        if raw is not None:
            data = raw if isinstance(raw, bytes) else raw.encode()
        if data is not None:
            h.setdefault("Content-Type", "application/json")
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=WAIT_S,
                                          source_address=(source, 0))
        try:
            conn.request(method, path, body=data, headers=h)
            r = conn.getresponse()
            answer = Answer(r.status, dict(r.getheaders()), r.read().decode())
        finally:
            conn.close()
        if check and path.startswith("/api/v1/"):
            self.check_against_schema(method, path, answer)
        return answer

    def check_against_schema(self, method, path, answer):
        """The answer is one the document lists for the operation, with its schema."""
        template = None
        for candidate in self.openapi["paths"]:
            pattern = "^" + re.sub(r"\{[^}]+\}", "[^/]+", candidate) + "$"
            if re.match(pattern, path.split("?")[0]):
                template = candidate
        self.assertIsNotNone(template, "%s is in the document" % path)
        operation = self.openapi["paths"][template][method.lower()]
        response = operation["responses"].get(str(answer.status))
        self.assertIsNotNone(response, "%s %s: %d is in the document" % (method, path,
                                                                          answer.status))
        content = response.get("content")
        if content is None:
            self.assertEqual(answer.body, "", "%s %s: %d has no body" % (method, path,
                                                                        answer.status))
            return
        schema = copy.deepcopy(content["application/json"]["schema"])
        schema["components"] = self.openapi["components"]
        self.assertIsNotNone(answer.json, "%s %s: JSON answer: %r" % (method, path, answer.body))
        jsonschema.Draft202012Validator(schema).validate(answer.json)

    def over_the_limit(self, body):
        """The status of a POST whose body the server refuses by its length: it answers and
        closes while the body is still being sent."""
        import socket
        s = socket.create_connection(("127.0.0.1", self.port), timeout=WAIT_S)
        try:
            s.sendall(("POST /api/v1/groups HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer %s"
                       "\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n" %
                       (self.tokens["admin"], len(body))).encode())
            try:
                s.sendall(body.encode())
            except (BrokenPipeError, ConnectionResetError):
                pass
            head = s.recv(4096).decode(errors="replace")
        finally:
            s.close()
        return int(head.split(" ")[1])

    def counts(self):
        return self.query(
            "SELECT (SELECT count(*) FROM tblGroup), (SELECT count(*) FROM tblDevices), "
            "(SELECT count(*) FROM tblPortMain), (SELECT count(*) FROM tblPortStatus), "
            "(SELECT count(*) FROM tblPortEmailTemplate), (SELECT count(*) FROM tblSMTPServers), "
            "(SELECT count(*) FROM tblAudit), (SELECT max(Group_Label) FROM tblGroup), "
            "(SELECT max(Device_Name) FROM tblDevices)")

    def add(self, collection, row):
        r = self.call("POST", "/api/v1/" + collection, "admin", row)
        self.assertEqual(r.status, 201, r.body)
        return r.json

    # ---- the scenarios ----

    def test_crud_with_the_forms_checks_and_a_refused_call_writes_nothing(self):
        group = self.add("groups", {"Group_Label": "Servers"})
        gid = group["Group_ID"]
        device = self.add("devices", {"Group_ID": gid, "Device_Name": "web1",
                                      "MSAgent_Referr_Device": False})
        did = device["Device_ID"]
        self.assertEqual(device["Device_Status"], "Not checked")
        template = self.add("templates", {"Email_From": "monitor@example.com",
                                          "Email_Address": "ops@example.com",
                                          "Email_Subject": "<DEVICE> <PORT>"})
        port = self.add("ports", {"Device_ID": did, "Port_Type": "TCP", "Port_Num": 443,
                                  "Port_Email_Notify": True,
                                  "Email_Template_ID": template["Email_Template_ID"]})
        pid = port["Port_ID"]
        self.assertIsNone(port["Port_Warn_RTT"])
        bounds = self.call("PATCH", "/api/v1/ports/%d" % pid, "admin",
                           {"Port_Warn_RTT": 200, "Port_Warn_Loss": 40})
        self.assertEqual(bounds.status, 200, bounds.body)
        self.assertEqual((bounds.json["Port_Warn_RTT"], bounds.json["Port_Warn_Loss"]), (200, 40))
        self.assertEqual(self.query("SELECT Port_Warn_RTT, Port_Warn_Loss FROM tblPortMain WHERE "
                                    "Port_ID = %d" % pid), [(200, 40)])
        self.assertEqual(self.query("SELECT Device_ID, Port_Status FROM tblPortStatus WHERE "
                                    "Port_ID = %d" % pid), [(did, "Not checked")],
                         "adding a port adds its status row")
        smtp = self.add("smtp-servers", {"SMTPServer_Name": "mail.example.com",
                                         "SMTPServer_Timeout": 30000, "SMTPServer_Port": 587,
                                         "SMTP_Status": True, "SMTPServer_Security": 1})
        listed = self.call("GET", "/api/v1/smtp-servers", "viewer")
        self.assertEqual(listed.status, 200)
        self.assertEqual(listed.json, [smtp])

        changed = self.call("PATCH", "/api/v1/devices/%d" % did, "admin", {"Device_Alias": "Web one"})
        self.assertEqual(changed.status, 200, changed.body)
        self.assertEqual(changed.json["Device_Alias"], "Web one")
        self.assertEqual(changed.json["Device_Name"], "web1", "a PATCH keeps the rest")
        # A row read, changed and sent back whole: the monitor's columns come back as read.
        whole = dict(changed.json, Device_Name="web2")
        replaced = self.call("PUT", "/api/v1/devices/%d" % did, "admin", whole)
        self.assertEqual(replaced.status, 200, replaced.body)
        self.assertEqual(replaced.json["Device_Name"], "web2")

        before = self.counts()
        big = '{"Group_Label": "' + "x" * (1024 * 1024) + '"}'
        refusals = [
            ("port number out of range", "POST", "/api/v1/ports",
             {"Device_ID": did, "Port_Type": "TCP", "Port_Num": 70000}, None, 422, {"Port_Num"}),
            ("a loss bound above 100 %", "PATCH", "/api/v1/ports/%d" % pid,
             {"Port_Warn_Loss": 101}, None, 422, {"Port_Warn_Loss"}),
            ("the same port twice", "POST", "/api/v1/ports",
             {"Device_ID": did, "Port_Type": "TCP", "Port_Num": 443}, None, 422, {"Port_Num"}),
            ("no such group", "POST", "/api/v1/devices",
             {"Group_ID": 999, "Device_Name": "web3"}, None, 422, {"Group_ID"}),
            ("a blank in a host name", "PUT", "/api/v1/devices/%d" % did,
             {"Group_ID": gid, "Device_Name": "web 3"}, None, 422, {"Device_Name"}),
            ("unknown fields, named", "POST", "/api/v1/groups",
             {"Group_Label": "x", "Colour": "red", "Group_Note": "n"}, None, 422,
             {"Colour", "Group_Note"}),
            ("a wrong type", "POST", "/api/v1/smtp-servers",
             {"SMTPServer_Name": "m", "SMTPServer_Timeout": "30000", "SMTPServer_Port": 25,
              "SMTP_Status": 1}, None, 422, {"SMTPServer_Timeout", "SMTP_Status"}),
            ("a timeout out of the control's range", "PATCH", "/api/v1/smtp-servers/%d" %
             smtp["SMTP_ID"], {"SMTPServer_Timeout": 5000}, None, 422, {"SMTPServer_Timeout"}),
            ("the monitor's column", "PATCH", "/api/v1/devices/%d" % did, {"Device_Icon": 4},
             None, 422, {"Device_Icon"}),
            ("a key of its own", "POST", "/api/v1/groups", {"Group_ID": 7, "Group_Label": "x"},
             None, 422, {"Group_ID"}),
            ("required and missing", "POST", "/api/v1/templates", {"Email_From": "a@b.c"}, None,
             422, {"Email_Address", "Email_Subject"}),
            ("malformed JSON", "POST", "/api/v1/groups", None, '{"Group_Label": "x",\n  }', 400,
             None),
            ("not an object", "POST", "/api/v1/groups", None, '["Group_Label"]', 400, None),
            ("nested without end", "POST", "/api/v1/groups", None, "[" * 100000, 400, None),
            ("no such id", "PATCH", "/api/v1/devices/999", {"Device_Alias": "x"}, None, 404, None),
            ("no such id to delete", "DELETE", "/api/v1/ports/999", None, None, 404, None),
            ("a template still in use", "DELETE", "/api/v1/templates/%d" %
             template["Email_Template_ID"], None, None, 409, None),
        ]
        for name, method, path, body, raw, status, fields in refusals:
            with self.subTest(name):
                r = self.call(method, path, "admin", body, raw)
                self.assertEqual(r.status, status, r.body)
                if fields is not None:
                    self.assertEqual(set(r.json["errors"]), fields, r.body)
                if name == "malformed JSON":
                    self.assertIn("line 2, column 3", r.json["error"])
                    self.assertEqual(r.json["offset"], 24)
        self.assertEqual(self.over_the_limit(big), 413)
        self.assertEqual(self.counts(), before, "no refused call wrote anything")

        gone = self.call("DELETE", "/api/v1/devices/%d" % did, "admin")
        self.assertEqual(gone.status, 204, gone.body)
        self.assertEqual(self.query("SELECT (SELECT count(*) FROM tblPortMain), (SELECT count(*) "
                                    "FROM tblPortStatus)"), [(0, 0)],
                         "the device's ports and status rows go with it, as the form's delete")
        self.assertEqual(self.call("GET", "/api/v1/devices/%d" % did, "viewer").status, 404)

    def test_maintenance_windows_and_webhooks_whose_secret_is_never_shown(self):
        window = self.call("POST", "/api/v1/maintenance-windows", "operator",
                           {"Maint_Label": "Patch day", "Maint_Start": "2027-02-01 02:00",
                            "Maint_Minutes": 90, "Maint_Repeat": "weekly:Mon", "Maint_Mode": 0})
        self.assertEqual(window.status, 201, window.body)
        self.assertEqual(window.json["Maint_Start"], "2027-02-01 02:00:00")
        self.assertFalse(window.json["Maint_Open"])
        refused = self.call("PATCH", "/api/v1/maintenance-windows/%d" % window.json["Maint_ID"],
                            "operator", {"Maint_Repeat": "fortnightly"})
        self.assertEqual(refused.status, 422, refused.body)
        self.assertEqual(set(refused.json["errors"]), {"Maint_Repeat"})
        self.assertEqual(self.call("POST", "/api/v1/webhooks", "operator",
                                   {"Hook_Label": "x"}).status, 403, "hooks are an admin's")
        hook = self.call("POST", "/api/v1/webhooks", "admin",
                         {"Hook_Label": "Chat", "Hook_URL": "https://hooks.example.com/x",
                          "Hook_Kind": "json", "Hook_Secret": "s3cret-signing-key",
                          "Hook_Timeout": 5000, "Hook_Status": True})
        self.assertEqual(hook.status, 201, hook.body)
        hid = hook.json["Hook_ID"]
        secret = "SELECT Hook_Secret FROM tblWebhooks WHERE Hook_ID = %d" % hid
        self.assertEqual(self.query(secret), [("s3cret-signing-key",)])
        self.assertEqual(self.call("PATCH", "/api/v1/webhooks/%d" % hid, "admin",
                                   {"Hook_Timeout": 6000}).status, 200)
        self.assertEqual(self.query(secret), [("s3cret-signing-key",)], "kept when left out")
        for answer in (hook, self.call("GET", "/api/v1/webhooks/%d" % hid, "viewer"),
                       self.call("GET", "/api/v1/webhooks", "viewer")):
            self.assertNotIn("s3cret", answer.body)
            self.assertNotIn("Hook_Secret", answer.body)
        self.assertEqual(self.call("PATCH", "/api/v1/webhooks/%d" % hid, "admin",
                                   {"Hook_Secret": None}).status, 200)
        self.assertIn(self.query(secret), ([("",)], [(None,)]), "null removes it")
        audit = self.query("SELECT coalesce(Audit_Before, '') || coalesce(Audit_After, '') FROM "
                           "tblAudit")
        self.assertTrue(audit)
        self.assertFalse([a for a in audit if "s3cret" in a[0]], "the audit keeps no secret")

    def test_tokens_and_roles(self):
        gid = self.add("groups", {"Group_Label": "Servers"})["Group_ID"]
        basic = lambda name, password="correct horse": "Basic " + __import__("base64").b64encode(
            ("%s:%s" % (name, password)).encode()).decode()
        cases = [
            # who, method, path, body, status
            (None, "GET", "/api/v1/groups", None, 401),
            ("Bearer " + "0" * 64, "GET", "/api/v1/groups", None, 401),
            ("viewer", "GET", "/api/v1/groups", None, 200),
            ("viewer", "GET", "/api/v1/groups/%d" % gid, None, 200),
            ("viewer", "POST", "/api/v1/groups", {"Group_Label": "v"}, 403),
            ("viewer", "DELETE", "/api/v1/groups/%d" % gid, None, 403),
            ("operator", "GET", "/api/v1/openapi.json", None, 200),
            ("operator", "PATCH", "/api/v1/groups/%d" % gid, {"Group_Label": "o"}, 403),
            ("admin", "PATCH", "/api/v1/groups/%d" % gid, {"Group_Label": "a"}, 200),
            (basic("vera"), "GET", "/api/v1/devices", None, 200),
            (basic("vera"), "POST", "/api/v1/groups", {"Group_Label": "v"}, 403),
            (basic("otto"), "POST", "/api/v1/groups", {"Group_Label": "o"}, 403),
            (basic("ada"), "POST", "/api/v1/groups", {"Group_Label": "Ada's"}, 201),
            (basic("ada", "wrong"), "GET", "/api/v1/groups", None, 401),
        ]
        for who, method, path, body, status in cases:
            with self.subTest(who=who and who[:12], method=method, path=path):
                r = self.call(method, path, who, body)
                self.assertEqual(r.status, status, r.body)
        self.assertEqual(sorted(row[0] for row in self.query("SELECT Group_Label FROM tblGroup")),
                         ["Ada's", "a"])
        # The metrics token keeps working, and is no API token.
        metrics = self.call("GET", "/metrics", "Bearer scrape-7f3a9c")
        self.assertEqual(metrics.status, 200)
        # From a peer of its own: wrong tokens from one address are slowed down (429).
        self.assertEqual(self.call("GET", "/api/v1/groups", "Bearer scrape-7f3a9c",
                                   source="127.0.0.3").status, 401)
        self.assertEqual(self.call("GET", "/api/v1/groups", "Bearer scrape-7f3a9c",
                                   source="127.0.0.3").status, 429)
        self.assertEqual(self.call("GET", "/metrics", "viewer").status, 200)

    def test_the_audit_rows_of_an_api_change(self):
        gid = self.add("groups", {"Group_Label": "Servers"})["Group_ID"]
        self.assertEqual(self.call("PATCH", "/api/v1/groups/%d" % gid, "admin",
                                   {"Group_Label": "Web"}).status, 200)
        self.assertEqual(self.call("PATCH", "/api/v1/groups/%d" % gid, "admin",
                                   {"Group_Label": "Web"}).status, 200)
        self.assertEqual(self.call("DELETE", "/api/v1/groups/%d" % gid, "admin").status, 204)
        rows = self.query("SELECT Audit_User, Audit_Action, Audit_Object, Audit_Before, "
                          "Audit_After FROM tblAudit ORDER BY Audit_ID")
        self.assertEqual([r[:3] for r in rows],
                         [("ci", "add", "tblGroup %d" % gid), ("ci", "change", "tblGroup %d" % gid),
                          ("ci", "delete", "tblGroup %d" % gid)],
                         "a change to nothing leaves no row")
        self.assertEqual(json.loads(rows[1][3]), {"Group_Label": "Servers"})
        self.assertEqual(json.loads(rows[1][4]), {"Group_Label": "Web"})
        self.assertEqual(json.loads(rows[2][4]), {})

    def test_device_parents_refuse_a_cycle_and_write_nothing_then(self):
        gid = self.add("groups", {"Group_Label": "Core"})["Group_ID"]
        a, b, c = (self.add("devices", {"Group_ID": gid, "Device_Name": n})["Device_ID"]
                   for n in ("a", "b", "c"))
        parents = lambda d: "/api/v1/devices/%d/parents" % d
        self.assertEqual(self.call("GET", parents(c), "viewer").json,
                         {"Device_ID": c, "Parent_Device_ID": []})
        for child, wanted in ((b, [a]), (c, [b, a, b])):
            r = self.call("PUT", parents(child), "admin", {"Parent_Device_ID": wanted})
            self.assertEqual(r.status, 200, r.body)
        self.assertEqual(self.call("GET", parents(c), "viewer").json,
                         {"Device_ID": c, "Parent_Device_ID": sorted([a, b])})
        stored = lambda: self.query("SELECT Device_ID, Parent_Device_ID FROM tblDeviceParent "
                                    "ORDER BY Device_ID, Parent_Device_ID")
        self.assertEqual(stored(), [(b, a), (c, a), (c, b)])

        before = (stored(), self.counts())
        for body, field, reason in (
                ({"Parent_Device_ID": [c]}, "Parent_Device_ID", "behind"),  # a behind c: a cycle
                ({"Parent_Device_ID": [a]}, "Parent_Device_ID", "own parent"),
                ({"Parent_Device_ID": [99999]}, "Parent_Device_ID", "no device 99999"),
                ({"Parent_Device_ID": ["b"]}, "Parent_Device_ID", "list of device ids"),
                ({"Parent_Device_ID": [], "Parents": []}, "Parents", "Unknown"),
                ({"Device_ID": b, "Parent_Device_ID": []}, "Device_ID", "id in the path"),
                ({}, "Parent_Device_ID", "Give the list")):
            r = self.call("PUT", parents(a), "admin", body)
            self.assertEqual(r.status, 422, "%r: %s" % (body, r.body))
            self.assertIn(reason, r.json["errors"][field], body)
        self.assertEqual(self.call("PUT", parents(99999), "admin",
                                   {"Parent_Device_ID": []}).status, 404)
        self.assertEqual(self.call("PUT", parents(a), "operator",
                                   {"Parent_Device_ID": []}).status, 403)
        self.assertEqual((stored(), self.counts()), before, "a refused call writes nothing")

        self.assertEqual(self.call("PUT", parents(c), "admin", {"Parent_Device_ID": []}).json,
                         {"Device_ID": c, "Parent_Device_ID": []})
        rows = self.query("SELECT Audit_User, Audit_Action, Audit_Object, Audit_Before, "
                          "Audit_After FROM tblAudit WHERE Audit_Object LIKE 'tblDeviceParent%' "
                          "ORDER BY Audit_ID")
        self.assertEqual([r[:3] for r in rows], [("ci", "change", "tblDeviceParent %d" % b),
                                                 ("ci", "change", "tblDeviceParent %d" % c),
                                                 ("ci", "change", "tblDeviceParent %d" % c)])
        self.assertEqual(json.loads(rows[2][3]), {"Parent_Device_ID": sorted([a, b])})
        self.assertEqual(json.loads(rows[2][4]), {"Parent_Device_ID": []})

    def test_a_ports_application_check_through_the_port_forms_checks(self):
        gid = self.add("groups", {"Group_Label": "Web"})["Group_ID"]
        did = self.add("devices", {"Group_ID": gid, "Device_Name": "web1"})["Device_ID"]
        tcp = self.add("ports", {"Device_ID": did, "Port_Type": "TCP", "Port_Num": 443})["Port_ID"]
        icmp = self.add("ports", {"Device_ID": did, "Port_Type": "ICMP"})["Port_ID"]
        check = lambda p: "/api/v1/ports/%d/check" % p
        self.assertEqual(self.call("GET", check(tcp), "viewer").status, 404)
        added = self.call("PUT", check(tcp), "admin",
                          {"Check_Kind": "HTTP", "Check_Target": "https://web1.example.com/health",
                           "Check_Expect": "200-299"})
        self.assertEqual(added.status, 201, added.body)
        self.assertEqual((added.json["Check_Kind"], added.json["Check_Cert_Days"],
                          added.json["Check_Last_Code"]), ("HTTP", 14, None))
        self.execute("UPDATE tblPortCheck SET Check_Last_Code = 503")
        read = self.call("GET", check(tcp), "viewer").json
        self.assertEqual(read["Check_Last_Code"], 503)

        before = (self.query("SELECT Check_Kind, Check_Target FROM tblPortCheck"), self.counts())
        for port, body, field, reason in (
                (tcp, {"Check_Kind": "HTTP", "Check_Target": "ftp://x"}, "Check_Target", "URL"),
                (tcp, {"Check_Kind": "DNS", "Check_Target": "example.com", "Check_Record": "SOA"},
                 "Check_Record", "A, AAAA"),
                (tcp, {"Check_Kind": "HTTP", "Check_Cert_Days": "7"}, "Check_Cert_Days", "whole"),
                (tcp, {"Check_Kind": "TLS", "Check_Last_Code": 200}, "Check_Last_Code", "monitor"),
                (tcp, {"Check_Target": "example.com"}, "Check_Kind", "kind"),
                (tcp, {"Check_Kind": "TLS", "Check_Port": 1}, "Check_Port", "Unknown"),
                (icmp, {"Check_Kind": "TLS"}, "Check_Kind", "ICMP")):
            r = self.call("PUT", check(port), "admin", body)
            self.assertEqual(r.status, 422, "%r: %s" % (body, r.body))
            self.assertIn(reason, r.json["errors"][field], body)
        self.assertEqual(self.call("PUT", check(99999), "admin", {"Check_Kind": "TLS"}).status, 404)
        self.assertEqual(self.call("PUT", check(tcp), "operator", {"Check_Kind": "TLS"}).status, 403)
        self.assertEqual((self.query("SELECT Check_Kind, Check_Target FROM tblPortCheck"),
                          self.counts()), before, "a refused call writes nothing")

        # Read, changed and sent back whole: the monitor's findings may ride along unchanged.
        read["Check_Kind"], read["Check_Target"] = "TLS", "web1.example.com"
        replaced = self.call("PUT", check(tcp), "admin", read)
        self.assertEqual(replaced.status, 200, replaced.body)
        self.assertEqual(self.query("SELECT Check_Kind, Check_Target, Check_Expect, Check_Last_Code "
                                    "FROM tblPortCheck WHERE Port_ID = %d" % tcp),
                         [("TLS", "web1.example.com", "200-299", 503)])
        self.assertEqual(self.call("DELETE", check(tcp), "admin").status, 204)
        self.assertEqual(self.call("DELETE", check(tcp), "admin").status, 404)
        self.assertEqual(self.query("SELECT count(*) FROM tblPortCheck"), [(0,)])
        rows = self.query("SELECT Audit_Action, Audit_Before, Audit_After FROM tblAudit "
                          "WHERE Audit_Object = 'tblPortCheck %d' ORDER BY Audit_ID" % tcp)
        self.assertEqual([r[0] for r in rows], ["add", "change", "delete"])
        self.assertEqual(json.loads(rows[1][1]), {"Check_Kind": "HTTP",
                                                  "Check_Target": "https://web1.example.com/health"})
        self.assertEqual(json.loads(rows[1][2]), {"Check_Kind": "TLS",
                                                  "Check_Target": "web1.example.com"})

    def test_a_yaml_file_as_the_import_body(self):
        core = ("groups:\n  - label: Core\n    devices:\n      - name: gw1\n        ports:\n"
                "          - type: ICMP\n")
        yaml = {"Content-Type": "application/yaml"}
        audit = lambda: self.query("SELECT Audit_User, Audit_Action, Audit_Object, Audit_After "
                                   "FROM tblAudit ORDER BY Audit_ID")
        plan = ['+ group "Core"', "+ device Core/gw1", "+ port Core/gw1 ICMP"]

        dry = self.call("POST", "/api/v1/import?dry_run=1", "admin", raw=core, headers=yaml)
        self.assertEqual((dry.status, dry.json), (200, {"plan": plan, "applied": False}), dry.body)
        self.assertEqual(self.counts()[0][1], 0, "a dry run writes nothing")
        self.assertEqual(audit(), [])

        # Past the form's limit, within the API's 1 MB.
        padded = "# " + "x" * 300000 + "\n" + core
        applied = self.call("POST", "/api/v1/import", "admin", raw=padded,
                            headers={"Content-Type": "text/yaml; charset=utf-8"})
        self.assertEqual((applied.status, applied.json), (200, {"plan": plan, "applied": True}),
                         applied.body)
        self.assertEqual(self.counts()[0][1:4], (1, 1, 1))
        rows = audit()
        self.assertEqual([r[:3] for r in rows], [("ci", "import", "configuration")])
        self.assertEqual(json.loads(rows[0][3]), {"added": 3, "changed": 0, "removed": 0,
                                                  "prune": False, "plan": plan})
        again = self.call("POST", "/api/v1/import", "admin", raw=core, headers=yaml)
        self.assertEqual(again.json, {"plan": [], "applied": False})
        self.assertEqual(len(audit()), 1, "an import that changes nothing leaves no row")

        before = self.counts()
        refused = self.call("POST", "/api/v1/import?prune=1", "admin", headers=yaml,
                            raw="groups:\n  - label: Core\n    colour: red\n")
        self.assertEqual(refused.status, 422, refused.body)
        self.assertEqual(refused.json["errors"][0]["line"], 3)
        self.assertEqual(refused.json["errors"][0]["column"], 5)
        self.assertIn("colour", refused.json["errors"][0]["reason"])
        anchors = self.call("POST", "/api/v1/import", "admin", headers=yaml,
                            raw="a: &a [x, x]\nb: &b [*a, *a]\nc: &c [*b, *b]\ngroups: *c\n")
        self.assertEqual(anchors.status, 422, anchors.body)
        self.assertEqual(self.call("POST", "/api/v1/import?dry_run=yes", "admin", raw=core,
                                   headers=yaml).status, 400)
        empty = self.call("POST", "/api/v1/import?prune=1", "admin", raw="\n", headers=yaml)
        self.assertEqual(empty.status, 422, "a lost file is not an empty configuration")
        self.assertEqual(empty.json["errors"][0]["line"], None)
        viewer = self.call("POST", "/api/v1/import", "viewer", raw=core, headers=yaml, check=False)
        self.assertEqual(viewer.status, 403)
        self.assertEqual(self.counts(), before, "refusals write nothing, no audit row either")

        pruned = self.call("POST", "/api/v1/import?prune=1", "admin", headers=yaml,
                           raw="groups:\n  - label: Core\n")
        self.assertEqual(pruned.status, 200, pruned.body)
        self.assertTrue(pruned.json["applied"])
        self.assertEqual(pruned.json["plan"], ["- device Core/gw1 with its ports"])
        self.assertEqual(self.counts()[0][1:4], (0, 0, 0))
        self.assertEqual([r[:2] for r in audit()], [("ci", "import")] * 2)
        self.assertTrue(json.loads(audit()[1][3])["prune"])

        # The form field keeps working, answered in text.
        form = self.call("POST", "/api/v1/import", "admin", check=False,
                         raw=urllib.parse.urlencode({"yaml": core, "dry_run": "1"}),
                         headers={"Content-Type": "application/x-www-form-urlencoded"})
        self.assertEqual((form.status, form.body),
                         (200, "\n".join(plan[1:]) + "\nDry run: nothing was changed.\n"))

    def test_the_trusted_header_only_from_the_trusted_address(self):
        sso = {"X-Forwarded-User": "ada"}
        from_proxy = self.call("GET", "/config", source=TRUSTED_PROXY, headers=sso)
        self.assertEqual(from_proxy.status, 200, from_proxy.body[:300])
        self.assertIn("ada", from_proxy.body)
        elsewhere = self.call("GET", "/config", source=OTHER_PEER, headers=sso)
        self.assertEqual(elsewhere.status, 303, "the header from another peer is ignored")
        self.assertIn("/login", elsewhere.headers.get("Location", ""))
        unknown = self.call("GET", "/config", source=TRUSTED_PROXY,
                            headers={"X-Forwarded-User": "mallory"})
        self.assertEqual(unknown.status, 403)
        # A form through the proxy: its token comes with the visitor's cookie, the role from
        # the users file.
        cookie = from_proxy.headers["Set-Cookie"].split(";")[0]
        token = re.search(r'name="csrf_token" value="([0-9a-f]+)"', from_proxy.body).group(1)
        form = "Group_Label=Proxied&csrf_token=" + token
        posted = self.call("POST", "/config/group", raw=form, source=TRUSTED_PROXY,
                           headers=dict(sso, Cookie=cookie,
                                        **{"Content-Type": "application/x-www-form-urlencoded"}))
        self.assertEqual(posted.status, 303, posted.body[:300])
        self.assertEqual(self.query("SELECT Audit_User, Audit_Action FROM tblAudit"),
                         [("ada", "add")])
        as_viewer = self.call("POST", "/config/group", raw=form, source=TRUSTED_PROXY,
                              headers={"X-Forwarded-User": "vera", "Cookie": cookie,
                                       "Content-Type": "application/x-www-form-urlencoded"})
        self.assertEqual(as_viewer.status, 403, "the role comes from the users file")
        # The API too: a viewer named by the proxy reads, without a token.
        self.assertEqual(self.call("GET", "/api/v1/groups", source=TRUSTED_PROXY,
                                   headers={"X-Forwarded-User": "vera"}).status, 200)
        self.assertEqual(self.call("GET", "/api/v1/groups", source=OTHER_PEER,
                                   headers={"X-Forwarded-User": "vera"}).status, 401)

    def test_the_openapi_document_passes_the_validator(self):
        if not os.access(ARGS.redocly, os.X_OK):
            self.skipTest("needs Redocly's validator at %s (scripts/install-deps installs it)" %
                          ARGS.redocly)
        node = shutil.which("node")
        version = subprocess.run([node, "--version"], capture_output=True, timeout=WAIT_S,
                                 text=True).stdout.strip() if node else ""
        m = re.match(r"v(\d+)\.(\d+)", version)
        if not m or (int(m.group(1)), int(m.group(2))) < (20, 19):
            self.skipTest("Redocly's validator needs Node.js 20.19 or later; found %s" %
                          (version or "none"))
        env = dict(os.environ, REDOCLY_TELEMETRY="off", REDOCLY_SUPPRESS_UPDATE_NOTICE="true",
                   NO_COLOR="1")

        def lint(document):
            path = os.path.join(self.folder, "openapi.json")
            with open(path, "w") as f:
                json.dump(document, f)
            return subprocess.run([ARGS.redocly, "lint", "--extends", "recommended-strict", path],
                                  capture_output=True, timeout=120, env=env, cwd=self.folder)

        done = lint(self.openapi)
        self.assertEqual(done.returncode, 0, done.stdout.decode() + done.stderr.decode())
        # The validator is a real one: a reference to nothing fails it.
        broken = copy.deepcopy(self.openapi)
        broken["paths"]["/api/v1/groups"]["get"]["responses"]["200"]["content"][
            "application/json"]["schema"] = {"$ref": "#/components/schemas/NoSuchRow"}
        self.assertNotEqual(lint(broken).returncode, 0)
        # It describes exactly the collections served.
        self.assertEqual(sorted(p for p in self.openapi["paths"]),
                         sorted(["/api/v1/openapi.json", "/api/v1/export", "/api/v1/import",
                                 "/api/v1/devices/{id}/parents", "/api/v1/ports/{id}/check"] +
                                ["/api/v1/%s%s" % (c, s) for c in
                                 ("groups", "devices", "ports", "templates", "smtp-servers",
                                  "maintenance-windows", "webhooks")
                                 for s in ("", "/{id}")]))


class ApiOnPostgres(ApiOnSqlite):
    """The same on a PostgreSQL database of a server of the test's own."""

    def create_database(self):
        if PgCluster.programs() is None:
            raise unittest.SkipTest("needs PostgreSQL: no initdb, pg_ctl and psql under "
                                    "/usr/lib/postgresql/*/bin (Debian package postgresql)")
        self.cluster = PgCluster()
        self.addCleanup(self.cluster.close)
        self.cluster.psql("postgres", "-c", "CREATE DATABASE monitoring")
        self.cluster.psql("monitoring", "-f", ARGS.pg_schema)
        return self.cluster.uri("monitoring")

    def query(self, sql):
        rows = self.cluster.query("monitoring", sql)
        return [tuple(None if v == "" else v for v in row) for row in rows]

    def execute(self, sql):
        self.cluster.psql("monitoring", "-c", sql)


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--wcweb", required=True)
    parser.add_argument("--schema", required=True)
    parser.add_argument("--pg-schema", required=True)
    parser.add_argument("--redocly", required=True)
    ARGS, rest = parser.parse_known_args()
    ARGS.redocly = os.path.abspath(ARGS.redocly)
    browser_test.ARGS = ARGS
    if jsonschema is None:
        print("SKIPPED: not installed: python3-jsonschema (scripts/install-deps installs it)")
        return SKIP
    program = unittest.main(argv=[sys.argv[0], *rest], exit=False, verbosity=2)
    result = program.result
    if not result.wasSuccessful():
        return 1
    return SKIP if result.testsRun > 0 and len(result.skipped) == result.testsRun else 0


if __name__ == "__main__":
    sys.exit(main())
