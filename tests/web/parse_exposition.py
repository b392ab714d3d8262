#!/usr/bin/env python3
"""Reads a Prometheus text exposition from the file named by the first argument with the
reference parser (prometheus_client.parser) and prints what it read as JSON:

  {"families": [{"name": ..., "type": ..., "help": ...,
                 "samples": [{"name": ..., "labels": {...}, "value": ...}]}]}

Exits 77 when the parser is not installed (Debian package python3-prometheus-client), 1 when
the exposition does not parse (the parser's reason on standard error).
"""
import json
import math
import sys

try:
    from prometheus_client.parser import text_string_to_metric_families
except ImportError:
    print("python3-prometheus-client is not installed", file=sys.stderr)
    sys.exit(77)


def value(v):
    # JSON has no NaN or infinities; they travel as text.
    return v if math.isfinite(v) else repr(v)


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        text = f.read()
    families = []
    try:
        for family in text_string_to_metric_families(text):
            families.append({
                "name": family.name,
                "type": family.type,
                "help": family.documentation,
                "samples": [{"name": s.name, "labels": s.labels, "value": value(s.value)}
                            for s in family.samples],
            })
    except Exception as e:  # the parser raises ValueError and others on bad input
        print(f"the exposition does not parse: {e!r}", file=sys.stderr)
        sys.exit(1)
    json.dump({"families": families}, sys.stdout, ensure_ascii=False)


if __name__ == "__main__":
    main()
