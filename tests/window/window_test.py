"""End-to-end tests of the desktop window: the built tessaline program on a
virtual display with its own session bus, observed through the screen and
the accessibility tree, driven through the application's actions (the tray's
own: app.open, app.toggle, app.quit, app.close-window) and the page.

Run inside a session bus and a display:
    dbus-run-session -- xvfb-run -a python3 window_test.py PATH-TO-TESSALINE [SCREENSHOT-DIR]
"""

import crypt
import ctypes
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

PROGRAM = None
SHOTS = None
APP_ID = "org.tessaline.Tessaline"
APP_PASSWORD = "lantern-42-x"
# A hang guard, not a speed measure: how long a step may take at most.
STEP_LIMIT = 60

QUIT_SHARING = "Sharing stops and everyone connected now is disconnected."
QUIT_IDLE = "Tessaline closes completely."
NOTICE_TITLE = "Tessaline is still running"


def until(condition, what, limit=STEP_LIMIT):
    """Polls `condition` until it answers something true; fails after the limit.
    A node that goes away while the tree is walked (the page replacing its
    own while it loads) counts as not found yet."""
    deadline = time.monotonic() + limit
    while True:
        try:
            answer = condition()
        except gi.repository.GLib.Error:
            answer = None
        if answer:
            return answer
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.1)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def listening(port):
    with socket.socket() as s:
        return s.connect_ex(("127.0.0.1", port)) == 0


class Scratch:
    """Private data, home and shared folders for one program run."""

    def __init__(self, settings=None, app_password=None, sharing_port=None):
        self.tmp = tempfile.TemporaryDirectory(prefix="tessaline-window-")
        base = self.tmp.name
        self.data = os.path.join(base, "data")
        self.home = os.path.join(base, "home")
        self.root = os.path.join(base, "share")
        runtime = os.path.join(base, "run")
        for d in (self.data, self.home, self.root, runtime):
            os.makedirs(d, mode=0o700)
        self.env = dict(os.environ)
        self.env.update({
            "HOME": self.home,
            "XDG_CONFIG_HOME": os.path.join(self.home, ".config"),
            "XDG_STATE_HOME": os.path.join(self.home, ".local", "state"),
            "XDG_RUNTIME_DIR": runtime,
            "TESSALINE_DATA_DIR": self.data,
            "TESSALINE_KEY_DIR": os.path.join(base, "keys"),
            "LANG": "C.UTF-8",
            "LC_ALL": "C.UTF-8",
            # GTK and WebKit keep caches for the life of the process that
            # the leak checker would report; the program's own code is
            # leak-checked by the other tests.
            "ASAN_OPTIONS": "detect_leaks=0",
        })
        if sharing_port is not None:
            setup = {
                "root": self.root,
                "ftp": {"enabled": True, "port": sharing_port},
                "ftps": {"enabled": False},
                "sftp": {"enabled": False},
                "accounts": [{"user": "alice", "password": "open-sesame-7", "read": True, "list": True}],
            }
            subprocess.run([PROGRAM, "setup", "import", "-"], input=json.dumps(setup).encode(), env=self.env,
                           check=True, capture_output=True, timeout=STEP_LIMIT)
        if settings is not None:
            with open(os.path.join(self.data, "settings.json"), "w") as f:
                json.dump(settings, f)
        if app_password is not None:
            with open(os.path.join(self.data, "lock"), "w") as f:
                f.write(crypt.crypt(app_password, crypt.mksalt(crypt.METHOD_BLOWFISH, rounds=1 << 10)))

    def close(self):
        self.tmp.cleanup()


class Program:
    """One run of the program; its log (stderr) is collected line by line."""

    def __init__(self, scratch, *args):
        self.proc = subprocess.Popen([PROGRAM, *args], env=scratch.env, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE, text=True)
        self.lines = []
        self.lock = threading.Lock()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stderr:
            with self.lock:
                self.lines.append(line.rstrip("\n"))

    def log(self):
        with self.lock:
            return list(self.lines)

    def wait_log(self, pattern):
        return until(lambda: next((l for l in self.log() if re.search(pattern, l)), None), f"log line {pattern!r}")

    def wait_exit(self):
        return self.proc.wait(timeout=STEP_LIMIT)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=STEP_LIMIT)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.reader.join(timeout=STEP_LIMIT)


