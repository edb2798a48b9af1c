#!/usr/bin/python3
"""Prints the app's start time and memory beside their floor, from one run.

The floor is the least a WebKit window costs on this machine at that moment:
twk_app_floor_window, a GTK window of the app's size with one web view of the
app window's settings, showing a static page as large as the app's page (its
style sheet and text in place of the script). The app is the release window
with the embedded web interface (twk_app_page_shell) on an agent socket served
here with the replies of a real core (twk_page_replies).

The two run at once, each on a private Xvfb display, launched together and
measured at the same moments: on a shared machine the load and the memory
pressure (to which WebKit answers by dropping caches) change from one minute
to the next, and one after the other the floor and the app met different
ones. A proportional set splits shared pages between every process that maps
them, so each figure is smaller than that program alone would show, alike for
both. For each it prints
  - the time from launch to the first picture on the screen that matches the
    settled one (for the floor its first paint; for the app its first usable
    view, the onboarding of a device without a profile), the middle of three
    launches;
  - the proportional memory of the program and its web processes after 60 s
    idle, and again once the app has shown each view (the plan, home, focus,
    Settings, pairing) and come back home; the floor sits idle as long.
Goals: memory within 1.2 times the floor, start within 1.5 times.

Run with /usr/bin/python3 (it needs Debian's numpy). TWK_WINDOW_MEMORY_OFF
(no_jit, no_dmabuf, release_unused: see WindowMemory in desktop/app/window.h)
runs the app with those settings off, the floor keeping them, to show what
each buys.
TWK_MEASURE_SHOTS=<folder> keeps a picture of each step.
"""
import ctypes
import json
import multiprocessing
import os
import random
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

import numpy

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))
BUILD = os.path.join(ROOT, "build/release/desktop/app")
APP = os.path.join(BUILD, "twk_app_page_shell")
FLOOR = os.path.join(BUILD, "twk_app_floor_window")
REPLIES = os.path.join(BUILD, "twk_page_replies")
PAGE = os.path.join(ROOT, "desktop/app/ui/dist")
IDLE_SECONDS = int(os.environ.get("TWK_IDLE_SECONDS", "60"))
SHOTS = os.environ.get("TWK_MEASURE_SHOTS")
SCREEN = (1280, 800)
# Launches whose start is measured, and how long each has to settle.
STARTS = 3
SETTLE_SECONDS = 15
MEMORY_GOAL = 1.2
START_GOAL = 1.5


def build():
    subprocess.run(["cmake", "--preset", "release"], cwd=ROOT, check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", "--preset", "release", "-j", "3", "--target",
                    "twk_app_page_shell", "twk_app_floor_window", "twk_page_replies"],
                   cwd=ROOT, check=True, stdout=subprocess.DEVNULL)


# ---------------------------------------------------------------- the display

