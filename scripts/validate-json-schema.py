#!/usr/bin/python3
"""Validates JSON documents against a JSON Schema (draft 7) with Debian's python3-jsonschema.

Usage: scripts/validate-json-schema.py SCHEMA DOCUMENT...
Prints one line per violation ("DOCUMENT: at PATH: MESSAGE") and "DOCUMENT: valid" for each
document without any. Exits 0 when every document is valid, 1 when one is not (or cannot be
read), 77 when the jsonschema module is not installed.
"""
import json
import sys

try:
    import jsonschema
except ImportError:
    print("python3-jsonschema is not installed", file=sys.stderr)
    sys.exit(77)


def main(argv):
    if len(argv) < 3:
        print(__doc__.strip().splitlines()[2], file=sys.stderr)
        return 2
    with open(argv[1], encoding="utf-8") as schema_file:
        schema = json.load(schema_file)
    jsonschema.Draft7Validator.check_schema(schema)
    validator = jsonschema.Draft7Validator(schema)
    status = 0
    for name in argv[2:]:
        try:
            with open(name, encoding="utf-8") as document_file:
                document = json.load(document_file)
        except (OSError, ValueError) as error:
            print(f"{name}: cannot be read: {error}")
            status = 1
            continue
        errors = sorted(validator.iter_errors(document), key=lambda e: list(e.absolute_path))
        for error in errors:
            where = "/".join(str(part) for part in error.absolute_path)
            print(f"{name}: at /{where}: {error.message}")
        if errors:
            status = 1
        else:
            print(f"{name}: valid")
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv))
