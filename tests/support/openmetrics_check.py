#!/usr/bin/python3
"""Reads an OpenMetrics exposition on standard input and parses it with the
reference parser. Prints one JSON line per family:
{"name": ..., "type": ..., "samples": [[name, {labels}, value], ...]}.
Exits with 1 and the parser's message when the text is rejected."""
import json
import sys

from prometheus_client.openmetrics.parser import text_string_to_metric_families

try:
    families = list(text_string_to_metric_families(sys.stdin.read()))
except Exception as error:  # the parser raises ValueError and friends
    print("rejected: %s" % error)
    sys.exit(1)
for family in families:
    print(json.dumps({
        "name": family.name,
        "type": family.type,
        "help": family.documentation,
        "samples": [[s.name, s.labels, s.value] for s in family.samples],
    }, sort_keys=True))