def activate(action):
    """Activates one of the running instance's actions, as its tray menu does."""
    subprocess.run(["gdbus", "call", "--session", "--dest", APP_ID, "--object-path", "/org/tessaline/Tessaline",
                    "--method", "org.gtk.Actions.Activate", action, "[]", "{}"],
                   check=True, capture_output=True, timeout=STEP_LIMIT)


def instance_started():
    """True once the running instance answers on the bus, which it does only
    after its start-up is complete."""
    done = subprocess.run(["gdbus", "call", "--session", "--dest", APP_ID, "--object-path",
                           "/org/tessaline/Tessaline", "--method", "org.gtk.Actions.List"],
                          capture_output=True, timeout=STEP_LIMIT)
    return done.returncode == 0


# The accessibility tree of the program.

def program_nodes():
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        if app is not None and app.get_name() == "tessaline":
            yield app


def descendants(node, depth=0):
    if node is None or depth > 40:
        return
    yield node
    try:
        count = node.get_child_count()
    except gi.repository.GLib.Error:
        return
    for i in range(count):
        yield from descendants(node.get_child_at_index(i), depth + 1)


def top_levels():
    for app in program_nodes():
        for i in range(app.get_child_count()):
            child = app.get_child_at_index(i)
            if child is not None:
                yield child


def showing(node):
    states = node.get_state_set()
    return states.contains(Atspi.StateType.SHOWING) and states.contains(Atspi.StateType.VISIBLE)


def main_window():
    """The program's window when it is shown, else None."""
    return next((n for n in top_levels() if n.get_role() == Atspi.Role.FRAME and n.get_name() == "Tessaline"
                 and showing(n)), None)


def dialog_with(text):
    """A shown dialog of the program holding a label with `text`."""
    for node in top_levels():
        if node.get_role() == Atspi.Role.FRAME or not showing(node):
            continue
        if any(d.get_role() == Atspi.Role.LABEL and d.get_name() == text for d in descendants(node)):
            return node
    return None


def find(root, role, name):
    return next((n for n in descendants(root) if n.get_role() == role and n.get_name() == name), None)


def press(root, name):
    button = until(lambda: find(root, Atspi.Role.PUSH_BUTTON, name), f"button {name!r}")
    button.get_action_iface().do_action(0)


class Keyboard:
    """Key presses through the X server's test extension, as from a real
    keyboard: they reach whatever has the input focus."""

    def __init__(self):
        self.x11 = ctypes.CDLL("libX11.so.6")
        self.xtst = ctypes.CDLL("libXtst.so.6")
        self.x11.XOpenDisplay.restype = ctypes.c_void_p
        self.x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.x11.XStringToKeysym.restype = ctypes.c_ulong
        self.x11.XStringToKeysym.argtypes = [ctypes.c_char_p]
        self.x11.XKeysymToKeycode.restype = ctypes.c_ubyte
        self.x11.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        self.x11.XFlush.argtypes = [ctypes.c_void_p]
        self.xtst.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
        self.display = self.x11.XOpenDisplay(None)
        if not self.display:
            raise AssertionError("cannot open the display for key presses")

    def press(self, keysym_name):
        code = self.x11.XKeysymToKeycode(self.display, self.x11.XStringToKeysym(keysym_name.encode()))
        if code == 0:
            raise AssertionError(f"no key for {keysym_name!r}")
        self.xtst.XTestFakeKeyEvent(self.display, code, 1, 0)
        self.xtst.XTestFakeKeyEvent(self.display, code, 0, 0)
        self.x11.XFlush(self.display)

    def type(self, text):
        """Plain lower-case letters, digits and "-" only (no shift)."""
        for char in text:
            self.press("minus" if char == "-" else char)


def unlock_in_page(password):
    """Types the app password into the page's lock screen and submits it."""
    window = until(main_window, "the window")
    field = until(lambda: next((n for n in descendants(window) if n.get_role() == Atspi.Role.PASSWORD_TEXT), None),
                  "the lock screen's password field")
    field.grab_focus()
    keyboard = Keyboard()
    keyboard.type(password)
    until(lambda: field.get_text_iface().get_character_count() == len(password), "the typed password")
    keyboard.press("Return")


