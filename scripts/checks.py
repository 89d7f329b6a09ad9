#!/usr/bin/env python3
"""The style checks of ./test.sh: clang-format over the C++ tree, clang-tidy over the server.

    checks.py [--jobs N] format [tidy --build BUILD]

Each check prints its findings and the script exits with 1 if there is one. Results are kept in
~/.cache/vyxweb-checks (VYX_CHECK_CACHE, else $XDG_CACHE_HOME/vyxweb-checks), keyed by a hash of all that
decides them: the tool's version, its configuration and the file's text, for clang-tidy also the compile
command and the text of every header the file includes (ninja's dependency list of the last build). A file
whose key is known is not checked again, so a run after a small change checks only what it touches.
"""

import argparse
import concurrent.futures
import hashlib
import os
import re
import shlex
import subprocess
import sys
import time

CPP_PATTERNS = ["*.cpp", "*.h", "*.hpp", "*.cc", "*.c"]
SKIP_DIRS = {".git", "var", "node_modules"}
# The server's sources: the program, its rooms and the shared library without the desktop programs' part.
TIDY_DIRS = ("vyxweb/", "common/")
TIDY_SKIP_DIRS = ("common/gui/",)
# Entries not used for this many days are removed.
CACHE_DAYS = 30
DIAG = re.compile(r"^(.+?):(\d+):(\d+): (warning|error): ")
FAILED = re.compile(r": clang-tidy endete mit -?\d+$")
SUMMARY = re.compile(r"^\d+ (warning|error)s? (and \d+ (warning|error)s? )?generated\.$")


def log(text):
    print(f"\033[1m[vyx]\033[0m {text}", file=sys.stderr, flush=True)


def sha(data):
    return hashlib.sha256(data).hexdigest()


class Cache:
    def __init__(self, kind):
        base = os.environ.get("VYX_CHECK_CACHE") or os.path.join(
            os.environ.get("XDG_CACHE_HOME") or os.path.expanduser("~/.cache"), "vyxweb-checks")
        self.dir = os.path.join(base, kind)
        os.makedirs(self.dir, exist_ok=True)
        self.prune()

    def prune(self):
        limit = time.time() - CACHE_DAYS * 86400
        for name in os.listdir(self.dir):
            path = os.path.join(self.dir, name)
            try:
                if os.path.getmtime(path) < limit:
                    os.remove(path)
            except OSError:
                pass

    def get(self, key):
        path = os.path.join(self.dir, key)
        try:
            with open(path, encoding="utf-8") as f:
                text = f.read()
            os.utime(path)
            return text
        except OSError:
            return None

    def put(self, key, text):
        path = os.path.join(self.dir, key)
        tmp = f"{path}.{os.getpid()}.tmp"
        with open(tmp, "w", encoding="utf-8") as f:
            f.write(text)
        os.replace(tmp, path)


class FileHashes:
    """The hash of each file read, once per run (the headers are shared by most files)."""

    def __init__(self):
        self.known = {}

    def __call__(self, path):
        h = self.known.get(path)
        if h is None:
            try:
                with open(path, "rb") as f:
                    h = sha(f.read())
            except OSError:
                h = "missing"
            self.known[path] = h
        return h


def tool_version(tool):
    return subprocess.run([tool, "--version"], capture_output=True, text=True, check=True).stdout


def run_parallel(jobs, func, items):
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        return list(pool.map(func, items))


def cpp_files(root):
    try:
        out = subprocess.run(["git", "-C", root, "ls-files", "-z", "--", *CPP_PATTERNS], capture_output=True,
                             check=True).stdout
        files = [f for f in out.decode().split("\0") if f]
    except (OSError, subprocess.CalledProcessError):
        files = []
        suffixes = tuple(p[1:] for p in CPP_PATTERNS)
        for dirpath, dirnames, filenames in os.walk(root):
            rel = os.path.relpath(dirpath, root)
            dirnames[:] = [d for d in dirnames
                           if d not in SKIP_DIRS and not (rel == "." and d.startswith("build"))]
            files += [os.path.normpath(os.path.join(rel, n)) for n in filenames if n.endswith(suffixes)]
    return sorted(f for f in files if os.path.isfile(os.path.join(root, f)))


def check_format(root, jobs):
    """clang-format --dry-run -Werror over every C++ file; a finding is a file that drifts."""
    cache = Cache("format")
    hashes = FileHashes()
    base = sha((tool_version("clang-format") + open(os.path.join(root, ".clang-format")).read()).encode())
    files = cpp_files(root)

    keys = {rel: sha(f"{base}\n{rel}\n{hashes(os.path.join(root, rel))}".encode()) for rel in files}
    results = {rel: cache.get(key) for rel, key in keys.items()}
    todo = [rel for rel, text in results.items() if text is None]

    def batch(rels):
        # one process for a batch: its messages name their file at the start of the line
        r = subprocess.run(["clang-format", "--dry-run", "-Werror", "--ferror-limit=3", *rels], cwd=root,
                           capture_output=True, text=True)
        texts = {rel: "" for rel in rels}
        current = None
        for line in r.stderr.splitlines(keepends=True):
            m = DIAG.match(line)
            if m and m.group(1) in texts:
                current = m.group(1)
            if current is not None:
                texts[current] += line
        if r.returncode != 0 and not any(texts.values()):
            texts[rels[0]] = f"{' '.join(rels)}: clang-format endete mit {r.returncode}\n{r.stderr}"
        for rel, text in texts.items():
            cache.put(keys[rel], text)
        return texts

    for texts in run_parallel(jobs, batch, [todo[i:i + 25] for i in range(0, len(todo), 25)]):
        results.update(texts)
    drifting = [(rel, results[rel]) for rel in files if results[rel]]
    for _, text in drifting:
        sys.stdout.write(text)
    if drifting:
        log(f"{len(drifting)} von {len(files)} C++-Dateien weichen vom Format ab (.clang-format). Beheben mit:")
        print("    clang-format -i " + " ".join(rel for rel, _ in drifting), flush=True)
        return False
    log(f"Format: {len(files)} C++-Dateien stimmen mit .clang-format überein.")
    return True


