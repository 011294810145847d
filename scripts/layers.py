#!/usr/bin/env python3
"""Prints the folder-level include graph of the sources and checks that it points one way.

Each production folder sits on one layer. A file may include headers of its own folder and
of folders on lower layers only: an include of a folder on the same layer or above is an
error, and so is a CMake target of one folder linking the target of another folder that it
may not include. Tools, tests, benchmarks, fuzz targets and examples sit above everything
and use what they need; the client library stands alone.

Usage: scripts/layers.py [--quiet]   (exit status 1 on any upward or sideways dependency)
"""
import os
import re
import sys

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

# Lowest first. Folders on one layer do not depend on each other.
LAYERS = [
    ("foundation", ["foundation", "qisvr"]),
    ("document", ["document", "cipher", "host"]),
    ("message", ["message", "intake"]),
    ("store", ["store"]),
    ("reporting", ["reporting"]),
    ("service", ["service"]),
]
# Users of the layers: they may include any layer (and the client library), never each other's
# insides except as listed.
TOP = ["tools", "tests", "bench", "fuzz", "examples"]
# The client library speaks only the wire protocol; its public headers are "logsys/...".
STANDALONE = {"client": ["client", "logsys"]}

# CMake target -> folder, for the link check.
TARGETS = {
    "foundation": "foundation", "KxQiSvr": "qisvr", "document": "document",
    "cipher": "cipher", "host": "host", "message": "message", "intake": "intake",
    "store": "store", "reporting": "reporting", "service": "service",
}

RANK = {folder: rank for rank, (_, folders) in enumerate(LAYERS) for folder in folders}
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"/]+)/[^"]*"')
SOURCE_EXT = (".h", ".hpp", ".cpp", ".cc", ".c")


def folder_of_include(name):
    return "client" if name == "logsys" else name


def scan_includes(folder):
    """{included folder: [file:line, ...]} for every quoted include of another folder."""
    edges = {}
    for dirpath, dirnames, filenames in os.walk(os.path.join(ROOT, folder)):
        dirnames[:] = [d for d in dirnames if not d.startswith(("build", "."))]
        for filename in sorted(filenames):
            if not filename.endswith(SOURCE_EXT):
                continue
            path = os.path.join(dirpath, filename)
            with open(path, encoding="utf-8", errors="replace") as f:
                for number, line in enumerate(f, 1):
                    m = INCLUDE.match(line)
                    if not m:
                        continue
                    target = folder_of_include(m.group(1))
                    if target == folder or (target not in RANK and target not in STANDALONE):
                        continue  # own folder, a system or third-party path
                    where = "%s:%d" % (os.path.relpath(path, ROOT), number)
                    edges.setdefault(target, []).append(where)
    return edges


def scan_links(folder):
    """Targets of this project that the folder's CMakeLists.txt links."""
    path = os.path.join(ROOT, folder, "CMakeLists.txt")
    if not os.path.exists(path):
        return {}
    with open(path, encoding="utf-8") as f:
        text = f.read()
    links = {}
    for m in re.finditer(r"target_link_libraries\(([^)]*)\)", text):
        words = m.group(1).split()
        for word in words[1:]:
            if word in TARGETS and TARGETS[word] != folder:
                links.setdefault(TARGETS[word], []).append(
                    "%s/CMakeLists.txt (%s)" % (folder, words[0]))
    return links


def allowed(source, target):
    if source in STANDALONE:
        return False  # the client library includes nothing of the service
    if source in TOP:
        return True
    return target in RANK and RANK[target] < RANK[source]


def main():
    quiet = "--quiet" in sys.argv[1:]
    errors = []
    out = []
    for rank, (layer, folders) in enumerate(LAYERS):
        out.append("layer %d %s: %s" % (rank, layer, ", ".join(folders)))
    out.append("users: %s; standalone: %s" % (", ".join(TOP), ", ".join(STANDALONE)))
    out.append("")
    for folder in [f for _, fs in LAYERS for f in fs] + list(STANDALONE) + TOP:
        if not os.path.isdir(os.path.join(ROOT, folder)):
            continue
        edges = scan_includes(folder)
        links = scan_links(folder) if folder in RANK else {}
        targets = sorted(set(edges) | set(links), key=lambda t: (RANK.get(t, 99), t))
        out.append("%s -> %s" % (folder, ", ".join(
            "%s(%d)" % (t, len(edges.get(t, []))) for t in targets) or "(nothing)"))
        for target in targets:
            if allowed(folder, target):
                continue
            for where in edges.get(target, []) + links.get(target, []):
                errors.append("%s: %s may not depend on %s" % (where, folder, target))
    if not quiet:
        print("\n".join(out))
    if errors:
        print("\nupward or sideways dependencies:", file=sys.stderr)
        for line in errors:
            print("  " + line, file=sys.stderr)
        return 1
    if not quiet:
        print("\nno upward or sideways dependency")
    return 0


if __name__ == "__main__":
    sys.exit(main())
