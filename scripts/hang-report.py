#!/usr/bin/env python3
"""Watches a ctest run for tests about to reach their time limit, and writes down where each one
waits, once: its threads' states, kernel stacks and user stacks (gdb), and the same of every
program it started. ctest ends a test at its limit by killing it, which leaves nothing to tell
where it hung; this report is what test.sh prints when a run fails.

    scripts/hang-report.py TESTS_JSON DEFAULT_LIMIT REPORT_FILE

TESTS_JSON is `ctest --show-only=json-v1` of the run, which gives each test's command and limit.
A test is looked at only in its limit's last minute: gdb stops a program while it reads its
stacks, and a test with time left (the window tests may run for many minutes) must not be held up
by the watcher. Runs until it is killed, and never fails the run it watches: every look may find
its process gone.
"""

import json
import os
import subprocess
import sys
import time

LOOK_EVERY_SECONDS = 10
LAST_SECONDS_BEFORE_THE_LIMIT = 60


def read(path):
    try:
        with open(path, "rb") as file:
            return file.read()
    except OSError:
        return b""


def command_key(arguments):
    # ctest names the program by its full path and a shell may run a script by a shorter name.
    return (os.path.basename(arguments[0]),) + tuple(arguments[1:]) if arguments else ()


def limits_by_command(tests_json, default_limit):
    limits = {}
    for test in tests_json.get("tests", []):
        limit = default_limit
        for prop in test.get("properties", []):
            if prop.get("name") == "TIMEOUT" and float(prop.get("value", 0)) > 0:
                limit = float(prop["value"])
        if test.get("command"):
            limits[command_key(test["command"])] = limit
    return limits


def seconds_running(pid):
    stat = read(f"/proc/{pid}/stat").decode(errors="replace")
    if not stat:
        return None
    # The start, in clock ticks after boot, is the 22nd field, counted after the name's ")".
    started = int(stat.rsplit(")", 1)[1].split()[19])
    uptime = float(read("/proc/uptime").split()[0])
    return uptime - started / os.sysconf("SC_CLK_TCK")


def children(pid):
    found = []
    for task in os.listdir(f"/proc/{pid}/task") if os.path.isdir(f"/proc/{pid}/task") else []:
        found += [int(child) for child in read(f"/proc/{pid}/task/{task}/children").split()]
    return found


def describe(pid, out):
    arguments = read(f"/proc/{pid}/cmdline").split(b"\0")
    out.write(f"--- process {pid}: {b' '.join(arguments).decode(errors='replace').strip()}\n")
    task_folder = f"/proc/{pid}/task"
    for task in sorted(os.listdir(task_folder), key=int) if os.path.isdir(task_folder) else []:
        name = read(f"{task_folder}/{task}/comm").decode(errors="replace").strip()
        stat = read(f"{task_folder}/{task}/stat").decode(errors="replace")
        state = stat.rsplit(")", 1)[1].split()[0] if stat else "?"
        wchan = read(f"{task_folder}/{task}/wchan").decode(errors="replace")
        out.write(f"thread {task} ({name}): state {state}, waits in {wchan}\n")
        for line in read(f"{task_folder}/{task}/stack").decode(errors="replace").splitlines():
            out.write(f"    {line}\n")
    try:
        stacks = subprocess.run(
            ["gdb", "-p", str(pid), "-batch", "-nx", "-ex", "set pagination off",
             "-ex", "thread apply all bt"],
            capture_output=True, text=True, timeout=30, check=False).stdout
        out.writelines(line + "\n" for line in stacks.splitlines()
                       if line.startswith(("Thread", "#")))
    except (OSError, subprocess.TimeoutExpired):
        out.write("(gdb gave no stacks)\n")
    for child in children(pid):
        describe(child, out)


def main():
    tests_json_path, default_limit, report_path = sys.argv[1], float(sys.argv[2]), sys.argv[3]
    with open(tests_json_path, encoding="utf-8") as file:
        limits = limits_by_command(json.load(file), default_limit)
    reported = set()
    while True:
        time.sleep(LOOK_EVERY_SECONDS)
        for entry in os.listdir("/proc"):
            if not entry.isdigit() or int(entry) in reported:
                continue
            pid = int(entry)
            arguments = [argument.decode(errors="replace")
                         for argument in read(f"/proc/{pid}/cmdline").split(b"\0")[:-1]]
            limit = limits.get(command_key(arguments))
            if limit is None:
                continue
            elapsed = seconds_running(pid)
            if elapsed is None or elapsed < limit - LAST_SECONDS_BEFORE_THE_LIMIT:
                continue
            reported.add(pid)
            with open(report_path, "a", encoding="utf-8") as out:
                out.write(f"=== still running after {elapsed:.0f} s of its {limit:.0f} "
                          f"({time.strftime('%H:%M:%S', time.gmtime())} UTC)\n")
                try:
                    describe(pid, out)
                except OSError as error:
                    out.write(f"(gone while looked at: {error})\n")


if __name__ == "__main__":
    main()
