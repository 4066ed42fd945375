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

It also fails on any file of the product (lib/, main/, tools/, signing/) built
for Windows that lets a path cross into or out of std::filesystem as narrow
text: mingw-w64's libstdc++ reads a narrow path in the ANSI code page and
.string() writes UTF-8, so a non-ASCII folder is corrupted on the way. Paths
go through PathFromUtf8 and PathToUtf8 (lib/base/path.h) instead; refused
are .string() / .generic_string(), a path or file stream constructed from
anything but PathFromUtf8, an empty path or a text literal, and a
std::filesystem call whose first argument is not a path.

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


NARROW_PATH_OUT = re.compile(r"\.(generic_)?string\(\)")
# A path or a file stream made from an expression: only PathFromUtf8(...), a
# text literal (ASCII names such as "log") or nothing is a safe start.
NARROW_PATH_IN = re.compile(
    r"(?:filesystem::path|fs::path|[io]?fstream)(?:\s+\w+)?\s*[({]\s*"
    r"(?!PathFromUtf8\(|\)|}|\"|[\w.]+\s*/\s*\")([^,)}]*)")
# The filesystem calls that take a path first; a std::string there converts
# implicitly through the code page.
FS_CALL = re.compile(
    r"(?:std::)?(?:filesystem|fs)::(exists|remove|remove_all|rename|status|symlink_status|is_directory"
    r"|is_regular_file|is_symlink|create_directory|create_directories|equivalent|file_size"
    r"|permissions|copy_file|copy|last_write_time|directory_iterator|recursive_directory_iterator"
    r"|canonical|weakly_canonical|absolute|read_symlink|space|resize_file)\s*(?:\w+\s*)?\(\s*([^,)]*)")
PATH_DECL = re.compile(r"filesystem::path\s*&?\s+(\w+)")
PRODUCT_DIRS = ("lib", "main", "tools", "signing")


def narrow_paths(root: pathlib.Path, path: pathlib.Path, lines: list[str]) -> list[str]:
    """Lines of a product file that pass a path as narrow text."""
    rel = path.relative_to(root)
    if rel.parts[0] not in PRODUCT_DIRS or rel.parts[:2] == ("lib", "base") and \
            rel.stem.startswith("path"):
        return []
    if re.search(r"_linux(_test)?\.(cpp|h)$", path.name):
        return []
    text = "\n".join(lines)
    path_names = set(PATH_DECL.findall(text)) | {"entry"}
    found = []
    for number, line in enumerate(lines, 1):
        code = line.split("//", 1)[0]
        where = f"{rel}:{number}: {line.strip()}"
        if NARROW_PATH_OUT.search(code):
            found.append(where)
            continue
        made = NARROW_PATH_IN.search(code)
        if made and made.group(1).strip():
            found.append(where)
            continue
        for call in FS_CALL.finditer(code):
            arg = call.group(2).strip().lstrip("*(")
            head = re.match(r"\w+", arg)
            if not arg or arg.startswith("PathFromUtf8(") or (head and head.group(0) in path_names):
                continue
            found.append(where)
            break
    return found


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
    narrow = []
    for path in sorted(files):
        platform_file = re.search(r"_windows(_test)?\.(cpp|h)$", path.name)
        lines = path.read_text(errors="replace").splitlines()
        narrow += narrow_paths(root, path, lines)
        for number, line in enumerate(lines, 1):
            where = f"{path.relative_to(root)}:{number}: {line.strip()}"
            if not platform_file and POSIX_HEADER.match(line):
                bad.append(where)
            if LOST_WAKEUP.search(line) and not line.lstrip().startswith("//"):
                hangs.append(where)
    for line in bad:
        print(f"POSIX header in a portable file: {line}", file=sys.stderr)
    for line in hangs:
        print(f"a wait that can hang under mingw-w64: {line}", file=sys.stderr)
    for line in narrow:
        print(f"a path as narrow text (use PathFromUtf8/PathToUtf8): {line}", file=sys.stderr)
    print(f"portable includes: {len(files)} files of the Windows build, {len(bad)} POSIX header(s), "
          f"{len(hangs)} wait(s) that can hang, {len(narrow)} narrow path(s)")
    return 1 if bad or hangs or narrow else 0


if __name__ == "__main__":
    sys.exit(main())
