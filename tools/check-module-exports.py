#!/usr/bin/env python3
"""Checks that a program exports, of the symbols it defines, every one that its
loadable modules name: those a module uses (they must bind to the program) and
those a module defines too (the one object of an inline function or template,
such as Asio's service ids, must stay one object for program and module).

    check-module-exports.py PROGRAM MODULE...

Reads the symbol tables with binutils' nm; prints each missing name and exits 1.
"""
import subprocess
import sys


def names(path, *flags):
    out = subprocess.run(["nm", "-P", *flags, path], check=True, capture_output=True, text=True).stdout
    result = {}
    for line in out.splitlines():
        fields = line.split()
        if len(fields) >= 2:
            result[fields[0].split("@")[0]] = fields[1]
    return result


def main(argv):
    args = argv[1:]
    if len(args) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    program, modules = args[0], args[1:]
    # Global symbols the program itself defines (lower-case types are local, "U" and "w" undefined).
    defined = {n for n, t in names(program, "--defined-only").items() if t in "BDGRSTVWiu"}
    exported = set(names(program, "-D", "--defined-only"))
    missing = set()
    for module in modules:
        missing |= (set(names(module, "-D")) & defined) - exported
    for name in sorted(missing):
        print(f"{program} does not export {name}, which a module names")
    return 1 if missing else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
