#!/usr/bin/env python3
"""Prints the app's start time and its resident memory after a minute idle.

Builds the release window with the embedded web interface, starts it on a
private Xvfb display against an agent socket served here (every request gets
the status of a device without a profile), and prints:
  - the time from launch to the page's first request to the agent (the page
    has been parsed, run and painted by then);
  - the resident memory of the app and its web processes after 60 s idle.
Goals: under 1 s and under 150 MB.
"""
import os
import socket
import subprocess
import sys
import threading
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))
SHELL = os.path.join(ROOT, "build/release/desktop/app/twk_app_page_shell")
STATUS = (b'{"type":"status","agent":{"core":null,"blocked_app":null,"blocked_at_ms":null,'
          b'"grace_until_ms":null,"synced_at_ms":null}}\n')
IDLE_SECONDS = int(os.environ.get("TWK_IDLE_SECONDS", "60"))


def build():
    subprocess.run(["cmake", "--preset", "release"], cwd=ROOT, check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", "--preset", "release", "--target", "twk_app_page_shell"],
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


def memory_kib(pid, key):
    """A value of /proc/<pid>/smaps_rollup: "Rss" or "Pss" (shared pages split
    between the processes that map them)."""
    try:
        with open(f"/proc/{pid}/smaps_rollup") as rollup:
            for line in rollup:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def main():
    build()
    folder = f"/tmp/twk-measure-{os.getpid()}"
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, "agent.sock")
    listener = socket.socket(socket.AF_UNIX)
    listener.bind(path)
    listener.listen(16)
    first_request = {}
    threading.Thread(target=serve, args=(listener, first_request), daemon=True).start()

    read_end, write_end = os.pipe()
    xvfb = subprocess.Popen(["/usr/bin/Xvfb", "-displayfd", str(write_end), "-screen", "0",
                             "1280x800x24", "-nolisten", "tcp"], pass_fds=[write_end])
    os.close(write_end)
    display = ":" + os.read(read_end, 16).decode().strip()
    os.close(read_end)
    env = dict(os.environ, DISPLAY=display, TWK_TEST_AGENT_SOCKET=path)
    started = time.monotonic()
    app = subprocess.Popen([SHELL], env=env)
    try:
        while "at" not in first_request and time.monotonic() - started < 30:
            time.sleep(0.005)
        if "at" not in first_request:
            sys.exit("the page never reached the agent")
        print(f"start to the page's first request: {first_request['at'] - started:.3f} s "
              "(goal: under 1 s)")
        time.sleep(IDLE_SECONDS)
        processes = descendants(app.pid)
        for pid in processes:
            with open(f"/proc/{pid}/comm") as comm:
                name = comm.read().strip()
            print(f"  {name}: resident {memory_kib(pid, 'Rss') / 1024:.1f} MB, "
                  f"proportional {memory_kib(pid, 'Pss') / 1024:.1f} MB")
        total = sum(memory_kib(pid, "Pss") for pid in processes)
        print(f"memory after {IDLE_SECONDS} s idle: {total / 1024:.1f} MB (proportional set of "
              f"{len(processes)} processes; goal: under 150 MB)")
    finally:
        app.terminate()
        app.wait()
        xvfb.terminate()
        xvfb.wait()
        listener.close()
        os.unlink(path)
        os.rmdir(folder)


if __name__ == "__main__":
    main()
