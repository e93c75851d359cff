#!/usr/bin/env python3
"""Jetty run by the native host (korvane-jetty, whose main class is Jetty's
XmlConfiguration) in console mode, and by the java launcher with the same
class and arguments, one after the other, each on its own free loopback port.

    jetty_test.py <case> --host korvane-jetty --jvm libjvm.so \
        --class-path <jars and the test handler> --config jetty.xml

Cases (each ends the server a different way; both runs must serve the same
response, write the same Jetty log and end with the exit code given):
  sigint    Ctrl+C (SIGINT) while serving: Jetty's shutdown hook stops the
            server. The host ends a requested stop with 0; the launcher
            ends with 130 (128 + SIGINT), as it does for any Java server.
  exit      GET /exit/3: the handler calls System.exit(3), the shutdown hook
            stops the server, the process ends by itself with 3.
  stopport  Jetty's own stop port (ShutdownMonitor, STOP.PORT/STOP.KEY):
            Jetty stops the server itself, then System.exit(0).
"""
import argparse
import http.client
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import time

WAIT_S = 30.0
STARTED = re.compile(r":INFO:oejs\.Server:main: Started @\d+ms$")
STOP_KEY = "kvstop"
BODY = b"served by Jetty under test\n"
MAIN_CLASS = "org.eclipse.jetty.xml.XmlConfiguration"
RUNNING_LINE = "Running Korvane Server.\n"


def stopped_lines(thread):
    """Jetty's log lines of a graceful stop of jetty.xml's server, in order,
    as normalize() leaves them, when the thread named does the stop."""
    return ["INFO:oejs.AbstractConnector:%s: Stopped ServerConnector@H{HTTP/1.1, (http/1.1)}{127.0.0.1:PORT}" % thread,
            "INFO:oejsh.ContextHandler:%s: Stopped o.e.j.s.h.ContextHandler@H{/,null,STOPPED}" % thread]


CASES = {
    # case: (host exit code, java exit code, host's console text after the
    # running line, stop lines)
    "sigint": (0, 128 + signal.SIGINT, "", stopped_lines("JettyShutdownThread")),
    "exit": (3, 3, "The Java application ended with exit code 3.\n", stopped_lines("JettyShutdownThread")),
    "stopport": (0, 0, "The Java application ended with exit code 0.\n", stopped_lines("ShutdownMonitor")),
}


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def read_text(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


def wait_for(test, timeout=WAIT_S):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if test():
            return True
        time.sleep(0.02)
    return test()


def normalize(log, ports):
    """Jetty's log without what differs from run to run: the time stamp, the
    objects' hash codes, the uptime, the ports."""
    lines = []
    for line in log.splitlines():
        line = re.sub(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}:", "", line)
        line = re.sub(r"@[0-9a-f]+\{", "@H{", line)
        line = re.sub(r"@\d+ms", "@Nms", line)
        for port in ports:
            line = line.replace(":%d}" % port, ":PORT}")
        lines.append(line)
    return lines


def get(port, path):
    """(status, selected headers, body) of a GET on the loopback port."""
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=WAIT_S)
    try:
        connection.request("GET", path)
        response = connection.getresponse()
        body = response.read()
        headers = {name: response.getheader(name) for name in ("Content-Type", "Content-Length", "Server")}
        return response.status, headers, body
    finally:
        connection.close()


def stop_through_monitor(port):
    with socket.create_connection(("127.0.0.1", port), timeout=WAIT_S) as s:
        s.sendall(("%s\r\nstop\r\n" % STOP_KEY).encode("ascii"))
        answer = b""
        while True:
            chunk = s.recv(256)
            if not chunk:
                return answer
            answer += chunk


def default_signals():
    # A process started in the background of a non-interactive shell
    # inherits SIGINT ignored; the host and java must see the default.
    signal.signal(signal.SIGINT, signal.SIG_DFL)


def run_server(name, command, env, folder, ports):
    """Runs one server through the case; a dict of what it did."""
    stderr_path = os.path.join(folder, "stderr.txt")
    result = {"failures": [], "responses": []}
    with open(stderr_path, "wb") as err:
        process = subprocess.Popen(command, env=env, cwd=folder, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=err, preexec_fn=default_signals)
    try:
        if not wait_for(lambda: any(STARTED.search(l) for l in read_text(stderr_path).splitlines())
                        or process.poll() is not None):
            result["failures"].append("Jetty did not start")
        elif process.poll() is not None:
            result["failures"].append("ended before it started, status %r" % process.returncode)
        else:
            result["responses"].append(get(ports[0], "/hello.txt"))
            if name == "sigint":
                process.send_signal(signal.SIGINT)
            elif name == "exit":
                result["responses"].append(get(ports[0], "/exit/3"))
            else:
                # Not compared: Jetty writes its "Stopped" reply and exits at
                # once, and whether the reply gets out first is Jetty's race,
                # with the java launcher as with the host.
                stop_through_monitor(ports[1])
        stdout, _ = process.communicate(timeout=WAIT_S)
    except subprocess.TimeoutExpired:
        process.kill()
        stdout, _ = process.communicate()
        result["failures"].append("did not end")
    result["status"] = process.returncode
    result["stdout"] = stdout.decode("utf-8", "replace")
    result["log"] = normalize(read_text(stderr_path), ports)
    return result