def running_copies(scratch):
    """Processes of the program under test on the scratch's data folder."""
    target = os.path.realpath(PROGRAM)
    marker = f"TESSALINE_DATA_DIR={scratch.data}".encode()
    count = 0
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            if os.path.realpath(f"/proc/{pid}/exe") != target:
                continue
            with open(f"/proc/{pid}/environ", "rb") as f:
                if marker in f.read().split(b"\0"):
                    count += 1
        except OSError:
            pass
    return count


def screen_colours(path):
    subprocess.run(["import", "-window", "root", path], check=True, timeout=STEP_LIMIT)
    done = subprocess.run(["/usr/bin/convert", path, "-format", "%k", "info:"], check=True, capture_output=True,
                          text=True, timeout=STEP_LIMIT)
    return int(done.stdout.strip())


class WindowTest(unittest.TestCase):
    def setUp(self):
        self.programs = []
        self.scratches = []

    def tearDown(self):
        for program in self.programs:
            program.stop()
        for scratch in self.scratches:
            scratch.close()

    def scratch(self, **kwargs):
        scratch = Scratch(**kwargs)
        self.scratches.append(scratch)
        return scratch

    def start(self, scratch, *args):
        program = Program(scratch, *args)
        self.programs.append(program)
        until(instance_started, "the program to start")
        return program

    def test_window_shows_the_page_and_a_second_launch_shows_it_again(self):
        scratch = self.scratch()
        self.start(scratch)
        window = until(main_window, "the window")
        until(lambda: find(window, Atspi.Role.DOCUMENT_WEB, "Tessaline"), "the page")
        shot = os.path.join(SHOTS, "window-share-view.png")
        # The page has drawn more than the window's plain background.
        until(lambda: screen_colours(shot) > 16, "a drawn page")

        # Closing hides the window to the tray (the default) with the one-time notice.
        activate("close-window")
        until(lambda: main_window() is None, "the window to hide")
        notice = until(lambda: dialog_with(NOTICE_TITLE), "the tray notice")
        press(notice, "OK")

        second = subprocess.run([PROGRAM], env=scratch.env, capture_output=True, text=True, timeout=STEP_LIMIT)
        self.assertEqual(second.returncode, 0, second.stderr)
        until(main_window, "the first instance's window to show again")
        self.assertEqual(running_copies(scratch), 1)

        # The notice is shown once only.
        activate("close-window")
        until(lambda: main_window() is None, "the window to hide")
        activate("open")
        until(main_window, "the window")
        self.assertIsNone(dialog_with(NOTICE_TITLE))

    def test_started_with_the_computer_shares_only_when_the_settings_ask(self):
        for start_sharing in (False, True):
            with self.subTest(startServersAtLogin=start_sharing):
                port = free_port()
                scratch = self.scratch(settings={"startServersAtLogin": start_sharing}, sharing_port=port)
                program = self.start(scratch, "--autostart")
                if start_sharing:
                    program.wait_log(r"\[INFO\] Sharing started: ")
                    self.assertTrue(listening(port))
                else:
                    self.assertFalse(listening(port))
                    self.assertFalse([l for l in program.log() if "Sharing started" in l])
                self.assertIsNone(main_window())
                activate("open")
                until(main_window, "the window")
                # Opening the window changes nothing about sharing.
                self.assertEqual(listening(port), start_sharing)
                program.stop()
                self.assertEqual(program.proc.returncode, 0, "\n".join(program.log()))

    def test_closing_to_the_tray_locks_and_tray_quit_waits_for_the_unlock(self):
        port = free_port()
        scratch = self.scratch(settings={"closeToTray": True, "startServersAtLogin": True},
                               app_password=APP_PASSWORD, sharing_port=port)
        program = self.start(scratch, "--autostart")
        program.wait_log(r"\[INFO\] Sharing started: ")

        activate("open")
        unlock_in_page(APP_PASSWORD)
        program.wait_log(r"\[INFO\] App unlocked")

        activate("close-window")
        until(lambda: main_window() is None, "the window to hide")
        program.wait_log(r"\[INFO\] App locked")
        press(until(lambda: dialog_with(NOTICE_TITLE), "the tray notice"), "OK")

        # Quit from the tray while locked shows the lock screen, not the question.
        activate("quit")
        until(main_window, "the window with the lock screen")
        self.assertIsNone(dialog_with(QUIT_SHARING))
        self.assertIsNone(program.proc.poll())

        unlock_in_page(APP_PASSWORD)
        question = until(lambda: dialog_with(QUIT_SHARING), "the quit question with the sharing text")
        press(question, "Quit")
        self.assertEqual(program.wait_exit(), 0)
        self.assertTrue([l for l in program.log() if "[INFO] Sharing stopped" in l])
        self.assertFalse(listening(port))

    def test_one_program_per_data_folder_whichever_starts_first(self):
        busy = "Tessaline is already running with the data folder"
        scratch = self.scratch(sharing_port=free_port())
        window_run = self.start(scratch)
        served = subprocess.run([PROGRAM, "serve"], env=scratch.env, capture_output=True, text=True,
                                timeout=STEP_LIMIT)
        self.assertEqual(served.returncode, 1, served.stderr)
        self.assertIn(busy, served.stderr)
        window_run.stop()

        serving = Program(scratch, "serve")
        self.programs.append(serving)
        serving.wait_log(r"\[INFO\] Sharing started: ")
        refused = subprocess.run([PROGRAM], env=scratch.env, capture_output=True, text=True, timeout=STEP_LIMIT)
        self.assertEqual(refused.returncode, 1, refused.stderr)
        self.assertIn(busy, refused.stderr)
        self.assertIsNone(main_window())

    def test_tray_toggle_starts_and_stops_sharing_and_shows_a_failure(self):
        port = free_port()
        scratch = self.scratch(sharing_port=port)
        program = self.start(scratch)
        activate("toggle")
        program.wait_log(r"\[INFO\] Sharing started: ")
        self.assertTrue(listening(port))
        activate("toggle")
        program.wait_log(r"\[INFO\] Sharing stopped")
        until(lambda: not listening(port), "the port to close")

        # Another program takes the port: the start fails and says why.
        with socket.socket() as holder:
            holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            holder.bind(("0.0.0.0", port))
            holder.listen()
            activate("toggle")
            failure = until(lambda: dialog_with("Tessaline"), "the error dialog")
            message = [d.get_name() for d in descendants(failure) if d.get_role() == Atspi.Role.LABEL]
            self.assertTrue(any(f"another program already uses port {port}" in m for m in message), message)
            press(failure, "OK")
        self.assertIsNone(program.proc.poll())

    def test_quit_asks_first_and_closing_without_tray_quits_at_once(self):
        scratch = self.scratch(settings={"closeToTray": False})
        program = self.start(scratch)
        until(main_window, "the window")

        activate("quit")
        question = until(lambda: dialog_with(QUIT_IDLE), "the quit question")
        press(question, "Cancel")
        until(lambda: dialog_with(QUIT_IDLE) is None, "the question to close")
        self.assertIsNone(program.proc.poll())

        activate("close-window")
        self.assertEqual(program.wait_exit(), 0)
        self.assertFalse([l for l in program.log() if "App locked" in l])


def main():
    global PROGRAM, SHOTS
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    PROGRAM = os.path.abspath(sys.argv.pop(1))
    SHOTS = os.path.abspath(sys.argv.pop(1)) if len(sys.argv) > 1 else tempfile.mkdtemp(prefix="tessaline-shots-")
    os.makedirs(SHOTS, exist_ok=True)
    # Missing pieces of the display stack fail the run: CI installs them.
    for tool in ("gdbus", "import"):
        if shutil.which(tool) is None:
            sys.exit(f"window tests need {tool!r} on PATH")
    if not os.environ.get("DISPLAY") or not os.environ.get("DBUS_SESSION_BUS_ADDRESS"):
        sys.exit("window tests need a display and a session bus: run them under dbus-run-session and xvfb-run")
    unittest.main()


if __name__ == "__main__":
    main()
