#!/usr/bin/env python3
"""Which sources clang-tidy must look at again, and remembering the clean ones.

A source is clean while nothing that can change its findings has changed: its own text, the
text of every project header it includes (followed through "..." includes), its compile
command, the .clang-tidy files on its path and the clang-tidy version. Each clean source
leaves a stamp file named by the hash of all that, so a stamp never needs clearing.

  tidy_stale.py stale BUILD_DIR CACHE_DIR TIDY [--all]   prints the sources to check
  tidy_stale.py mark  BUILD_DIR CACHE_DIR TIDY FILE...   stamps them clean
"""
import hashlib
import json
import os
import re
import subprocess
import sys

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)
SEARCH = [os.path.join(ROOT, d) for d in ("src", "cmd", ".")]


def read(path):
    with open(path, "rb") as f:
        return f.read()


def resolve(name, including_dir):
    for base in [including_dir] + SEARCH:
        p = os.path.normpath(os.path.join(base, name))
        if os.path.isfile(p) and p.startswith(ROOT + os.sep):
            return p
    return None


def closure(path, memo):
    """Every project file `path` reaches through quoted includes, itself included."""
    seen, todo = set(), [path]
    while todo:
        p = todo.pop()
        if p in seen:
            continue
        seen.add(p)
        if p not in memo:
            memo[p] = read(p)
        for name in INCLUDE.findall(memo[p].decode("utf-8", "replace")):
            q = resolve(name, os.path.dirname(p))
            if q:
                todo.append(q)
    return seen


def configs(path):
    out, d = [], os.path.dirname(path)
    while d.startswith(ROOT):
        c = os.path.join(d, ".clang-tidy")
        if os.path.isfile(c):
            out.append(c)
        if d == ROOT:
            break
        d = os.path.dirname(d)
    return out


def stamp_of(path, command, tidy_version, memo):
    h = hashlib.sha256()
    h.update(tidy_version.encode())
    h.update(command.replace(ROOT, "@ROOT@").encode())  # clones elsewhere share stamps
    for p in sorted(closure(path, memo)) + configs(path):
        h.update(os.path.relpath(p, ROOT).encode())
        h.update(hashlib.sha256(memo.get(p) or read(p)).digest())
    return h.hexdigest()


def sources(build_dir):
    with open(os.path.join(build_dir, "compile_commands.json")) as f:
        entries = json.load(f)
    out = {}
    for e in entries:
        p = os.path.normpath(os.path.join(e["directory"], e["file"]))
        rel = os.path.relpath(p, ROOT)
        if rel.split(os.sep)[0] in ("src", "cmd") and p.endswith(".cpp"):
            out[p] = e.get("command") or " ".join(e.get("arguments", []))
    return out


def main():
    mode, build_dir, cache_dir, tidy = sys.argv[1:5]
    rest = sys.argv[5:]
    version = subprocess.run([tidy, "--version"], capture_output=True, text=True).stdout
    os.makedirs(cache_dir, exist_ok=True)
    memo, srcs = {}, sources(build_dir)
    if mode == "stale":
        for p in sorted(srcs):
            if "--all" in rest or not os.path.exists(
                    os.path.join(cache_dir, stamp_of(p, srcs[p], version, memo))):
                print(os.path.relpath(p, ROOT))
    elif mode == "mark":
        for rel in rest:
            p = os.path.join(ROOT, rel)
            if p in srcs:
                open(os.path.join(cache_dir, stamp_of(p, srcs[p], version, memo)), "w").close()
    else:
        sys.exit("usage: tidy_stale.py stale|mark BUILD_DIR CACHE_DIR TIDY ...")


if __name__ == "__main__":
    main()
