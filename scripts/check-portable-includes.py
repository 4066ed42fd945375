#!/usr/bin/env python3
"""Portable files include no POSIX header; no file waits the way that hangs on mingw-w64.

mingw-w64 ships several POSIX headers (unistd.h, fcntl.h, pthread.h,
dirent.h, ...), so a portable file that includes one may still build for
Windows while depending on POSIX. This check reads what the Windows build
compiled (compile_commands.json) and included (ninja's dependency log), and
fails on any file of the project, other than a *_windows.* platform file, that
includes a POSIX header itself.

It also fails on any file of the Windows build that uses std::stop_callback,
std::latch, std::barrier or a std semaphore: libstdc++ 12 waits for them on
its atomic wait, which without futexes can lose a wake-up and hang for good
(lib/base/context.h has the cancellation and the waits to use instead).

    scripts/check-portable-includes.py [build folder, default build/windows]
"""

import json
import pathlib
import re
import subprocess
import sys

POSIX_HEADER = re.compile(
    r"^\s*#\s*include\s*<("
    r"unistd|fcntl|pthread|dirent|pwd|grp|shadow|poll|netdb|termios|dlfcn|spawn|syslog|sched"
    r"|semaphore|libgen|strings|glob|fnmatch|ifaddrs|mntent|ftw|crypt|utmpx?|paths|endian"
    r"|sys/[\w]+|netinet/[\w]+|arpa/[\w]+|net/[\w]+|linux/[\w]+|security/[\w]+|systemd/[\w-]+"
    r"|acl/[\w]+)\.h>")


LOST_WAKEUP = re.compile(
    r"std::stop_callback|std::latch|std::barrier|std::(counting|binary)_semaphore"
    r"|^\s*#\s*include\s*<(latch|barrier|semaphore)>")


def project_files(root: pathlib.Path, build: pathlib.Path) -> set[pathlib.Path]:
    files = set()
    for entry in json.loads((build / "compile_commands.json").read_text()):
        files.add(pathlib.Path(entry["directory"], entry["file"]).resolve())
    deps = subprocess.run(["ninja", "-C", str(build), "-t", "deps"], check=True,
                          capture_output=True, text=True).stdout
    for line in deps.splitlines():
        if line.startswith("    "):
            files.add((build / line.strip()).resolve())
    return {f for f in files if f.is_relative_to(root) and not f.is_relative_to(build)}


def main() -> int:
    root = pathlib.Path(__file__).resolve().parent.parent
    build = (root / (sys.argv[1] if len(sys.argv) > 1 else "build/windows")).resolve()
    bad = []
    files = project_files(root, build)
    hangs = []
    for path in sorted(files):
        platform_file = re.search(r"_windows(_test)?\.(cpp|h)$", path.name)
        for number, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
            where = f"{path.relative_to(root)}:{number}: {line.strip()}"
            if not platform_file and POSIX_HEADER.match(line):
                bad.append(where)
            if LOST_WAKEUP.search(line) and not line.lstrip().startswith("//"):
                hangs.append(where)
    for line in bad:
        print(f"POSIX header in a portable file: {line}", file=sys.stderr)
    for line in hangs:
        print(f"a wait that can hang under mingw-w64: {line}", file=sys.stderr)
    print(f"portable includes: {len(files)} files of the Windows build, {len(bad)} POSIX header(s), "
          f"{len(hangs)} wait(s) that can hang")
    return 1 if bad or hangs else 0


if __name__ == "__main__":
    sys.exit(main())
