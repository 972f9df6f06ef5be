#!/usr/bin/env python3
"""Checks that every module includes only the modules it declares.

A module is a qx_module(NAME DIR dir DEPS ... [TEST_DEPS ...]) call in the
top-level CMakeLists.txt or a module.cmake file. A file of a module's folder may
include, with a project path ("libs/...", "src/..."), headers of its own module
and of the modules its DEPS name. A dependency is declared where it is used: a
module that includes a header of another module names that module itself, even
when one of its dependencies already brings it in. Test files (*_test.cpp, and
headers named test_*.h) may also use the TEST_DEPS, the test support library and
the test doubles.

Third-party headers follow the same rule: a file includes <boost/asio/...>,
<boost/beast/...>, <curl/...>, GLib's and libnice's, usrsctp's, libsodium's,
OpenSSL's, fmt's, toml++'s or zstd's headers only when its module names the matching target
(THIRD_PARTY below); GoogleTest's only in test files or a module that names it.

Dependencies run one way, from src/ down to libs/: a module under libs/ neither
declares nor includes anything under src/. The operating system's process and
loader interfaces belong to the platform layer: outside libs/sys, no source but
a test names a /proc path, posix_spawn or dlopen. No source file anywhere in the
tree (outside the check's own test data) names asio::detached: a detached task
completes with pvk_common::log::Detached, which aborts on an exception instead
of dropping it.

Test seams follow one style: outside test files and the test support
libraries, no source declares a namespace testing or a name ending in _for_test
or _for_testing (a module's environment object in its Replaceable slot, or a
plain function whose comment says "(tests)", serves instead).

Anything else is reported, and the exit status is 1.

usage: check-module-deps.py [ROOT]
"""
import os
import re
import sys

TEST_SUPPORT = ("qx_testsupport", "qx_sys_testing")
PLATFORM_DIR = "libs/sys"
# Calls that only the platform layer makes: a /proc path, process spawning, the
# dynamic loader.
PLATFORM_CALL = re.compile(r'"/proc\b|\bposix_spawnp?\b|\bdlopen\b')
# Test seams in the styles the tree no longer uses.
SEAM_STYLE = re.compile(r"\bnamespace\s+testing\b|\b\w+_for_test(?:ing)?\b")


# Third-party headers (the include path's start) and the targets that bring
# them in: a module that includes one names one of those targets.
THIRD_PARTY = [
    (re.compile(r"boost/beast\b"), ("Beast::beast",)),
    (re.compile(r"boost/(asio|system)\b"), ("Asio::asio",)),
    (re.compile(r"boost/"), ("Boost::headers",)),
    (re.compile(r"curl/"), ("CURL::libcurl",)),
    (re.compile(r"(nice|glib|gio|gobject)/|glib(-object)?\.h$"), ("PkgConfig::NICE",)),
    (re.compile(r"usrsctp\.h$"), ("PkgConfig::USRSCTP",)),
    (re.compile(r"sodium(\.h$|/)"), ("PkgConfig::SODIUM",)),
    (re.compile(r"openssl/ssl\.h$"), ("OpenSSL::SSL",)),
    (re.compile(r"openssl/"), ("OpenSSL::Crypto", "OpenSSL::SSL")),
    (re.compile(r"fmt/"), ("fmt::fmt",)),
    (re.compile(r"toml\+\+/"), ("PkgConfig::TOMLPP",)),
    (re.compile(r"zstd\.h$"), ("PkgConfig::ZSTD",)),
    (re.compile(r"(gtest|gmock)/"), ("GTest::gtest", "GTest::gmock", "GTest::gtest_main")),
]
# What a test program links besides its module's declarations (cmake/modules.cmake).
TEST_LINKED = ("GTest::gtest", "GTest::gmock", "GTest::gtest_main")


def third_party_targets(header):
    """The targets one of which a module names to include <header>, or None for
    a header of the system or the standard library."""
    for pattern, targets in THIRD_PARTY:
        if pattern.match(header):
            return targets
    return None


def modules_of(root):
    files = [os.path.join(root, "CMakeLists.txt")]
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames[:] = [d for d in dirnames if not d.startswith(".") and not d.startswith("build")]
        files += [os.path.join(dirpath, f) for f in filenames if f == "module.cmake"]
    mods = {}
    for path in files:
        if not os.path.exists(path):
            continue
        text = re.sub(r"#[^\n]*", "", open(path, encoding="utf-8").read())
        for m in re.finditer(r"qx_module\(\s*(\w+)(.*?)\)", text, re.S):
            name, body = m.group(1), m.group(2).split()
            entry = {"dir": None, "deps": [], "test_deps": []}
            key = None
            for word in body:
                if word in ("DIR", "DEPS", "TEST_DEPS"):
                    key = word
                elif key == "DIR":
                    entry["dir"] = word.replace("${CMAKE_SOURCE_DIR}/", "")
                elif key == "DEPS":
                    entry["deps"].append(word)
                elif key == "TEST_DEPS":
                    entry["test_deps"].append(word)
            mods[name] = entry
    return mods


