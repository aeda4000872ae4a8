"""Memory of idle signed-in FTP control connections.

Reads the resident memory of a server process and every process below it,
signs in a number of FTP sessions that then stay idle, reads the memory
again and prints one line:

    <sessions> <rss before KiB> <rss after KiB> <pss before KiB> <pss after KiB>

A server that forks per connection is counted with all its children.
    ftp_idle_sessions.py <host> <port> <user> <password> <sessions> <server pid>
"""
import ftplib
import os
import sys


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


def main():
    host, port, user, password = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
    count, server = int(sys.argv[5]), int(sys.argv[6])
    rss_before, pss_before = memory(server)
    sessions = []
    for _ in range(count):
        session = ftplib.FTP(timeout=60)
        session.connect(host, port)
        session.login(user, password)
        sessions.append(session)
    rss_after, pss_after = memory(server)
    print(count, rss_before, rss_after, pss_before, pss_after)
    for session in sessions:
        session.quit()


main()
