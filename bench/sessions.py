"""Sessions as the benchmarks' clients open them: idle ones for memory,
one after another for sign-in latency, and the bcrypt reference.

  sessions.py idle PROTO HOST PORT USER SECRET COUNT SERVER_PID
      reads the memory of SERVER_PID and every process below it, signs in
      COUNT sessions (sixteen at a time) that stay idle (SFTP ones with the
      file subsystem open), reads it again and prints
      <sessions> <rss before KiB> <rss after KiB> <pss before KiB> <pss after KiB>
  sessions.py signin PROTO HOST PORT USER SECRET COUNT
      COUNT times in turn: connect, sign in, list the home folder, leave;
      prints the median milliseconds of the sign-in alone (USER and PASS
      after the greeting and, for FTPS, the TLS handshake; the SSH
      authentication request after the key exchange) and of the whole
      (connect to listing); a "*" in USER is the session's number (1 to
      COUNT), so that each signs in to an account of its own
  sessions.py bcrypt COUNT
      the median milliseconds of one cost-10 bcrypt comparison by
      libxcrypt, which the servers use

PROTO is ftp, ftps or sftp; SECRET is the password, or for SFTP key:PATH
for an OpenSSH private key.
"""
import concurrent.futures
import ctypes
import ftplib
import os
import socket
import ssl
import statistics
import sys
import time


def children():
    below = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        # The parent follows the command name, which may hold spaces.
        parent = int(stat[stat.rindex(")") + 2 :].split()[1])
        below.setdefault(parent, []).append(int(entry))
    return below


def field_kib(path, name):
    with open(path) as f:
        for line in f:
            if line.startswith(name + ":"):
                return int(line.split()[1])
    return 0


def memory(root):
    """RSS and PSS in KiB of root and every process below it."""
    below = children()
    rss = pss = 0
    todo = [root]
    while todo:
        pid = todo.pop()
        try:
            rss += field_kib(f"/proc/{pid}/status", "VmRSS")
            pss += field_kib(f"/proc/{pid}/smaps_rollup", "Pss")
        except OSError:
            continue  # ended meanwhile
        todo.extend(below.get(pid, []))
    return rss, pss


class Ftp:
    def __init__(self, proto, host, port):
        if proto == "ftps":
            # Loopback with the servers' self-signed certificate.
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
            context.check_hostname = False
            context.verify_mode = ssl.CERT_NONE
            self.session = ftplib.FTP_TLS(context=context, timeout=60)
        else:
            self.session = ftplib.FTP(timeout=60)
        self.session.connect(host, port)
        self.tls = proto == "ftps"
        if self.tls:
            self.session.auth()

    def login(self, user, secret):
        # FTP_TLS.login would send AUTH TLS again.
        ftplib.FTP.login(self.session, user, secret)
        if self.tls:
            self.session.prot_p()

    def listing(self):
        self.session.retrlines("LIST", lambda line: None)

    def close(self):
        self.session.quit()


class Sftp:
    def __init__(self, proto, host, port):
        import paramiko  # only SFTP needs it

        self.paramiko = paramiko
        self.transport = paramiko.Transport(socket.create_connection((host, port), timeout=60))
        self.transport.start_client(timeout=60)

    def login(self, user, secret):
        if secret.startswith("key:"):
            key = self.paramiko.Ed25519Key.from_private_key_file(secret[4:])
            self.transport.auth_publickey(user, key)
        else:
            self.transport.auth_password(user, secret)
        self.sftp = self.paramiko.SFTPClient.from_transport(self.transport)

    def listing(self):
        self.sftp.listdir(".")

    def close(self):
        self.transport.close()
        # A transport thread still running when the interpreter exits may
        # crash it ("double free or corruption"), hundreds of them at once.
        self.transport.join(10)


def open_session(proto, host, port):
    return (Sftp if proto == "sftp" else Ftp)(proto, host, port)


def signed_in(proto, host, port, user, secret):
    session = open_session(proto, host, port)
    session.login(user, secret)
    return session


def idle(proto, host, port, user, secret, count, server):
    rss_before, pss_before = memory(server)
    # Sixteen at a time: one after another, 500 SSH sessions take minutes.
    with concurrent.futures.ThreadPoolExecutor(16) as pool:
        sessions = list(pool.map(lambda _: signed_in(proto, host, port, user, secret), range(count)))
    rss_after, pss_after = memory(server)
    print(count, rss_before, rss_after, pss_before, pss_after)
    for session in sessions:
        session.close()


def signin(proto, host, port, user, secret, count):
    signins, wholes = [], []
    for n in range(1, count + 1):
        start = time.perf_counter()
        session = open_session(proto, host, port)
        before = time.perf_counter()
        session.login(user.replace("*", str(n)), secret)
        signins.append(time.perf_counter() - before)
        session.listing()
        wholes.append(time.perf_counter() - start)
        session.close()
    print(f"{statistics.median(signins) * 1e3:.2f} {statistics.median(wholes) * 1e3:.2f}")


def bcrypt(count):
    lib = ctypes.CDLL("libcrypt.so.1")
    lib.crypt_gensalt.restype = lib.crypt.restype = ctypes.c_char_p
    lib.crypt_gensalt.argtypes = [ctypes.c_char_p, ctypes.c_ulong, ctypes.c_char_p, ctypes.c_int]
    stored = lib.crypt(b"reference password", lib.crypt_gensalt(b"$2b$", 10, None, 0))
    times = []
    for _ in range(count):
        start = time.perf_counter()
        lib.crypt(b"reference password", stored)
        times.append(time.perf_counter() - start)
    print(f"{statistics.median(times) * 1e3:.2f}")


def main():
    command, rest = sys.argv[1], sys.argv[2:]
    if command == "bcrypt":
        bcrypt(int(rest[0]))
        return
    proto, host, port, user, secret, count = rest[:6]
    if command == "idle":
        idle(proto, host, int(port), user, secret, int(count), int(rest[6]))
    else:
        signin(proto, host, int(port), user, secret, int(count))


main()
