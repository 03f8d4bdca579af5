#!/usr/bin/env python3
"""Runs real programs under -Xverify:all with the verifier agent rewriting every
loaded class, and checks that nothing fails verification and that the programs
behave exactly as without the agent."""

import argparse
import glob
import os
import re
import shutil
import subprocess
import sys

REWRITES = ["identity", "nops", "entryexit", "catchall", "all", "entrybranch"]


def run(cmd, env=None):
    return subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env, timeout=600)


def class_files(root):
    out = {}
    for path in sorted(glob.glob(os.path.join(root, "**", "*.class"), recursive=True)):
        with open(path, "rb") as f:
            out[os.path.relpath(path, root)] = f.read()
    return out


def javac_feature(javac, env):
    r = run([javac, "-version"], env)
    m = re.search(r"javac (\d+)", r.stdout + r.stderr)
    return int(m.group(1)) if m else 0


def read_stats(path):
    with open(path) as f:
        return {k: int(v) for k, v in re.findall(r"(\w+)=(\d+)", f.read())}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--agent", required=True)
    ap.add_argument("--java-home", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--sources", required=True)
    ap.add_argument("--rewrites", default=",".join(REWRITES))
    args = ap.parse_args()

    java = os.path.join(args.java_home, "bin", "java")
    javac = os.path.join(args.java_home, "bin", "javac")
    env = dict(os.environ, JAVA_HOME=args.java_home)
    env.pop("JAVA_TOOL_OPTIONS", None)
    shutil.rmtree(args.work, ignore_errors=True)
    os.makedirs(args.work)

    exercise_classes = os.path.join(args.work, "exercise")
    exercise_sources = sorted(glob.glob(os.path.join(args.sources, "exercise", "*.java")))
    # Programs in jdk21/ need javac 21 or later; Exercise runs them when they are there.
    if javac_feature(javac, env) >= 21:
        exercise_sources += sorted(glob.glob(os.path.join(args.sources, "jdk21", "*.java")))
    r = run([javac, "-g", "-d", exercise_classes] + exercise_sources, env)
    if r.returncode != 0:
        print(r.stdout, r.stderr)
        return 1
    print("exercise programs: %s" % " ".join(os.path.basename(f)[:-5] for f in exercise_sources))
    project_sources = sorted(glob.glob(os.path.join(args.sources, "project", "**", "*.java"), recursive=True))
    base_project = os.path.join(args.work, "project-base")
    r = run([javac, "-g", "-d", base_project] + project_sources, env)
    if r.returncode != 0:
        print(r.stdout, r.stderr)
        return 1
    expected_classes = class_files(base_project)
    base = run([java, "-Xverify:all", "-cp", exercise_classes, "Exercise"], env)
    if base.returncode != 0:
        print(base.stdout, base.stderr)
        return 1

    failures = []
    for rewrite in args.rewrites.split(","):
        # The exercise program.
        stats_file = os.path.join(args.work, "stats-exercise-%s.txt" % rewrite)
        agent = "-agentpath:%s=%s,stats=%s" % (args.agent, rewrite, stats_file)
        r = run([java, "-Xverify:all", agent, "-cp", exercise_classes, "Exercise"], env)
        stats = read_stats(stats_file) if os.path.exists(stats_file) else {}
        print("%-9s exercise rc=%d %s" % (rewrite, r.returncode, stats))
        if r.returncode != 0 or r.stdout != base.stdout or "VerifyError" in r.stderr:
            failures.append("%s: exercise differs\n--- stdout\n%s\n--- stderr\n%s" % (rewrite, r.stdout, r.stderr[-4000:]))
        failures += check_stats(rewrite, "exercise", stats)

        # javac compiling a small project.
        out_dir = os.path.join(args.work, "project-" + rewrite)
        stats_file = os.path.join(args.work, "stats-javac-%s.txt" % rewrite)
        agent = "-J-agentpath:%s=%s,stats=%s" % (args.agent, rewrite, stats_file)
        r = run([javac, "-J-Xverify:all", agent, "-g", "-d", out_dir] + project_sources, env)
        stats = read_stats(stats_file) if os.path.exists(stats_file) else {}
        print("%-9s javac    rc=%d %s" % (rewrite, r.returncode, stats))
        if r.returncode != 0 or "VerifyError" in r.stderr or "VerifyError" in r.stdout:
            failures.append("%s: javac failed\n%s\n%s" % (rewrite, r.stdout, r.stderr[-4000:]))
        elif class_files(out_dir) != expected_classes:
            failures.append("%s: javac produced different class files" % rewrite)
        failures += check_stats(rewrite, "javac", stats)

    for f in failures:
        print("FAILED", f)
    return 1 if failures else 0


def check_stats(rewrite, program, stats):
    problems = []
    if stats.get("rewritten", 0) < 300:
        problems.append("%s/%s: too few classes rewritten: %s" % (rewrite, program, stats))
    # The test rewrites' handler only rethrows, so no method can be refused for the locals it reads.
    for key in ("refused", "unreadable", "bad_exception_table", "bad_branch", "bad_stack_map", "handler_locals"):
        if stats.get(key, 0) != 0:
            problems.append("%s/%s: %s: %s" % (rewrite, program, key, stats))
    return problems


if __name__ == "__main__":
    sys.exit(main())