def ninja_deps(build):
    """Object file (relative to the build folder) -> the files it was compiled from, absolute."""
    out = subprocess.run(["ninja", "-C", build, "-t", "deps"], capture_output=True, text=True).stdout
    deps, current = {}, None
    for line in out.splitlines():
        if not line.strip():
            current = None
        elif not line.startswith(" "):
            obj, _, state = line.partition(": #deps")
            current = None if "STALE" in state else deps.setdefault(obj, [])
        elif current is not None:
            current.append(os.path.normpath(os.path.join(build, line.strip())))
    return deps


def command_words(entry):
    return entry["arguments"] if "arguments" in entry else shlex.split(entry["command"])


def object_of(words):
    for i, w in enumerate(words):
        if w == "-o" and i + 1 < len(words):
            return words[i + 1]
        if w.startswith("-o") and len(w) > 2:
            return w[2:]
    return None


# Flags of the sanitizer builds do not change what clang-tidy finds: a sanitizer run uses the plain run's results.
SANITIZE_FLAG = re.compile(r"^-(fsanitize|fno-sanitize-recover|fno-omit-frame-pointer)")


def check_tidy(root, build, jobs, only=None):
    """clang-tidy (.clang-tidy: the bugprone and performance checks) over the server's sources."""
    import json

    cache = Cache("tidy")
    hashes = FileHashes()
    root = os.path.realpath(root)
    build = os.path.realpath(build)
    header_filter = "^" + re.escape(root + "/") + "(" + "|".join(d.rstrip("/") for d in TIDY_DIRS) + ")/"
    configs = "".join(open(os.path.join(root, c)).read() for c in [".clang-tidy"])
    base = sha((tool_version("clang-tidy") + configs + "|".join(TIDY_DIRS)).encode())

    def neutral(text):
        return text.replace(build, "@BUILD@").replace(root, "@ROOT@")

    with open(os.path.join(build, "compile_commands.json")) as f:
        entries = json.load(f)
    deps = ninja_deps(build)
    units = {}
    for e in entries:
        path = os.path.normpath(os.path.join(e["directory"], e["file"]))
        rel = os.path.relpath(path, root)
        if rel.startswith(TIDY_DIRS) and not rel.startswith(TIDY_SKIP_DIRS):
            if not only or any(o in rel for o in only):
                units[rel] = e

    def key_of(rel, entry):
        words = [w for w in command_words(entry) if not SANITIZE_FLAG.match(w)]
        obj = object_of(words)
        files = deps.get(obj) if obj else None
        if not files:
            return None  # not built by ninja yet: checked every time
        h = hashlib.sha256(f"{base}\n{rel}\n{neutral(shlex.join(words))}\n".encode())
        for p in sorted(set(files)):
            h.update(f"{neutral(p)} {hashes(p)}\n".encode())
        return h.hexdigest()

    def one(rel):
        key = key_of(rel, units[rel])
        text = cache.get(key) if key else None
        if text is None:
            r = subprocess.run(["clang-tidy", "-p", build, "--quiet", f"--header-filter={header_filter}", rel],
                               cwd=root, capture_output=True, text=True)
            lines = [l for l in (r.stdout + r.stderr).splitlines() if not SUMMARY.match(l)]
            text = "\n".join(lines) + "\n" if lines else ""
            if r.returncode != 0 and not any(DIAG.match(l) for l in lines):
                text += f"{rel}: clang-tidy endete mit {r.returncode}\n"
            text = neutral(text)
            if key and r.returncode >= 0:  # not when a signal ended it
                cache.put(key, text)
        return text.replace("@BUILD@", build).replace("@ROOT@", root)

    started = time.time()
    findings = {}  # first line of a finding -> the finding with its notes; a header's finding comes once
    for text in run_parallel(jobs, one, sorted(units)):
        block = None
        for line in text.splitlines():
            if DIAG.match(line) or FAILED.search(line):
                block = None if line in findings else findings.setdefault(line, [line])
            elif block is not None:
                block.append(line)
    for first in sorted(findings):
        print("\n".join(findings[first]), flush=True)
    took = time.time() - started
    if findings:
        log(f"clang-tidy: {len(findings)} Befunde in {len(units)} Dateien des Servers ({took:.0f} s). Im Code "
            "beheben oder an der Zeile mit Grund unterdrücken: // NOLINT(<check>): <Grund> (docs/tests.md)")
        return False
    log(f"clang-tidy: {len(units)} Dateien des Servers ohne Befund ({took:.0f} s).")
    return True


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--jobs", "-j", type=int, default=os.cpu_count() or 2)
    parser.add_argument("--root", default=os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    parser.add_argument("--build", help="the build folder (compile_commands.json, ninja) for tidy")
    parser.add_argument("--only", action="append", help="tidy: only files whose path contains this (repeatable)")
    parser.add_argument("checks", nargs="+", choices=["format", "tidy"])
    args = parser.parse_args()
    ok = True
    for check in dict.fromkeys(args.checks):
        if check == "format":
            ok = check_format(args.root, args.jobs) and ok
        else:
            if not args.build:
                parser.error("tidy braucht --build")
            ok = check_tidy(args.root, args.build, args.jobs, args.only) and ok
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
