"""The host's processes in one Wine prefix, from the Linux process list.

Every Windows process of a prefix is a Linux process whose environment has
that WINEPREFIX and whose command line starts with the Windows program
(Wine rewrites argv: "Z:\\...\\korvane.exe" for a service, "korvane.exe -c"
for a console run). A process that has ended but is not yet reaped by its
parent has neither environment nor command line left; it is counted when
its name matches and its parent belongs to the prefix.
"""
import os
import time

HOST_NAMES = ("korvane.exe", "korvane-em.exe")


def _read(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError:
        return None


def _stat(pid):
    """(name, state, parent) of a process, or None when it is gone."""
    data = _read("/proc/%d/stat" % pid)
    if data is None:
        return None
    text = data.decode("latin-1")
    name = text[text.index("(") + 1:text.rindex(")")]
    fields = text[text.rindex(")") + 2:].split()
    return name, fields[0], int(fields[1])


def _prefix_of(pid):
    data = _read("/proc/%d/environ" % pid)
    if not data:
        return None
    for item in data.split(b"\0"):
        if item.startswith(b"WINEPREFIX="):
            return os.path.realpath(item[len(b"WINEPREFIX="):].decode("latin-1"))
    return None


def _program(pid):
    data = _read("/proc/%d/cmdline" % pid)
    if not data:
        return None
    first = data.split(b"\0")[0].decode("latin-1").strip().strip('"')
    return first.replace("/", "\\").rsplit("\\", 1)[-1].lower()


def host_processes(prefix):
    """[(pid, program, state)] of the host's processes in the prefix."""
    prefix = os.path.realpath(prefix)
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        pid = int(entry)
        stat = _stat(pid)
        if stat is None:
            continue
        name, state, parent = stat
        if state == "Z":
            if name.lower() in HOST_NAMES and _prefix_of(parent) == prefix:
                found.append((pid, name.lower(), state))
            continue
        program = _program(pid)
        if program in HOST_NAMES and _prefix_of(pid) == prefix:
            found.append((pid, program, state))
    return found


def wait_gone(prefix, timeout=10):
    """Waits until the prefix has no host process; returns the seconds it
    took, or raises AssertionError with what is still there."""
    started = time.monotonic()
    while True:
        left = host_processes(prefix)
        if not left:
            return time.monotonic() - started
        if time.monotonic() - started > timeout:
            raise AssertionError("host processes left in %s after %.0f s: %r" % (prefix, timeout, left))
        time.sleep(0.05)
