"""Python's ftplib as a client of bench/ftp_files.sh.

Every command signs in first (FTP, or FTP_TLS with PROT P when tls is 1)
and prints the seconds of the transfers alone, after sign-in (but parallel):

  put  HOST PORT USER PASS TLS REMOTE_DIR LOCAL_DIR
      stores every file of LOCAL_DIR into REMOTE_DIR (made when missing),
      one after the other on one control connection
  get  HOST PORT USER PASS TLS REMOTE_DIR NAMES_DIR OUT_DIR
      fetches the files named as in NAMES_DIR from REMOTE_DIR into OUT_DIR,
      one after the other on one control connection
  put1 HOST PORT USER PASS TLS REMOTE_PATH LOCAL_PATH    stores one file
  get1 HOST PORT USER PASS TLS REMOTE_PATH LOCAL_PATH    fetches one file
  parallel HOST PORT USER PASS TLS REMOTE_PATH CLIENTS SIZE
      CLIENTS processes sign in, wait until all have, then fetch REMOTE_PATH
      (SIZE bytes, checked) at once: prints the wall time from the moment
      they start fetching to the end of the last one, and the seconds from
      their start until the last had signed in
  cipher HOST PORT USER PASS
      prints the TLS version and cipher of the control connection
"""
import ftplib
import multiprocessing
import os
import ssl
import sys
import time

BLOCK = 1 << 20


def connect(host, port, user, password, tls):
    if tls:
        # Loopback with the servers' self-signed certificate.
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        session = ftplib.FTP_TLS(context=context, timeout=120)
    else:
        session = ftplib.FTP(timeout=120)
    session.connect(host, port)
    session.login(user, password)
    if tls:
        session.prot_p()
    session.voidcmd("TYPE I")
    return session


def put(session, remote_dir, local_dir):
    try:
        session.mkd(remote_dir)
    except ftplib.error_perm:
        pass  # already there
    session.cwd(remote_dir)
    names = sorted(os.listdir(local_dir))
    start = time.monotonic()
    for name in names:
        with open(os.path.join(local_dir, name), "rb") as f:
            session.storbinary(f"STOR {name}", f, BLOCK)
    return time.monotonic() - start


def get(session, remote_dir, names_dir, out_dir):
    session.cwd(remote_dir)
    names = sorted(os.listdir(names_dir))
    os.makedirs(out_dir, exist_ok=True)
    start = time.monotonic()
    for name in names:
        with open(os.path.join(out_dir, name), "wb") as f:
            session.retrbinary(f"RETR {name}", f.write, BLOCK)
    return time.monotonic() - start


def put1(session, remote_path, local_path):
    with open(local_path, "rb") as f:
        start = time.monotonic()
        session.storbinary(f"STOR {remote_path}", f, BLOCK)
        return time.monotonic() - start


def get1(session, remote_path, local_path):
    with open(local_path, "wb") as f:
        start = time.monotonic()
        session.retrbinary(f"RETR {remote_path}", f.write, BLOCK)
        f.flush()
        return time.monotonic() - start


def one_client(args, remote_path, ready, results):
    session = connect(*args)
    ready.wait()  # every client signed in: the transfers start together
    started = time.monotonic()  # system-wide clock: comparable across processes
    received = 0

    def count(block):
        nonlocal received
        received += len(block)

    session.retrbinary(f"RETR {remote_path}", count, BLOCK)
    results.put((started, time.monotonic(), received))
    session.quit()


def parallel(args, remote_path, clients, size):
    results = multiprocessing.Queue()
    ready = multiprocessing.Barrier(clients + 1)
    procs = [
        multiprocessing.Process(target=one_client, args=(args, remote_path, ready, results))
        for _ in range(clients)
    ]
    start = time.monotonic()
    for p in procs:
        p.start()
    ready.wait(timeout=600)
    signed_in = time.monotonic() - start
    got = [results.get(timeout=600) for _ in procs]
    for p in procs:
        p.join()
        if p.exitcode != 0:
            sys.exit("a client failed")
    short = [n for _, _, n in got if n != size]
    if short:
        sys.exit(f"{len(short)} clients received the wrong size: {short[0]} bytes, not {size}")
    wall = max(end for _, end, _ in got) - min(started for started, _, _ in got)
    return wall, signed_in


def main():
    command, rest = sys.argv[1], sys.argv[2:]
    if command == "cipher":
        host, port, user, password = rest
        session = connect(host, int(port), user, password, True)
        name, version, _ = session.sock.cipher()
        print(version, "/", name)
        session.quit()
        return
    host, port, user, password, tls = rest[:5]
    args = (host, int(port), user, password, tls == "1")
    rest = rest[5:]
    if command == "parallel":
        wall, signed_in = parallel(args, rest[0], int(rest[1]), int(rest[2]))
        print(f"{wall:.6f} {signed_in:.3f}")
        return
    session = connect(*args)
    seconds = {"put": put, "get": get, "put1": put1, "get1": get1}[command](session, *rest)
    session.quit()
    print(f"{seconds:.6f}")


if __name__ == "__main__":
    main()
