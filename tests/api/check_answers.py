#!/usr/bin/env python3
"""Holds every answer that the whole-binary tests received against the
interface description.

Usage: check_answers.py docs/openapi.yaml answers.jsonl

Each line of the log is one answer (method, target, status, headers, body) as
recorded by tests/http/harness.cpp. An answer fails when its path and method
have no operation, its status has no documented response, its content type
differs from the documented one, a required header is missing, or its JSON
body does not validate against the response schema. A request that matches
no documented path is held against components/responses/NoRoute, and an
OPTIONS request against components/responses/Preflight.
"""
import gzip
import json
import sys
import warnings
from urllib.parse import unquote

import yaml
from jsonschema import Draft202012Validator, RefResolver

warnings.simplefilter("ignore", DeprecationWarning)


def resolve(doc, node):
    while isinstance(node, dict) and "$ref" in node:
        ref = node["$ref"]
        assert ref.startswith("#/"), ref
        node = doc
        for part in ref[2:].split("/"):
            node = node[part.replace("~1", "/").replace("~0", "~")]
    return node


def find_operation(doc, method, path):
    """The documented operation for method and path, with its path key."""
    paths = doc.get("paths", {})
    item = paths.get(path)
    if item and method in item:
        return path, item[method]
    for key, item in paths.items():
        prefix = item.get("x-path-prefix")
        if prefix and path.startswith(prefix) and method in item:
            # Exact paths win over the prefix family.
            return key, item[method]
    return None, None


def body_bytes(rec):
    if "body_hex" in rec:
        data = bytes.fromhex(rec["body_hex"])
    else:
        data = rec.get("body", "").encode("utf-8")
    if rec.get("headers", {}).get("content-encoding", "").lower() == "gzip":
        data = gzip.decompress(data)
    return data


def check(doc, rec, validator_for):
    """Returns (route key, list of problems)."""
    method = rec["method"].lower()
    path = unquote(rec["target"].split("?", 1)[0])
    status = str(rec["status"])
    headers = rec.get("headers", {})

    if method == "options":
        key, response = "OPTIONS *", resolve(doc, doc["components"]["responses"]["Preflight"])
        if status != "204":
            return key, [f"preflight answered {status}"]
    else:
        key, op = find_operation(doc, method, path)
        if op is None:
            key, response = "no route", resolve(doc, doc["components"]["responses"]["NoRoute"])
            if status != "404":
                return f"{method.upper()} {path}", [f"undocumented route answered {status}"]
        else:
            key = f"{method.upper()} {key}"
            response = op.get("responses", {}).get(status)
            if response is None:
                return key, [f"status {status} has no documented response"]
            response = resolve(doc, response)

    problems = []
    for name, header_def in response.get("headers", {}).items():
        header_def = resolve(doc, header_def)
        value = headers.get(name.lower())
        if value is None:
            if header_def.get("required") or "schema" in header_def and "const" in header_def["schema"]:
                problems.append(f"header {name} missing")
            continue
        if "schema" in header_def:
            errors = list(validator_for(header_def["schema"]).iter_errors(value))
            problems += [f"header {name}: {e.message}" for e in errors[:1]]

    content = response.get("content")
    if method == "head" or status in ("204", "304"):
        return key, problems
    if not content:
        if body_bytes(rec):
            problems.append("a body where none is documented")
        return key, problems
    ctype = headers.get("content-type", "").split(";")[0].strip()
    if ctype not in content:
        return key, problems + [f"content type {ctype!r}, documented {sorted(content)}"]
    schema = content[ctype].get("schema")
    if schema is None:
        return key, problems
    try:
        value = json.loads(body_bytes(rec).decode("utf-8"))
    except (ValueError, OSError) as e:
        return key, problems + [f"body is not JSON: {e}"]
    for e in sorted(validator_for(schema).iter_errors(value), key=lambda e: list(e.path))[:3]:
        where = "/".join(str(p) for p in e.absolute_path)
        problems.append(f"body at /{where}: {e.message[:300]}")
    return key, problems


def main():
    if len(sys.argv) != 3:
        print(__doc__)
        return 2
    with open(sys.argv[1], encoding="utf-8") as f:
        doc = yaml.safe_load(f)
    resolver = RefResolver.from_schema(doc)

    def validator_for(schema):
        return Draft202012Validator(schema, resolver=resolver)

    try:
        with open(sys.argv[2], encoding="utf-8") as f:
            records = [json.loads(line) for line in f if line.strip()]
    except FileNotFoundError:
        records = []
    if not records:
        print("no recorded answers: run the whole-binary tests with FIELDHUB_ANSWER_LOG set")
        print("0 passed, 1 failed")
        return 1

    failures = 0
    seen = {}
    for rec in records:
        key, problems = check(doc, rec, validator_for)
        seen.setdefault(key, set()).add(str(rec["status"]))
        if problems:
            failures += 1
            if failures <= 40:
                print(f"FAIL {rec['method']} {rec['target']} -> {rec['status']}")
                for p in problems:
                    print(f"     {p}")
                print(f"     body: {rec.get('body', '<binary>')[:300]}")

    # What the document promises but no test produced: worth knowing, not a failure.
    unexercised = []
    for path, item in doc.get("paths", {}).items():
        for method, op in item.items():
            if not isinstance(op, dict) or "responses" not in op:
                continue
            key = f"{method.upper()} {path}"
            for status in op["responses"]:
                if status not in seen.get(key, set()):
                    unexercised.append(f"{key} {status}")
    routes = sorted(k for k in seen)
    print(f"checked {len(records)} answers on {len(routes)} routes against {sys.argv[1]}")
    if unexercised:
        print(f"documented but not seen in this run ({len(unexercised)}): " + ", ".join(unexercised))
    print(f"{len(records) - failures} passed, {failures} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