class Display:
    """Xvfb on a display number of its own, with a connection that reads the
    screen and plays a user's keys and clicks (XTEST).

    The number is chosen at random far above the low numbers that -displayfd
    scans: a server in another PID namespace takes a lock file whose process
    it cannot see for stale and reuses the number, so a crowded low range
    loses displays under a running test."""

    def __init__(self):
        self.server = None
        for _ in range(20):
            number = random.randrange(200, 900)
            if os.path.exists(f"/tmp/.X{number}-lock"):
                continue
            server = subprocess.Popen(["/usr/bin/Xvfb", f":{number}", "-screen", "0",
                                       f"{SCREEN[0]}x{SCREEN[1]}x24", "-nolisten", "tcp"],
                                      stderr=subprocess.DEVNULL)
            for _ in range(200):
                if os.path.exists(f"/tmp/.X11-unix/X{number}") or server.poll() is not None:
                    break
                time.sleep(0.05)
            if server.poll() is None:
                self.server, self.name = server, f":{number}"
                break
        if not self.server:
            sys.exit("cannot start Xvfb")
        self.x = ctypes.CDLL("libX11.so.6")
        self.xtest = ctypes.CDLL("libXtst.so.6")
        self.x.XOpenDisplay.restype = ctypes.c_void_p
        self.x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.x.XDefaultRootWindow.restype = ctypes.c_ulong
        self.x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        self.x.XGetImage.restype = ctypes.POINTER(XImage)
        self.x.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int,
                                     ctypes.c_uint, ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
        self.x.XGetSubImage.restype = ctypes.POINTER(XImage)
        self.x.XGetSubImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int,
                                        ctypes.c_uint, ctypes.c_uint, ctypes.c_ulong, ctypes.c_int,
                                        ctypes.POINTER(XImage), ctypes.c_int, ctypes.c_int]
        self.x.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        self.x.XFlush.argtypes = [ctypes.c_void_p]
        self.xtest.XTestFakeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int,
                                                    ctypes.c_int, ctypes.c_ulong]
        self.xtest.XTestFakeButtonEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int,
                                                    ctypes.c_ulong]
        self.xtest.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int,
                                                 ctypes.c_ulong]
        self.connection = self.x.XOpenDisplay(self.name.encode())
        self.root = self.x.XDefaultRootWindow(self.connection)
        self.image = self.x.XGetImage(self.connection, self.root, 0, 0, SCREEN[0], SCREEN[1],
                                      0xFFFFFFFF, 2)  # ZPixmap
        self.lock = threading.Lock()

    def picture(self):
        """The screen's pixels, one 32-bit word each."""
        with self.lock:
            self.x.XGetSubImage(self.connection, self.root, 0, 0, SCREEN[0], SCREEN[1], 0xFFFFFFFF,
                                2, self.image, 0, 0)
            image = self.image.contents
            data = ctypes.string_at(image.data, image.bytes_per_line * image.height)
        return numpy.frombuffer(data, dtype=numpy.uint32)

    def save(self, path):
        subprocess.run(["import", "-display", self.name, "-window", "root", path], check=False)

    def click(self, x, y):
        with self.lock:
            self.xtest.XTestFakeMotionEvent(self.connection, 0, x, y, 0)
            self.xtest.XTestFakeButtonEvent(self.connection, 1, 1, 0)
            self.xtest.XTestFakeButtonEvent(self.connection, 1, 0, 0)
            self.x.XFlush(self.connection)

    def press(self, keysym, shift=False):
        shift_code = self.x.XKeysymToKeycode(self.connection, 0xFFE1)
        code = self.x.XKeysymToKeycode(self.connection, keysym)
        with self.lock:
            if shift:
                self.xtest.XTestFakeKeyEvent(self.connection, shift_code, 1, 0)
            self.xtest.XTestFakeKeyEvent(self.connection, code, 1, 0)
            self.xtest.XTestFakeKeyEvent(self.connection, code, 0, 0)
            if shift:
                self.xtest.XTestFakeKeyEvent(self.connection, shift_code, 0, 0)
            self.x.XFlush(self.connection)
        time.sleep(0.2)

    def close(self):
        self.server.terminate()
        self.server.wait()


class XImage(ctypes.Structure):
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                ("format", ctypes.c_int), ("data", ctypes.c_void_p), ("byte_order", ctypes.c_int),
                ("bitmap_unit", ctypes.c_int), ("bitmap_bit_order", ctypes.c_int),
                ("bitmap_pad", ctypes.c_int), ("depth", ctypes.c_int),
                ("bytes_per_line", ctypes.c_int), ("bits_per_pixel", ctypes.c_int)]


TAB, RETURN = 0xFF09, 0xFF0D
# Pictures that differ in fewer pixels than this are the same view (a text
# caret blinks, a clock ticks).
SAME_VIEW = 0.005


