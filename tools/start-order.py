#!/usr/bin/env python3
"""Lists the code of the service program that its start runs, from exec to its
first answer to a pull: one input section (a function, with -ffunction-sections)
a line, or the code of a member of a static archive built without a section per
function (ARCHIVE:MEMBER(.text)). The service's link puts them together at the front of its code
(service/CMakeLists.txt), so that the start touches a few pages of the program
instead of some fifty spread over 6 MB.

    start-order.py BUILD_DIR OUT
    start-order.py --check PROGRAM LINK_MAP LIST

Builds a scratch bundle from BUILD_DIR (the service, its modules, and the test
client under the application's name, which the service admits), then runs the
service twice under valgrind's callgrind (Debian package valgrind): with a
fresh home (a first start, which makes the ID) and again with the files of the
first run, its socket and pid file among them. Each time the client pulls as
soon as the socket takes connections, and the service is stopped once the
answer came. OUT gets the section of every function either run executed, found
by its address in the link map
(BUILD_DIR/service/service.map), sorted by name. Other code that has no section
of its own cannot be moved and is left out; so are the static initialisers and
main (.text.startup), which the link gathers whole.

Run it again (and commit OUT) when the start's path changes. With --check (the
test service.start_code_is_gathered), it checks that PROGRAM was linked with
LIST: the section of the start's code is there and holds every listed section
the link kept; and that LIST has not gone stale: when more than a quarter of
its sections are no longer in the program, the start's path has changed enough
to make the list again.
"""
import base64
import bisect
import os
import pathlib
import shutil
import signal
import subprocess
import sys
import tempfile
import time

APP = "QxStartOrder"


def function_addresses(program):
    out = subprocess.run(["nm", "-P", "--defined-only", program], check=True, capture_output=True,
                         text=True).stdout
    addresses = {}
    for fields in (line.split() for line in out.splitlines()):
        if len(fields) >= 3 and fields[1] in "tTwW":
            addresses.setdefault(fields[0], []).append(int(fields[2], 16))
    return addresses


