"""CPU seconds used by a process and all its descendants while this runs.

    python3 bench/cpu_sampler.py PID

Prints "ready" after the first sample, samples /proc every 10 ms until
standard input closes, then prints the CPU seconds (user and system) that
PID and every process below it used in between. Processes that fork per session (and may not reap their children
in a way that counts their time) are covered by sampling each process
itself; a process that ends between two samples loses at most its last
10 ms.
"""
import os
import sys
import threading
import time

HZ = os.sysconf("SC_CLK_TCK")


def snapshot():
    """{pid: (ppid, cpu ticks)} of every process."""
    procs = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        procs[int(entry)] = (int(fields[1]), int(fields[11]) + int(fields[12]))
    return procs


def below(root, procs):
    """PIDs of root and its descendants in `procs`."""
    children = {}
    for pid, (ppid, _) in procs.items():
        children.setdefault(ppid, []).append(pid)
    found, todo = [], [root]
    while todo:
        pid = todo.pop()
        if pid in procs:
            found.append(pid)
            todo.extend(children.get(pid, []))
    return found


def main():
    root = int(sys.argv[1])
    stop = threading.Event()
    threading.Thread(target=lambda: (sys.stdin.read(), stop.set()), daemon=True).start()
    first, last = {}, {}
    while True:
        procs = snapshot()
        initial = not last
        for pid in below(root, procs):
            ticks = procs[pid][1]
            # A process not there at the first sample was born during the
            # run, so all of its time counts.
            first.setdefault(pid, ticks if initial else 0)
            last[pid] = ticks
        if initial:
            print("ready", flush=True)
        if stop.is_set():
            break
        time.sleep(0.01)
    print(sum(last[pid] - first[pid] for pid in last) / HZ)


main()