class PictureWatch:
    """Looks at the screen from the program's launch on and keeps each new
    picture with the time it first showed."""

    def __init__(self, display, started):
        self.display, self.started = display, started
        self.pictures = []
        self.running = True
        self.thread = threading.Thread(target=self.watch, daemon=True)
        self.thread.start()

    def watch(self):
        last = None
        while self.running and time.monotonic() - self.started < 30:
            picture = self.display.picture()
            at = time.monotonic() - self.started
            if last is None or numpy.count_nonzero(picture != last) > SAME_VIEW * picture.size:
                self.pictures.append((at, picture))
                last = picture
            time.sleep(0.01)

    def first_showing(self, settled):
        """Seconds from launch to the first picture that is the settled one."""
        self.running = False
        self.thread.join()
        for at, picture in self.pictures:
            if numpy.count_nonzero(picture != settled) <= SAME_VIEW * settled.size:
                return at
        return None


# ------------------------------------------------------------------ the agent

DAY_MS = 86_400_000


def goal(goal_id, title, kind, minutes, methods):
    return {"id": goal_id, "title": title, "kind": kind, "target_minutes": minutes,
            "target_count": 1, "methods": methods, "weekdays": 127, "apps": [], "sites": []}


GOALS = [goal("read-30", "Read", "key", 30, ["focus_session", "honor_declaration"]),
         goal("walk", "Walk", "habit", 0, ["honor_declaration"])]
# What the views ask the agent for, in each phase of the run.
ASKED = ["status", "today_goals", "my_role", "active_config", "auth_state", "devices_seen"]


def agent_replies(folder):
    """The replies of a real core to what the page asks in each phase: a new
    profile whose day is still to plan, the day planned, a focus session."""
    now = int(time.time() * 1000)
    minute = now // 60_000 % 1440
    profile = {"cmd": "create_profile", "label": "Desk PC", "config": {
        "schedule": {"wake": {"minutes": (minute + 1440 - 120) % 1440},
                     "bedtime": {"minutes": (minute + 600) % 1440}},
        "permits_per_day": 3, "permit_minutes": 5, "permit_cooldown_minutes": 60,
        "emergency_minutes": 15, "emergency_penalty": 1, "habit_penalty": True, "goals": GOALS,
        "free_days": 0, "essential_apps": [], "focus_apps": [], "web_allowlist": []}}
    script = [{"at_ms": now - 60_000, "request": profile}]
    requests = [("plan", None), ("home", {"cmd": "plan_day", "goals": GOALS}),
                ("focus", {"cmd": "start_focus", "goal_id": "read-30"})]
    for phase, request in requests:
        if request:
            script.append({"at_ms": now, "request": request})
        script += [{"name": f"{phase}/{cmd}", "at_ms": now, "request": {"cmd": cmd}} for cmd in ASKED]
    script_path, out_path = os.path.join(folder, "script.json"), os.path.join(folder, "replies.json")
    with open(script_path, "w") as out:
        json.dump(script, out)
    subprocess.run([REPLIES, script_path, out_path], check=True)
    with open(out_path) as replies:
        return json.load(replies)


NO_PROFILE = ('{"type":"status","agent":{"core":null,"blocked_app":null,"blocked_at_ms":null,'
              '"grace_until_ms":null,"synced_at_ms":null}}')
PAIRING = {"pairing_offer": '{"type":"text","value":"TWK1-OFFER-FOR-MEASURING"}',
           "pairing_poll": '{"type":"maybe_text","value":null}'}