def run_case(name, options):
    host_status, java_status, host_end, stop_lines = CASES[name]
    java = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(options.jvm))), "bin", "java")
    failures = []
    runs = {}
    for runner in ("host", "java"):
        with tempfile.TemporaryDirectory(prefix="kvjetty-") as tmp:
            www = os.path.join(tmp, "www")
            os.mkdir(www)
            with open(os.path.join(www, "hello.txt"), "wb") as f:
                f.write(BODY)
            registry = os.path.join(tmp, "registry.reg")
            eventlog = os.path.join(tmp, "events.log")
            escaped = options.jvm.replace("\\", "\\\\").replace('"', '\\"')
            with open(registry, "w", encoding="utf-8") as f:
                f.write("Windows Registry Editor Version 5.00\n\n"
                        "[HKEY_LOCAL_MACHINE\\Software\\JavaSoft\\Java Runtime Environment]\n"
                        '"CurrentVersion"="17"\n\n'
                        "[HKEY_LOCAL_MACHINE\\Software\\JavaSoft\\Java Runtime Environment\\17]\n"
                        '"RuntimeLib"="%s"\n"MicroVersion"="0"\n' % escaped)
            env = dict(os.environ, WINSIM_REGISTRY=registry, WINSIM_EVENTLOG=eventlog)
            for variable in ("JAVA_TOOL_OPTIONS", "JDK_JAVA_OPTIONS", "_JAVA_OPTIONS"):
                env.pop(variable, None)
            ports = (free_port(), free_port())
            properties = ["-Djetty.port=%d" % ports[0], "-Djetty.www=" + www,
                          "-DSTOP.PORT=%d" % ports[1], "-DSTOP.KEY=" + STOP_KEY]
            if runner == "host":
                command = [options.host, "-c", "-Djava.class.path=" + options.class_path] + properties
            else:
                command = [java, "-cp", options.class_path] + properties + [MAIN_CLASS]
            runs[runner] = run_server(name, command + [options.config], env, tmp, ports)
            runs[runner]["events"] = read_text(eventlog).splitlines()
        failures += ["%s: %s" % (runner, f) for f in runs[runner]["failures"]]

    host, java_run = runs["host"], runs["java"]
    if host["status"] != host_status:
        failures.append("host exit status %r, expected %r" % (host["status"], host_status))
    if java_run["status"] != java_status:
        failures.append("java exit status %r, expected %r" % (java_run["status"], java_status))
    served = host["responses"][:1]
    if [(status, headers["Content-Type"], body) for status, headers, body in served] != \
            [(200, "text/plain", BODY)]:
        failures.append("host served %r" % served)
    if host["responses"] != java_run["responses"]:
        failures.append("responses differ: host %r, java %r" % (host["responses"], java_run["responses"]))
    if host["log"] != java_run["log"]:
        failures.append("Jetty's logs differ:\nhost:\n  %s\njava:\n  %s" %
                        ("\n  ".join(host["log"]), "\n  ".join(java_run["log"])))
    stops = [line for line in host["log"] if ": Stopped " in line]
    if stops != stop_lines:
        failures.append("host's stop lines %r, expected %r" % (stops, stop_lines))
    if host["stdout"] != RUNNING_LINE + host_end:
        failures.append("host stdout %r, expected %r" % (host["stdout"], RUNNING_LINE + host_end))
    if host["events"]:
        failures.append("host event log %r" % host["events"])
    if failures:
        sys.stderr.write("host's log:\n  %s\n" % "\n  ".join(host["log"]))
    return failures


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("case", choices=sorted(CASES))
    parser.add_argument("--host", required=True)
    parser.add_argument("--jvm", required=True)
    parser.add_argument("--class-path", required=True)
    parser.add_argument("--config", required=True)
    options = parser.parse_args()
    failures = run_case(options.case, options)
    for failure in failures:
        print("FAIL %s: %s" % (options.case, failure))
    if not failures:
        print("ok %s" % options.case)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
