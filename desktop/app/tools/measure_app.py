#!/usr/bin/env python3
"""Prints the app's start time and its memory after a minute idle, as shipped
and with the window's memory settings left off.

Builds the release window with the embedded web interface, starts it once per
run (one run after the other, each on a private Xvfb display) against an agent
socket served here (every request gets the status of a device without a
profile), and prints for each run:
  - the proportional memory of the app and its web processes after 60 s idle
    (shared pages split between the processes that map them);
  - the time from launch to the page's first request to the agent (the page
    has been parsed, run and painted by then).
Goals: under 150 MB and under 1 s. The run "before" leaves every setting off.
The proportional figure also falls as other programs map the same libraries
(any WebKit window on the machine); the own memory beside it does not.
"""
import os
import random
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))
SHELL = os.path.join(ROOT, "build/release/desktop/app/twk_app_page_shell")
STATUS = (b'{"type":"status","agent":{"core":null,"blocked_app":null,"blocked_at_ms":null,'
          b'"grace_until_ms":null,"synced_at_ms":null}}\n')
IDLE_SECONDS = int(os.environ.get("TWK_IDLE_SECONDS", "60"))


def build():
    subprocess.run(["cmake", "--preset", "release"], cwd=ROOT, check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", "--preset", "release", "--target", "twk_app_page_shell", "-j", "3"],
                   cwd=ROOT, check=True, stdout=subprocess.DEVNULL)


def serve(listener, first_request):
    while True:
        try:
            client, _ = listener.accept()
        except OSError:
            return
        with client:
            client.makefile("rb").readline()
            first_request.setdefault("at", time.monotonic())
            client.sendall(STATUS)


def descendants(pid):
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as stat:
                    parent = int(stat.read().rsplit(")", 1)[1].split()[1])
                children.setdefault(parent, []).append(int(entry))
            except (OSError, IndexError, ValueError):
                pass
    found, todo = [], [pid]
    while todo:
        current = todo.pop()
        found.append(current)
        todo.extend(children.get(current, []))
    return found


def memory_kib(pid, *keys):
    """The sum of values of /proc/<pid>/smaps_rollup: "Rss", "Pss" (shared
    pages split between the processes that map them), "Private_Clean" and
    "Private_Dirty" (pages no other process maps)."""
    total = 0
    try:
        with open(f"/proc/{pid}/smaps_rollup") as rollup:
            for line in rollup:
                name = line.split(":")[0]
                if name in keys:
                    total += int(line.split()[1])
    except OSError:
        pass
    return total


# The window's memory settings (WindowMemory in desktop/app/window.h).
SETTINGS = ["no_jit"]
# Each run: a name and the settings it leaves off. The runs go one after the
# other: a proportional set splits shared pages between every process that
# maps them, so two windows at once would each look smaller than one alone.
# With more than one setting, add a run without each.
RUNS = [("as shipped", []), ("before (WebKit's defaults)", SETTINGS)]


def start_display():
    """Xvfb on a display number of its own, chosen at random far above the low
    numbers that -displayfd scans: a server in another PID namespace takes a
    lock file whose process it cannot see for stale and reuses the number, so
    a crowded low range loses displays under a running test."""
    for _ in range(20):
        number = random.randrange(200, 900)
        if os.path.exists(f"/tmp/.X{number}-lock"):
            continue
        xvfb = subprocess.Popen(["/usr/bin/Xvfb", f":{number}", "-screen", "0", "1280x800x24",
                                 "-nolisten", "tcp"], stderr=subprocess.DEVNULL)
        for _ in range(100):
            if os.path.exists(f"/tmp/.X11-unix/X{number}") or xvfb.poll() is not None:
                break
            time.sleep(0.05)
        if xvfb.poll() is None:
            return xvfb, f":{number}"
    sys.exit("cannot start Xvfb")


def measure(off, result):
    """Starts the shell with the settings `off` left off, on a display and an
    agent socket of its own, and fills `result` with its figures."""
    folder = tempfile.mkdtemp(prefix="twk-measure-")
    path = os.path.join(folder, "agent.sock")
    listener = socket.socket(socket.AF_UNIX)
    listener.bind(path)
    listener.listen(16)
    first_request = {}
    threading.Thread(target=serve, args=(listener, first_request), daemon=True).start()

    xvfb, display = start_display()
    env = dict(os.environ, DISPLAY=display, TWK_TEST_AGENT_SOCKET=path,
               TWK_WINDOW_MEMORY_OFF=",".join(off))
    started = time.monotonic()
    app = subprocess.Popen([SHELL], env=env)
    try:
        while "at" not in first_request and time.monotonic() - started < 30:
            time.sleep(0.005)
        if "at" not in first_request:
            result["failure"] = "the page never reached the agent"
            return
        result["start"] = first_request["at"] - started
        time.sleep(IDLE_SECONDS)
        result["processes"] = []
        for pid in descendants(app.pid):
            with open(f"/proc/{pid}/comm") as comm:
                name = comm.read().strip()
            result["processes"].append((name, memory_kib(pid, "Rss"), memory_kib(pid, "Pss"),
                                        memory_kib(pid, "Private_Clean", "Private_Dirty")))
    finally:
        app.terminate()
        app.wait()
        xvfb.terminate()
        xvfb.wait()
        listener.close()
        shutil.rmtree(folder, ignore_errors=True)


def main():
    build()
    results = [{} for _ in RUNS]
    for (_, off), result in zip(RUNS, results):
        measure(off, result)
    failed = False
    for (name, _), result in zip(RUNS, results):
        if "failure" in result:
            print(f"{name}: {result['failure']}")
            failed = True
            continue
        total = sum(pss for _, _, pss, _ in result["processes"])
        private = sum(own for _, _, _, own in result["processes"])
        print(f"{name}: memory after {IDLE_SECONDS} s idle {total / 1024:.1f} MB (proportional set "
              f"of {len(result['processes'])} processes; goal: under 150 MB), of which "
              f"{private / 1024:.1f} MB its own; start to the page's first request "
              f"{result['start']:.3f} s (goal: under 1 s)")
        for pname, rss, pss, own in result["processes"]:
            print(f"    {pname}: resident {rss / 1024:.1f} MB, proportional {pss / 1024:.1f} MB, "
                  f"own {own / 1024:.1f} MB")
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