class Agent:
    """Serves the agent socket from a process of its own (so that looking at
    the screen here never delays a reply): a device without a profile until
    the run moves on to a phase of `replies`. Notes what the page asked for."""

    def __init__(self, folder, replies):
        self.path = os.path.join(folder, "agent.sock")
        self.replies = replies
        self.phase_name = multiprocessing.Array("c", 32)
        self.questions = multiprocessing.Queue()
        self.asked = []
        self.listener = socket.socket(socket.AF_UNIX)
        self.listener.bind(self.path)
        self.listener.listen(16)
        self.server = multiprocessing.Process(target=self.serve, daemon=True)
        self.server.start()
        self.listener.close()

    @property
    def phase(self):
        return self.phase_name.value.decode() or None

    @phase.setter
    def phase(self, name):
        self.phase_name.value = name.encode()

    def reply(self, request):
        cmd = json.loads(request).get("cmd", "")
        self.questions.put((time.monotonic(), cmd))
        if self.phase is None and cmd == "status":
            return NO_PROFILE
        if cmd in PAIRING:
            return PAIRING[cmd]
        found = self.replies.get(f"{self.phase}/{cmd}")
        if found is None:
            return '{"type":"error","code":"error.unavailable","message":"not served here"}'
        return json.dumps(found, separators=(",", ":"))

    def serve(self):
        while True:
            client, _ = self.listener.accept()
            with client:
                line = client.makefile("rb").readline()
                client.sendall(self.reply(line).encode() + b"\n")

    def wait_for(self, cmd, since, seconds=15):
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            while not self.questions.empty():
                self.asked.append(self.questions.get())
            if any(at >= since and asked == cmd for at, asked in self.asked):
                return True
            time.sleep(0.05)
        return False

    def close(self):
        self.server.terminate()
        self.server.join()


