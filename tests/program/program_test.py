"""End-to-end tests of the built tessaline program: its command line, and
serving a saved setup to real clients (OpenSSH sftp, paramiko, curl, lftp,
ftplib) until it is interrupted.

Run: program_test.py PATH-TO-TESSALINE
"""

import base64
import ftplib
import hashlib
import hmac
import http.server
import io
import json
import os
import re
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.request

import paramiko

PROGRAM = None
PASSWORD = "correct-horse-42"
# A hang guard, not a speed measure: how long a step may take at most.
STEP_LIMIT = 60


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Scratch:
    """A private home, data, key and shared folder for one program run."""

    def __init__(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="tessaline-e2e-")
        base = self.tmp.name
        self.data = os.path.join(base, "data")
        self.keys = os.path.join(base, "keys")
        self.root = os.path.join(base, "share")
        self.home = os.path.join(base, "home")
        for d in (self.root, self.home):
            os.makedirs(d)
        self.env = dict(os.environ)
        self.env.update({
            "HOME": self.home,
            "XDG_CONFIG_HOME": os.path.join(self.home, ".config"),
            "XDG_STATE_HOME": os.path.join(self.home, ".local", "state"),
            "TESSALINE_DATA_DIR": self.data,
            "TESSALINE_KEY_DIR": self.keys,
        })

    def close(self):
        self.tmp.cleanup()

    def run(self, *args, stdin=None):
        return subprocess.run([PROGRAM, *args], input=stdin, capture_output=True, text=True,
                              env=self.env, timeout=STEP_LIMIT)

    def setup(self, ftp=0, ftps=0, sftp=0, **extra):
        setup = {
            "ip": "127.0.0.1",
            "root": self.root,
            "ftp": {"enabled": ftp != 0, "port": ftp or 2121},
            "ftps": {"enabled": ftps != 0, "port": ftps or 2990},
            "sftp": {"enabled": sftp != 0, "port": sftp or 2222},
            "passivePorts": "",
            "accounts": [{"user": "alice", "password": PASSWORD, "read": True, "write": True,
                          "delete": True, "list": True, "home": "."}],
        }
        setup.update(extra)
        return setup

    def import_setup(self, setup):
        return self.run("setup", "import", "-", stdin=json.dumps(setup))

    def write_settings(self, settings):
        os.makedirs(self.data, exist_ok=True)
        with open(os.path.join(self.data, "settings.json"), "w") as f:
            json.dump(settings, f)


class Server:
    """`tessaline serve` running in the background, its stderr collected."""

    def __init__(self, scratch, *args):
        self.proc = subprocess.Popen([PROGRAM, "serve", *args], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                     text=True, env=scratch.env)
        self.lines = []
        self.cond = threading.Condition()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stderr:
            with self.cond:
                self.lines.append(line.rstrip("\n"))
                self.cond.notify_all()
        with self.cond:
            self.lines.append(None)  # end of output
            self.cond.notify_all()

    def wait_for(self, pattern):
        """The first line matching pattern; fails when the output ends first."""
        regex = re.compile(pattern)
        deadline = time.monotonic() + STEP_LIMIT
        with self.cond:
            while True:
                for line in self.lines:
                    if line is not None and regex.search(line):
                        return line
                if None in self.lines:
                    raise AssertionError("program ended without %r; output:\n%s" % (pattern, self.text()))
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError("no %r within %ss; output:\n%s" % (pattern, STEP_LIMIT, self.text()))
                self.cond.wait(left)

    def text(self):
        return "\n".join(line for line in self.lines if line is not None)

    def interrupt(self):
        self.proc.send_signal(signal.SIGINT)
        code = self.proc.wait(timeout=STEP_LIMIT)
        self.reader.join(timeout=STEP_LIMIT)
        return code

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.reader.join(timeout=STEP_LIMIT)
        self.proc.stderr.close()


class Receiver:
    """An HTTP server on 127.0.0.1 that records every request it gets."""

    def __init__(self):
        self.requests = []
        self.cond = threading.Condition()
        receiver = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
                with receiver.cond:
                    receiver.requests.append((self.path, dict(self.headers), body))
                    receiver.cond.notify_all()
                self.send_response(204)
                self.end_headers()

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.httpd.server_address[1]
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def wait_for(self, count):
        with self.cond:
            if not self.cond.wait_for(lambda: len(self.requests) >= count, timeout=STEP_LIMIT):
                raise AssertionError("%d of %d requests arrived" % (len(self.requests), count))

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


