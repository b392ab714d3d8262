#!/usr/bin/env python3
"""Checks the files in dist/ that go with the metrics: the Grafana dashboard and the
Prometheus alert rules.

  dist_files_test.py SOURCE_DIR dashboard   the dashboard is JSON with the panels it promises
  dist_files_test.py SOURCE_DIR rules       the rule file is YAML with the rules it promises
  dist_files_test.py SOURCE_DIR promtool    Prometheus's promtool accepts the rules, passes
                                            their unit tests and parses every query of the
                                            dashboard (exit 77 when promtool is missing)

Every metric a query names must be one that wcweb writes (the names in web/metrics/).
"""
import glob
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

SKIP = 77


def fail(message):
    print("FAIL: " + message, file=sys.stderr)
    sys.exit(1)


def exported_names(src):
    names = set()
    for path in glob.glob(os.path.join(src, "web", "metrics", "*.cc")):
        if path.endswith("_test.cc"):
            continue
        with open(path, encoding="utf-8") as f:
            names.update(re.findall(r'"(devicemonitor_[a-z_]+)"', f.read()))
    if len(names) < 10:
        fail(f"found only {len(names)} metric names in web/metrics: {sorted(names)}")
    return names


def check_names(where, expr, names):
    used = set(re.findall(r"\bdevicemonitor_[a-z_]+", expr))
    if not used:
        fail(f"{where}: the query names no metric of the monitor: {expr}")
    unknown = used - names
    if unknown:
        fail(f"{where}: wcweb writes no metric {sorted(unknown)}: {expr}")


def dashboard_queries(src):
    with open(os.path.join(src, "dist", "grafana-dashboard.json"), encoding="utf-8") as f:
        dash = json.load(f)
    queries = []
    for panel in dash.get("panels", []):
        for t in panel.get("targets", []):
            queries.append((panel.get("title", "?"), t.get("expr", "")))
    return dash, queries


def check_dashboard(src):
    names = exported_names(src)
    dash, queries = dashboard_queries(src)
    for key in ("title", "uid", "schemaVersion", "panels", "templating"):
        if key not in dash:
            fail(f"the dashboard has no {key}")
    ids = [p.get("id") for p in dash["panels"]]
    if len(set(ids)) != len(ids):
        fail(f"panel ids repeat: {ids}")
    for p in dash["panels"]:
        for key in ("type", "title", "gridPos", "targets", "datasource"):
            if key not in p:
                fail(f"panel {p.get('title')} has no {key}")
        g = p["gridPos"]
        if g["x"] + g["w"] > 24:
            fail(f"panel {p['title']} is wider than the dashboard")
    for title, expr in queries:
        check_names(f"panel {title}", expr, names)
    # The three views the dashboard is for.
    wanted = {
        "Ports down": "devicemonitor_port_up",
        "Round-trip time per device": "avg by (group, device) (devicemonitor_port_rtt_seconds",
        "Failures per hour": 'increase(devicemonitor_events_total{type="Failure"}[1h])',
    }
    for title, fragment in wanted.items():
        found = [e for t, e in queries if t == title]
        if not found or not any(fragment in e for e in found):
            fail(f"no panel {title!r} with a query of {fragment!r}: {found}")
    variables = {v["name"] for v in dash["templating"]["list"]}
    if not {"datasource", "group"} <= variables:
        fail(f"the dashboard's variables are {sorted(variables)}")
    print(f"dashboard: {len(dash['panels'])} panels, {len(queries)} queries")


def load_rules(src):
    try:
        import yaml
    except ImportError:
        print("python3-yaml is not installed", file=sys.stderr)
        sys.exit(SKIP)
    with open(os.path.join(src, "dist", "prometheus-rules.yml"), encoding="utf-8") as f:
        return yaml.safe_load(f)


def check_rules(src):
    names = exported_names(src)
    doc = load_rules(src)
    groups = doc.get("groups") if isinstance(doc, dict) else None
    if not groups:
        fail("the rule file has no groups")
    rules = {}
    for g in groups:
        if not g.get("name") or not g.get("rules"):
            fail(f"a group without a name or rules: {g}")
        for r in g["rules"]:
            for key in ("alert", "expr", "labels", "annotations"):
                if key not in r:
                    fail(f"rule {r.get('alert')} has no {key}")
            if r["labels"].get("severity") not in ("critical", "warning"):
                fail(f"rule {r['alert']}: severity {r['labels'].get('severity')!r}")
            if "summary" not in r["annotations"]:
                fail(f"rule {r['alert']} has no summary")
            check_names(f"rule {r['alert']}", r["expr"], names)
            rules[r["alert"]] = r
    down = rules.get("DeviceMonitorPortDown")
    if down is None:
        fail(f"no DeviceMonitorPortDown among {sorted(rules)}")
    expr = " ".join(down["expr"].split())
    for fragment in ("devicemonitor_port_failed_checks > on (job, instance) group_left () "
                     "devicemonitor_monitor_failure_count",
                     "devicemonitor_port_failed_checks > 5 unless on (job, instance) "
                     "devicemonitor_monitor_failure_count"):
        if fragment not in expr:
            fail(f"DeviceMonitorPortDown lacks {fragment!r}: {expr}")
    print(f"rules: {sorted(rules)}")


def run(argv):
    r = subprocess.run(argv, capture_output=True, text=True, timeout=120)
    print(r.stdout + r.stderr)
    if r.returncode != 0:
        fail(" ".join(argv) + f" exited {r.returncode}")


def check_promtool(src):
    promtool = shutil.which("promtool")
    if promtool is None:
        print("promtool is not installed (Debian package prometheus)", file=sys.stderr)
        sys.exit(SKIP)
    run([promtool, "check", "rules", os.path.join(src, "dist", "prometheus-rules.yml")])
    run([promtool, "test", "rules", os.path.join(src, "tests", "web", "prometheus_rules_test.yml")])
    # Every query of the dashboard, with its variables given values, as a recording rule:
    # promtool then parses each with Prometheus's own parser.
    _, queries = dashboard_queries(src)
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "dashboard-queries.yml")
        with open(path, "w", encoding="utf-8") as f:
            f.write("groups:\n  - name: dashboard\n    rules:\n")
            for i, (_, expr) in enumerate(queries):
                expr = expr.replace("$group", ".*")
                f.write(f"      - record: dashboard:query_{i}\n")
                f.write(f"        expr: {json.dumps(expr)}\n")
        run([promtool, "check", "rules", path])


def main():
    src, what = sys.argv[1], sys.argv[2]
    {"dashboard": check_dashboard, "rules": check_rules, "promtool": check_promtool}[what](src)


if __name__ == "__main__":
    main()