# ------------------------------------------------------------------- memory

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
    """The sum of values of /proc/<pid>/smaps_rollup: "Pss" (shared pages
    split between the processes that map them), "Private_Clean" and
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


def memory(pid):
    """Each process of the program: its name, proportional and own KiB."""
    found = []
    for process in descendants(pid):
        try:
            with open(f"/proc/{process}/comm") as comm:
                name = comm.read().strip()
        except OSError:
            continue
        found.append((name, memory_kib(process, "Pss"),
                      memory_kib(process, "Private_Clean", "Private_Dirty")))
    return found


# --------------------------------------------------------------------- runs

def static_page(folder):
    """A page as large as the app's (its files together), with the app's
    style sheet and plain text in place of its script."""
    size, styles = 0, ""
    for base, _, names in os.walk(PAGE):
        for name in names:
            if name.endswith((".html", ".js", ".css")):
                path = os.path.join(base, name)
                size += os.path.getsize(path)
                if name.endswith(".css"):
                    with open(path) as css:
                        styles += css.read()
    head = f"<!doctype html><html><head><title>Tarnwick</title><style>{styles}</style></head><body>"
    paragraph = ("<p>Each morning the computer stays locked until the day's plan is set; "
                 "passes and focus sessions open it for a while.</p>")
    body = paragraph * max(1, (size - len(head)) // len(paragraph))
    path = os.path.join(folder, "floor.html")
    with open(path, "w") as page:
        page.write(head + body + "</body></html>")
    return path


def launch(display, command, env):
    started = time.monotonic()
    process = subprocess.Popen(command, env=dict(os.environ, DISPLAY=display.name, **env))
    return process, PictureWatch(display, started)


def open_views(display, agent):
    """Shows each view of the app once and comes back home; fails with the
    view that did not open."""
    def step(name):
        time.sleep(2)
        if SHOTS:
            display.save(os.path.join(SHOTS, f"{name}.png"))

    for phase in ["plan", "home", "focus", "home"]:
        agent.phase = phase
        since = time.monotonic()
        if not agent.wait_for("status", since):
            return f"the page stopped polling in the phase {phase}"
        step(phase)
    # From the day's heading, one step back in the focus order is the last
    # navigation item (Settings), two steps the one before it (pairing); in
    # either view one step back from its heading is its Back button.
    for view, steps, asks in [("settings", 1, "auth_state"), ("pair", 2, "pairing_offer")]:
        since = time.monotonic()
        display.click(300, 70)
        for _ in range(steps):
            display.press(TAB, shift=True)
        display.press(RETURN)
        if not agent.wait_for(asks, since):
            return f"{view} did not open"
        step(view)
        since = time.monotonic()
        display.click(240, 104)
        display.press(TAB, shift=True)
        display.press(RETURN)
        if not agent.wait_for("devices_seen", since):
            return f"Back in {view} did not lead home"
        step(f"{view}-back")
    return None


def start_time(display, command, env, together):
    """Seconds from one launch to its settled picture."""
    together.wait()
    process, watch = launch(display, command, env)
    try:
        time.sleep(SETTLE_SECONDS)
        return watch.first_showing(display.picture())
    finally:
        process.terminate()
        process.wait()


def run(name, command, env, together, agent=None):
    """One program's run on a display of its own: its start (the middle of
    a few launches: one start alone varies much on a busy machine), its
    memory after the idle time and after the views (or as long idle)."""
    display = Display()
    result = {"name": name}
    starts = [start_time(display, command, env, together) for _ in range(STARTS - 1)]
    together.wait()
    process, watch = launch(display, command, env)
    try:
        time.sleep(IDLE_SECONDS)
        together.wait()
        settled = display.picture()
        starts.append(watch.first_showing(settled))
        result["starts"] = starts
        result["start"] = None if None in starts else sorted(starts)[len(starts) // 2]
        result["idle"] = memory(process.pid)
        if SHOTS:
            display.save(os.path.join(SHOTS, f"{name}-start.png"))
        if agent:
            result["failure"] = open_views(display, agent)
        together.wait()
        time.sleep(10)
        together.wait()
        result["views"] = memory(process.pid)
    finally:
        process.terminate()
        process.wait()
        display.close()
    return result


def total(processes):
    return sum(pss for _, pss, _ in processes) / 1024


def report(floor, app):
    if floor["start"] and app["start"]:
        print(f"start to first paint (floor) {floor['start']:.3f} s; to the first usable view (app) "
              f"{app['start']:.3f} s: {app['start'] / floor['start']:.2f}x (goal: under {START_GOAL}x)")
    else:
        print("start: a program never showed its settled picture")
    for result in (floor, app):
        starts = ", ".join("-" if start is None else f"{start:.3f}" for start in result["starts"])
        print(f"    {result['name']} launches: {starts} s")
    for moment, label in [("idle", f"after {IDLE_SECONDS} s idle"),
                          ("views", "after each view once")]:
        ratio = total(app[moment]) / total(floor[moment])
        print(f"memory {label}: floor {total(floor[moment]):.1f} MB, app {total(app[moment]):.1f} MB "
              f"(proportional sets): {ratio:.2f}x (goal: under {MEMORY_GOAL}x)")
        for result in (floor, app):
            for name, pss, own in result[moment]:
                print(f"    {result['name']} {name}: proportional {pss / 1024:.1f} MB, "
                      f"own {own / 1024:.1f} MB")


def main():
    build()
    # Each run's screen is read from two threads.
    ctypes.CDLL("libX11.so.6").XInitThreads()
    if SHOTS:
        os.makedirs(SHOTS, exist_ok=True)
    folder = tempfile.mkdtemp(prefix="twk-measure-")
    try:
        agent = Agent(folder, agent_replies(folder))
        together = threading.Barrier(2, timeout=300)
        results = {}
        runs = [threading.Thread(target=lambda: results.update(
                    floor=run("floor", [FLOOR, static_page(folder)], {}, together))),
                threading.Thread(target=lambda: results.update(
                    app=run("app", [APP], {"TWK_TEST_AGENT_SOCKET": agent.path, "TZ": "UTC"},
                            together, agent)))]
        for thread in runs:
            thread.start()
        for thread in runs:
            thread.join()
        agent.close()
        floor, app = results["floor"], results["app"]
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    report(floor, app)
    if app.get("failure"):
        print(f"the app's views: {app['failure']}")
        sys.exit(1)


if __name__ == "__main__":
    main()
