#!/usr/bin/python3
"""Reads Prometheus exposition text on standard input with prometheus_client's own parser and
writes its samples as a JSON list of {"name", "labels", "value"}; exits 1 when the text does not
parse."""
import json
import sys

from prometheus_client.parser import text_string_to_metric_families

try:
    samples = [
        {"name": s.name, "labels": s.labels, "value": s.value}
        for family in text_string_to_metric_families(sys.stdin.read())
        for s in family.samples
    ]
except ValueError as e:
    sys.exit(f"metrics do not parse: {e}")
json.dump(samples, sys.stdout)
print()