def api_call(port, method, path, body=None, user="alice", password=PASSWORD):
    """One admin-API request with Basic authentication: (status, body text)."""
    data = None if body is None else json.dumps(body).encode()
    request = urllib.request.Request("http://127.0.0.1:%d%s" % (port, path), data=data, method=method)
    token = base64.b64encode(("%s:%s" % (user, password)).encode()).decode()
    request.add_header("Authorization", "Basic " + token)
    if data is not None:
        request.add_header("Content-Type", "application/json")
    try:
        with urllib.request.urlopen(request, timeout=STEP_LIMIT) as answer:
            return answer.status, answer.read().decode()
    except urllib.error.HTTPError as refused:
        return refused.code, refused.read().decode()


def sftp_put(port, user, password, name, data):
    transport = paramiko.Transport(("127.0.0.1", port))
    try:
        transport.connect(username=user, password=password)
        client = paramiko.SFTPClient.from_transport(transport)
        client.putfo(io.BytesIO(data), name)
        client.close()
    finally:
        transport.close()


class CommandLineTest(unittest.TestCase):
    def setUp(self):
        self.scratch = Scratch()

    def tearDown(self):
        self.scratch.close()

    def test_usage_errors_exit_2_and_help_and_version_exit_0(self):
        for args in (["bogus"], ["window", "--bogus"], ["setup"], ["setup", "import"], ["setup", "export", "x"],
                     ["audit"], ["serve", "now"], ["serve", "--allowed-trigger-commands"]):
            with self.subTest(args=args):
                result = self.scratch.run(*args)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertIn("Usage: tessaline", result.stderr)
        # Without a command the program opens its window, which needs a display.
        self.scratch.env.pop("DISPLAY", None)
        self.scratch.env.pop("WAYLAND_DISPLAY", None)
        windowless = self.scratch.run()
        self.assertEqual(windowless.returncode, 1, windowless.stderr)
        self.assertIn('"tessaline serve"', windowless.stderr)
        helped = self.scratch.run("--help")
        self.assertEqual(helped.returncode, 0)
        self.assertIn("setup import FILE|-", helped.stdout)
        self.assertIn("--enable-script-triggers", helped.stdout)
        self.assertIn("--allowed-trigger-commands PATH[,PATH...]", helped.stdout)
        version = self.scratch.run("--version")
        self.assertEqual(version.returncode, 0)
        self.assertRegex(version.stdout, r"^tessaline \d+\.\d+\.\d+")

    def test_import_then_export_without_secrets(self):
        setup = self.scratch.setup(sftp=2222)
        setup["webhooks"] = [{"name": "notify", "enabled": False, "events": ["upload"],
                              "url": "https://example.com/hook", "secret": "hook-secret-1"}]
        result = self.scratch.import_setup(setup)
        self.assertEqual(result.returncode, 0, result.stderr)

        exported = self.scratch.run("setup", "export")
        self.assertEqual(exported.returncode, 0, exported.stderr)
        self.assertNotIn(PASSWORD, exported.stdout)
        self.assertNotIn("$2", exported.stdout)  # no bcrypt hash
        self.assertNotIn("hook-secret-1", exported.stdout)
        saved = json.loads(exported.stdout)
        self.assertEqual(saved["root"], self.scratch.root)
        self.assertEqual(saved["accounts"][0]["user"], "alice")
        self.assertTrue(saved["accounts"][0]["hasPassword"])

        # Importing the export again keeps the password hash and the secret.
        again = self.scratch.import_setup(saved)
        self.assertEqual(again.returncode, 0, again.stderr)
        reexported = json.loads(self.scratch.run("setup", "export").stdout)
        self.assertTrue(reexported["accounts"][0]["hasPassword"])
        self.assertEqual(reexported, saved)

    def test_import_refusals_exit_1_and_keep_the_saved_setup(self):
        self.assertEqual(self.scratch.import_setup(self.scratch.setup(sftp=2222)).returncode, 0)
        before = self.scratch.run("setup", "export").stdout
        bad_user = self.scratch.setup(sftp=2222)
        bad_user["accounts"][0]["user"] = "bad user"
        no_password = self.scratch.setup(sftp=2222)
        no_password["accounts"].append({"user": "bob", "read": True})
        cases = {
            "not JSON": "{",
            "not an object": "[]",
            "wrong type": json.dumps({"root": 5}),
            "bad user name": json.dumps(bad_user),
            "account without a password": json.dumps(no_password),
        }
        for name, text in cases.items():
            with self.subTest(name):
                result = self.scratch.run("setup", "import", "-", stdin=text)
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertTrue(result.stderr.startswith("tessaline: "), result.stderr)
        missing = self.scratch.run("setup", "import", os.path.join(self.scratch.home, "missing.json"))
        self.assertEqual(missing.returncode, 1)
        self.assertIn("file does not exist", missing.stderr)
        self.assertEqual(self.scratch.run("setup", "export").stdout, before)

    def test_newer_saved_format_is_neither_exported_nor_overwritten(self):
        self.assertEqual(self.scratch.import_setup(self.scratch.setup(sftp=2222)).returncode, 0)
        path = os.path.join(self.scratch.data, "profile.dat")
        with open(path, "r+b") as f:
            f.seek(4)
            f.write(b"\x02")
        with open(path, "rb") as f:
            newer = f.read()
        exported = self.scratch.run("setup", "export")
        self.assertEqual(exported.returncode, 1)
        self.assertIn("written by a newer Tessaline (format 2)", exported.stderr)
        imported = self.scratch.import_setup(self.scratch.setup(sftp=2222))
        self.assertEqual(imported.returncode, 1)
        with open(path, "rb") as f:
            self.assertEqual(f.read(), newer)


