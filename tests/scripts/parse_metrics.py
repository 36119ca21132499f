#!/usr/bin/python3
"""Parses metrics from standard input with the Prometheus client library's own parsers and
prints what they found: "# FAMILY TYPE" per family, then "NAME{LABELS} VALUE" per sample with
the labels sorted. Exits non-zero when the text does not parse.

Usage: parse_metrics.py [--openmetrics] < text
"""
import sys

from prometheus_client.openmetrics.parser import (
    text_string_to_metric_families as parse_openmetrics,
)
from prometheus_client.parser import text_string_to_metric_families as parse_text

text = sys.stdin.read()
parse = parse_openmetrics if "--openmetrics" in sys.argv[1:] else parse_text
for family in parse(text):
    print(f"# {family.name} {family.type}")
    for sample in family.samples:
        labels = ",".join(f'{k}="{v}"' for k, v in sorted(sample.labels.items()))
        value = sample.value
        if value == int(value):
            value = int(value)
        print(f"{sample.name}{{{labels}}} {value}")