def closure(mods, start):
    seen, todo = set(), list(start)
    while todo:
        m = todo.pop()
        if m in seen or m not in mods:
            continue
        seen.add(m)
        todo += mods[m]["deps"]
    return seen


def carrier(mods, name, deps, owner):
    """The first of `deps` through whose own declarations `owner` is reached, if any."""
    for dep in deps:
        if dep != name and owner in closure(mods, [dep]):
            return dep
    return None


def is_test_file(name):
    return name.endswith("_test.cpp") or (name.startswith("test_") and name.endswith(".h"))


def in_dir(path, folder):
    return path == folder or path.startswith(folder + "/")


def platform_call(line):
    """The platform-only call named on a line of code, ignoring a // comment."""
    m = PLATFORM_CALL.search(line.split("//", 1)[0])
    return m.group(0).strip('"') if m else None


def seam_style(line):
    """The test seam of a refused style declared on a line of code, ignoring a
    // comment."""
    m = SEAM_STYLE.search(line.split("//", 1)[0])
    return re.sub(r"\s+", " ", m.group(0)) if m else None


def check(root):
    mods = modules_of(root)
    by_dir = {m["dir"]: name for name, m in mods.items() if m["dir"]}
    problems = []
    for name, m in sorted(mods.items()):
        folder = os.path.join(root, m["dir"] or "")
        if not m["dir"] or not os.path.isdir(folder):
            problems.append(f"{name}: folder {m['dir']} is missing")
            continue
        for unknown in m["deps"] + m["test_deps"]:
            if unknown.startswith("qx_") and unknown not in mods:
                problems.append(f"{name}: declares {unknown}, which is no module")
        lower = in_dir(m["dir"], "libs")
        if lower:
            for dep in m["deps"]:
                if dep in mods and in_dir(mods[dep]["dir"] or "", "src"):
                    problems.append(f"{name}: declares {dep} of {mods[dep]['dir']}, but libs/ never depends on src/")
        support = name in TEST_SUPPORT
        platform = in_dir(m["dir"], PLATFORM_DIR) or support
        allowed = {name, *m["deps"]}
        allowed_tests = allowed | set(m["test_deps"]) | set(TEST_SUPPORT) | set(TEST_LINKED)
        for f in sorted(os.listdir(folder)):
            if not f.endswith((".cpp", ".h")):
                continue
            test = is_test_file(f)
            ok = allowed_tests if test else allowed
            for n, line in enumerate(open(os.path.join(folder, f), encoding="utf-8"), 1):
                call = None if platform or test else platform_call(line)
                if call:
                    problems.append(f"{m['dir']}/{f}:{n}: {call} outside {PLATFORM_DIR}")
                seam = None if support or test else seam_style(line)
                if seam:
                    problems.append(f"{m['dir']}/{f}:{n}: {seam} outside tests: a test seam is the module's "
                                    f"environment slot or a function marked (tests)")
                system = re.match(r"\s*#\s*include\s*<([^>]+)>", line)
                if system:
                    targets = third_party_targets(system.group(1))
                    if targets and not ok.intersection(targets):
                        want = targets[0] if len(targets) == 1 else "any of " + ", ".join(targets)
                        problems.append(f"{m['dir']}/{f}:{n}: {name} includes <{system.group(1)}> but does not "
                                        f"declare {want}")
                    continue
                inc = re.match(r'\s*#\s*include\s+"((?:libs|src)/[^"]+)"', line)
                if not inc:
                    continue
                if lower and in_dir(inc.group(1), "src"):
                    problems.append(f"{m['dir']}/{f}:{n}: includes {inc.group(1)}, but libs/ never depends on src/")
                    continue
                owner = by_dir.get(os.path.dirname(inc.group(1)))
                if owner is None:
                    problems.append(f"{m['dir']}/{f}:{n}: {inc.group(1)} belongs to no module")
                elif owner not in ok:
                    via = carrier(mods, name, sorted(ok), owner)
                    problems.append(f"{m['dir']}/{f}:{n}: {name} includes {inc.group(1)} of {owner}, "
                                    f"which it does not declare" + (f" (it comes only through {via})" if via else ""))
    problems += detached_tokens(root)
    return problems


DETACHED = re.compile(r"\basio::detached\b")


def detached_tokens(root):
    problems = []
    for dirpath, dirnames, filenames in os.walk(root):
        rel = os.path.relpath(dirpath, root)
        dirnames[:] = sorted(d for d in dirnames if not d.startswith(".") and not d.startswith("build")
                             and os.path.normpath(os.path.join(rel, d)) != os.path.join("tests", "data"))
        for f in sorted(filenames):
            if not f.endswith((".cpp", ".h", ".hpp", ".cc")):
                continue
            path = os.path.join(dirpath, f)
            for n, line in enumerate(open(path, encoding="utf-8", errors="replace"), 1):
                if DETACHED.search(line):
                    problems.append(f"{os.path.normpath(os.path.relpath(path, root))}:{n}: asio::detached drops "
                                    f"a task's exception; use pvk_common::log::Detached")
    return problems


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..")
    problems = check(root)
    for p in problems:
        print("module deps: " + p, file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