class ServeTest(unittest.TestCase):
    def setUp(self):
        self.scratch = Scratch()
        self.server = None

    def tearDown(self):
        if self.server:
            self.server.close()
        self.scratch.close()

    def test_port_in_use_gives_the_friendly_message(self):
        with socket.socket() as holder:
            holder.bind(("127.0.0.1", 0))
            holder.listen()
            port = holder.getsockname()[1]
            self.assertEqual(self.scratch.import_setup(self.scratch.setup(ftp=port)).returncode, 0)
            result = self.scratch.run("serve")
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertIn("tessaline: another program already uses port %d; choose a different port under "
                      "Advanced (" % port, result.stderr)
        self.assertIn("address already in use)", result.stderr)

    def test_serves_every_protocol_audits_and_stops_on_interrupt(self):
        ftp, ftps, sftp = free_port(), free_port(), free_port()
        self.assertEqual(self.scratch.import_setup(self.scratch.setup(ftp=ftp, ftps=ftps, sftp=sftp)).returncode, 0)
        self.scratch.write_settings({"audit": True})
        self.server = Server(self.scratch)
        started = self.server.wait_for(r"\[INFO\] Sharing started: ")
        for line in ("FTP 127.0.0.1:%d" % ftp, "FTPS 127.0.0.1:%d" % ftps, "SFTP 127.0.0.1:%d" % sftp):
            self.assertIn(line, started)

        # One program per data folder: a second one names the first and leaves.
        second = self.scratch.run("serve")
        self.assertEqual(second.returncode, 1, second.stderr)
        self.assertEqual(second.stderr, "tessaline: Tessaline is already running with the data folder %s (process %d)\n"
                         % (self.scratch.data, self.server.proc.pid))

        local = os.path.join(self.scratch.home, "payload.bin")
        payload = os.urandom(3 * 1024 * 1024 + 17)
        with open(local, "wb") as f:
            f.write(payload)

        # OpenSSH sftp: upload, then download byte for byte.
        batch = os.path.join(self.scratch.home, "batch")
        with open(batch, "w") as f:
            f.write("put %s via-sftp.bin\nget via-sftp.bin %s.back\n" % (local, local))
        env = dict(self.scratch.env, SSHPASS=PASSWORD)
        result = subprocess.run(["sshpass", "-e", "sftp", "-q", "-o", "BatchMode=no", "-b", batch, "-P", str(sftp),
                                 "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
                                 "-o", "PubkeyAuthentication=no", "-o", "LogLevel=ERROR", "alice@127.0.0.1"],
                                capture_output=True, text=True, env=env, timeout=STEP_LIMIT)
        self.assertEqual(result.returncode, 0, result.stderr)
        with open(local + ".back", "rb") as f:
            self.assertEqual(f.read(), payload)

        # paramiko sees the upload and may rename it.
        transport = paramiko.Transport(("127.0.0.1", sftp))
        transport.connect(username="alice", password=PASSWORD)
        client = paramiko.SFTPClient.from_transport(transport)
        self.assertEqual(client.stat("via-sftp.bin").st_size, len(payload))
        client.rename("via-sftp.bin", "renamed.bin")
        client.close()
        transport.close()

        # curl over explicit FTPS uploads; lftp over FTPS downloads it again.
        result = subprocess.run(["curl", "-sS", "-k", "--ssl-reqd", "--user", "alice:" + PASSWORD, "-T", local,
                                 "ftp://127.0.0.1:%d/via-ftps.bin" % ftps],
                                capture_output=True, text=True, timeout=STEP_LIMIT)
        self.assertEqual(result.returncode, 0, result.stderr)
        result = subprocess.run(["lftp", "-u", "alice," + PASSWORD, "-p", str(ftps), "-e",
                                 "set ssl:verify-certificate no; set ftp:ssl-force true; "
                                 "get via-ftps.bin -o %s.lftp; bye" % local, "127.0.0.1"],
                                capture_output=True, text=True, timeout=STEP_LIMIT)
        self.assertEqual(result.returncode, 0, result.stderr)
        with open(local + ".lftp", "rb") as f:
            self.assertEqual(f.read(), payload)

        # Plain FTP with Python's ftplib.
        with ftplib.FTP() as client:
            client.connect("127.0.0.1", ftp, timeout=STEP_LIMIT)
            client.login("alice", PASSWORD)
            client.storbinary("STOR via-ftp.bin", io.BytesIO(b"plain ftp"))
            self.assertEqual(sorted(client.nlst()), ["renamed.bin", "via-ftp.bin", "via-ftps.bin"])

        self.assertEqual(self.server.interrupt(), 0, self.server.text())
        self.assertIn("[INFO] Sharing stopped", self.server.text())

        # The trail holds the activity of every protocol and reads back intact.
        verified = self.scratch.run("audit", "verify")
        self.assertEqual(verified.returncode, 0, verified.stdout + verified.stderr)
        check = json.loads(verified.stdout)
        self.assertEqual(list(check), ["files", "records", "ok", "problem", "file", "line", "restarts"])
        self.assertTrue(check["ok"])
        audit_dir = os.path.join(self.scratch.data, "logs", "audit")
        records = []
        for name in sorted(os.listdir(audit_dir)):
            with open(os.path.join(audit_dir, name)) as f:
                records += [(name, json.loads(line)) for line in f if line.strip()]
        types = [r["type"] for _, r in records]
        self.assertEqual(types[0], "audit.started")
        self.assertIn("app.sharing_started", types)
        self.assertEqual(types[-1], "audit.stopped")
        uploads = {(r.get("protocol"), r.get("path")) for _, r in records if r["type"] == "upload"}
        self.assertIn(("sftp", "/via-sftp.bin"), uploads)
        self.assertIn(("ftps", "/via-ftps.bin"), uploads)
        self.assertIn(("ftp", "/via-ftp.bin"), uploads)
        self.assertEqual(check["records"], len(records))

        # The password never reaches the log files.
        for folder, _, files in os.walk(os.path.join(self.scratch.data, "logs")):
            for name in files:
                with open(os.path.join(folder, name), "rb") as f:
                    self.assertNotIn(PASSWORD.encode(), f.read(), name)

        # One changed character: verification fails and names the place.
        name, _ = next((n, r) for n, r in records if r["type"] == "upload")
        path = os.path.join(audit_dir, name)
        with open(path) as f:
            text = f.read()
        with open(path, "w") as f:
            f.write(text.replace("via-", "vib-", 1))
        tampered = self.scratch.run("audit", "verify")
        self.assertEqual(tampered.returncode, 1)
        check = json.loads(tampered.stdout)
        self.assertFalse(check["ok"])
        self.assertEqual(check["file"], name)
        self.assertGreater(check["line"], 0)

    def test_uploads_fire_one_signed_webhook_each(self):
        receiver = Receiver()
        self.addCleanup(receiver.close)
        ftp, sftp = free_port(), free_port()
        setup = self.scratch.setup(ftp=ftp, sftp=sftp)
        secret = "hook-secret-1"
        setup["webhooks"] = [{"name": "notify", "enabled": True, "events": ["upload"], "localNetwork": True,
                              "url": "http://127.0.0.1:%d/hook?token=t1" % receiver.port, "secret": secret}]
        self.assertEqual(self.scratch.import_setup(setup).returncode, 0)
        self.server = Server(self.scratch)
        self.server.wait_for(r"\[INFO\] Sharing started: ")
        self.server.wait_for(r"\[INFO\] Trigger engine started with 1 trigger\(s\)")

        transport = paramiko.Transport(("127.0.0.1", sftp))
        transport.connect(username="alice", password=PASSWORD)
        client = paramiko.SFTPClient.from_transport(transport)
        client.putfo(io.BytesIO(b"sftp bytes"), "/via-sftp.txt")
        client.close()
        transport.close()
        with ftplib.FTP() as client:
            client.connect("127.0.0.1", ftp, timeout=STEP_LIMIT)
            client.login("alice", PASSWORD)
            client.storbinary("STOR via-ftp.txt", io.BytesIO(b"ftp bytes!"))
        receiver.wait_for(2)
        self.server.wait_for(r"\[TRIGGER\] notify SUCCESS for event upload/\"/via-ftp.txt\"")
        self.assertEqual(self.server.interrupt(), 0, self.server.text())

        self.assertEqual(len(receiver.requests), 2)
        bodies = {}
        for path, headers, body in receiver.requests:
            self.assertEqual(path, "/hook?token=t1")
            self.assertEqual(headers["Content-Type"], "application/json")
            self.assertEqual(headers["User-Agent"], "Tessaline-Triggers/1.0")
            signed = headers["X-Tessaline-Timestamp"].encode() + b"." + body
            expected = "sha256=" + hmac.new(secret.encode(), signed, hashlib.sha256).hexdigest()
            self.assertEqual(headers["X-Tessaline-Signature"], expected)
            payload = json.loads(body)
            self.assertEqual(list(payload), sorted(payload))
            bodies[payload["protocol"]] = payload
        self.assertEqual(set(bodies), {"ftp", "sftp"})
        for protocol, name, size in (("sftp", "/via-sftp.txt", 10), ("ftp", "/via-ftp.txt", 10)):
            payload = dict(bodies[protocol])
            self.assertRegex(payload.pop("timestamp"), r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?Z$")
            self.assertEqual(payload, {"dest": "", "event": "upload", "path": name, "protocol": protocol,
                                       "size": size, "trigger": "notify", "user": "alice"})

    def test_admin_api_changes_act_at_once_and_survive_a_restart(self):
        receiver = Receiver()
        self.addCleanup(receiver.close)
        sftp, api = free_port(), free_port()
        setup = self.scratch.setup(sftp=sftp, api={"enabled": True, "port": api})
        setup["accounts"][0]["admin"] = True
        hook_url = "http://127.0.0.1:%d/hook" % receiver.port
        setup["webhooks"] = [{"name": "notify", "enabled": True, "events": ["download"], "localNetwork": True,
                              "url": hook_url}]
        self.assertEqual(self.scratch.import_setup(setup).returncode, 0)

        # A script that records its arguments, the only program triggers may start.
        record = os.path.join(self.scratch.home, "script-args.txt")
        script = os.path.join(self.scratch.home, "record.sh")
        with open(script, "w") as f:
            f.write('#!/bin/sh\nprintf "%%s\\n" "$@" >> %s\n' % record)
        os.chmod(script, 0o755)
        self.server = Server(self.scratch, "--enable-script-triggers", "--allowed-trigger-commands", script)
        self.server.wait_for(r"\[INFO\] API listening on http://127\.0\.0\.1:%d" % api)
        self.server.wait_for(r"\[INFO\] Sharing started: ")

        # An account created through the API signs in over SFTP at once, in a home of its own.
        status, text = api_call(api, "POST", "/api/accounts",
                                {"user": "bob", "pass": "bob-password-1", "perm": "read,write,list"})
        self.assertEqual((status, text), (200, '{"status":"ok"}\n'))
        sftp_put(sftp, "bob", "bob-password-1", "from-bob.txt", b"bob's bytes")
        with open(os.path.join(self.scratch.root, "bob", "from-bob.txt"), "rb") as f:
            self.assertEqual(f.read(), b"bob's bytes")

        # The local-network webhook keeps its permission when only its events change.
        status, text = api_call(api, "PUT", "/api/trigger/notify",
                                {"enabled": True, "events": ["upload"], "action": {"type": "webhook", "url": hook_url}})
        self.assertEqual(status, 200, text)
        status, text = api_call(api, "POST", "/api/triggers",
                                {"name": "record", "enabled": True, "events": ["upload"],
                                 "action": {"type": "script", "command": script, "args": ["{user}", "{path}"]}})
        self.assertEqual(status, 200, text)
        sftp_put(sftp, "bob", "bob-password-1", "/second.txt", b"2")
        receiver.wait_for(1)
        self.assertEqual(json.loads(receiver.requests[0][2])["path"], "/second.txt")
        self.server.wait_for(r"\[TRIGGER\] record SUCCESS for event upload")
        with open(record) as f:
            self.assertEqual(f.read(), "bob\n/second.txt\n")

        # A delegated caller without the webhooks right sees the hook redacted.
        status, text = api_call(api, "PUT", "/api/account/bob", {"resource_perms": "triggers"})
        self.assertEqual(status, 200, text)
        status, text = api_call(api, "GET", "/api/trigger/notify", user="bob", password="bob-password-1")
        self.assertEqual(status, 200, text)
        self.assertEqual(json.loads(text)["action"]["url"], "http://127.0.0.1:%d/***" % receiver.port)

        # Blocking an address ends the SFTP session coming from it at once.
        sock = socket.create_connection(("127.0.0.1", sftp), timeout=STEP_LIMIT, source_address=("127.0.0.2", 0))
        transport = paramiko.Transport(sock)
        self.addCleanup(transport.close)
        transport.connect(username="bob", password="bob-password-1")
        client = paramiko.SFTPClient.from_transport(transport)
        self.assertIn("from-bob.txt", client.listdir("."))
        status, text = api_call(api, "POST", "/api/config", {"ip-blacklist": "127.0.0.2"})
        self.assertEqual((status, text), (200, '{"status":"ok"}\n'))
        self.server.wait_for(r"\[AUDIT\] disconnecting sftp session \S+ \(bob\) from blocked IP 127\.0\.0\.2$")
        with self.assertRaises((OSError, EOFError, paramiko.SSHException)):
            client.listdir(".")

        self.assertEqual(self.server.interrupt(), 0, self.server.text())

        # After a restart the account and the changed webhook are still there; script
        # triggers live only as long as the run that was allowed to start them.
        exported = json.loads(self.scratch.run("setup", "export").stdout)
        self.assertIn("bob", [a["user"] for a in exported["accounts"]])
        self.assertEqual([(w["name"], w["events"], w["localNetwork"]) for w in exported["webhooks"]],
                         [("notify", ["upload"], True)])
        self.server.close()
        self.server = Server(self.scratch)
        self.server.wait_for(r"\[INFO\] Trigger engine started with 1 trigger\(s\)")
        sftp_put(sftp, "bob", "bob-password-1", "third.txt", b"3")
        receiver.wait_for(2)
        status, text = api_call(api, "GET", "/api/triggers")
        self.assertEqual([t["name"] for t in json.loads(text)["triggers"]], ["notify"])
        self.assertEqual(self.server.interrupt(), 0, self.server.text())


if __name__ == "__main__":
    PROGRAM = os.path.abspath(sys.argv.pop(1))
    unittest.main()