def run_once(bundle, home, out_file):
    socket = f"/tmp/{APP}-service/ipc_service"
    macos = bundle / "Contents/MacOS"
    env = {"HOME": str(home), "PATH": "/usr/bin:/bin"}
    service = subprocess.Popen(
        ["valgrind", "--tool=callgrind", "--demangle=no", "--dump-instr=no", "--compress-strings=no",
         f"--callgrind-out-file={out_file}", str(macos / "service")],
        cwd=macos, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 120
        while True:
            pulled = subprocess.run([str(macos / APP.lower()), socket, "pull", str(home / "id.out"),
                                     str(home / "settings.out")], env=env, stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL)
            if pulled.returncode == 0:
                break
            if service.poll() is not None or time.monotonic() > deadline:
                raise SystemExit("start-order: the service did not answer a pull under valgrind")
            time.sleep(0.05)
    finally:
        service.send_signal(signal.SIGTERM)
        service.wait()


START_SECTION = ".text.start"


def placed_sections(link_map):
    """The code sections the link kept, from its map: (address, size, name) of
    each input section named .text.*, and of the plain .text of each member of
    a static archive (a library built without a section per function, such as
    libsodium), named ARCHIVE:MEMBER(.text) as a linker script names it; those
    the link discarded are listed first and left out."""
    sections = []
    placed = False
    pending = None
    for line in pathlib.Path(link_map).read_text(errors="replace").splitlines():
        if not placed:
            placed = line.startswith("Linker script and memory map")
            continue
        fields = line.split()
        if pending is not None:
            # A long name stands alone; its address and size follow on the next line.
            if len(fields) >= 2 and fields[0].startswith("0x"):
                sections.append((int(fields[0], 16), int(fields[1], 16), pending))
            pending = None
            continue
        if line.startswith(" .text.") and fields:
            if len(fields) >= 3 and fields[1].startswith("0x"):
                sections.append((int(fields[1], 16), int(fields[2], 16), fields[0]))
            else:
                pending = fields[0]
        elif line.startswith(" .text ") and len(fields) == 4 and fields[3].endswith(".o)") and "(" in fields[3]:
            archive, member = fields[3][:-1].split("(", 1)
            sections.append((int(fields[1], 16), int(fields[2], 16), f"{os.path.basename(archive)}:{member}(.text)"))
    return sections


def containing(sections, address):
    starts = [s[0] for s in sections]
    i = bisect.bisect_right(starts, address) - 1
    if i >= 0 and sections[i][0] <= address < sections[i][0] + max(sections[i][1], 1):
        return sections[i][2]
    return None


def start_bounds(program):
    out = subprocess.run(["readelf", "-SW", program], check=True, capture_output=True, text=True).stdout
    for line in out.splitlines():
        fields = line.replace("[ ", "[").split()
        if len(fields) > 5 and fields[1] == START_SECTION:
            begin = int(fields[3], 16)
            return begin, begin + int(fields[5], 16)
    raise SystemExit(f"{program}: no {START_SECTION} section; it was not linked with the start's order")


def check(program, link_map, listed):
    listed = [n for n in pathlib.Path(listed).read_text().split() if n]
    begin, end = start_bounds(program)
    where = {}
    for address, _, name in placed_sections(link_map):
        where.setdefault(name, []).append(address)
    gone = [n for n in listed if n not in where]
    outside = [n for n in listed if n in where and not all(begin <= a < end for a in where[n])]
    for name in outside:
        print(f"{name}: outside {START_SECTION}")
    if outside:
        raise SystemExit(f"{len(outside)} listed sections are not in {START_SECTION}")
    if 4 * len(gone) > len(listed):
        raise SystemExit(f"{len(gone)} of the {len(listed)} listed sections are no longer in {program}: "
                         "the start's path has changed; make the list again (tools/start-order.py)")
    print(f"{len(listed) - len(gone)} of {len(listed)} listed sections in {START_SECTION} ({end - begin} bytes)")


def main(argv):
    if len(argv) == 5 and argv[1] == "--check":
        return check(argv[2], argv[3], argv[4])
    if len(argv) != 3:
        raise SystemExit(__doc__)
    if os.geteuid() != 0:
        raise SystemExit("start-order: run it as root, as the service runs (its start differs otherwise)")
    build = pathlib.Path(argv[1]).resolve()
    out = pathlib.Path(argv[2])
    program = build / "service/service"
    with tempfile.TemporaryDirectory(prefix="qx-start-order-") as tmp:
        tmp = pathlib.Path(tmp)
        bundle = tmp / "Quendrix.app"
        for sub in ("MacOS", "Resources", "PlugIns"):
            (bundle / "Contents" / sub).mkdir(parents=True)
        shutil.copy2(program, bundle / "Contents/MacOS/service")
        shutil.copy2(build / "tests/ipc_client", bundle / "Contents/MacOS" / APP.lower())
        for module in (build / "Quendrix.app/Contents/PlugIns").iterdir():
            shutil.copy2(module, bundle / "Contents/PlugIns" / module.name)
        (bundle / "Contents/Resources/custom_.txt").write_text(
            base64.b64encode(('{"app-name":"%s"}' % APP).encode()).decode())
        home = tmp / "home"
        home.mkdir()
        names = set()
        # The second run finds the socket and pid file of the first, as a restart does.
        shutil.rmtree(f"/tmp/{APP}-service", ignore_errors=True)
        for run in ("first", "again"):
            profile = tmp / f"{run}.callgrind"
            run_once(bundle, home, profile)
            for line in profile.read_text(errors="replace").splitlines():
                if line.startswith(("fn=", "cfn=")):
                    names.add(line.split("=", 1)[1].strip())
        shutil.rmtree(f"/tmp/{APP}-service", ignore_errors=True)
    # Each function run, by its address, to the input section that holds it:
    # one of its own, which the link can move (an alias such as a complete
    # object constructor is named after its base object twin's section).
    sections = sorted(placed_sections(build / "service/service.map"))
    addresses = function_addresses(program)
    chosen = set()
    for name in names:
        for address in addresses.get(name, []):
            section = containing(sections, address)
            if section and not section.startswith((".text.startup", ".text.unlikely")):
                chosen.add(section)
    out.write_text("".join(n + "\n" for n in sorted(chosen)))
    print(f"start-order: {len(chosen)} sections written to {out}")


if __name__ == "__main__":
    main(sys.argv)
