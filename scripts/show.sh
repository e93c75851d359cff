#!/bin/bash
# Shows the host at work: the example Java server run by the native host on
# the installed OpenJDK (started, talked to, stopped with Ctrl+C), then
# korvane.exe's service life under Wine.
set -euo pipefail
set -m   # background jobs get Ctrl+C (SIGINT) like a foreground program
cd "$(dirname "$0")/.."
root=$PWD

scripts/deps.sh
jobs=$(nproc)
work=$(mktemp -d)
port=8731

say() { printf '\n\033[1m== %s\033[0m\n' "$*"; }

say "Building the native host and the example server"
cmake --preset native >/dev/null
cmake --build --preset native -j "$jobs" --target korvane-example example_app >/dev/null
examples/make-registry.sh "$work/java.reg"
echo "Java runtime registered in $work/java.reg:"
sed 's/^/    /' "$work/java.reg"

say "Console run: korvane -c -Djava.class.path=<classes>:<korvane-host.jar> -Dkorvane.example.port=$port wrkdir=$work"
WINSIM_REGISTRY=$work/java.reg build/native/korvane-example -c \
    -Djava.class.path="$root/build/native/examples/classes:$root/build/native/korvane-host.jar" \
    -Dkorvane.example.port=$port \
    "wrkdir=$work" >"$work/console.log" 2>&1 &
host=$!

python3 - "$port" <<'PY'
import socket, sys, time
port = int(sys.argv[1])
deadline = time.time() + 30
while True:
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=5)
        break
    except OSError:
        if time.time() > deadline:
            sys.exit("the example server did not start listening")
        time.sleep(0.2)
f = s.makefile("rw", newline="\n")
for line in ["hello from the show script", "time", "quit"]:
    f.write(line + "\n"); f.flush()
    print("    sent: %-28s got: %s" % (line, f.readline().rstrip()))
s.close()
PY

say "Ctrl+C (SIGINT) to the host"
kill -INT "$host"
status=0
wait "$host" || status=$?
echo "Host output:"
sed 's/^/    /' "$work/console.log"
echo "Exit status: $status"

say "Building korvane.exe and the Windows test tools"
cmake --preset windows >/dev/null
cmake --build --preset windows -j "$jobs" >/dev/null
python3 tests/wine/show_service.py --build build/windows --work "$work"

rm -rf "$work"
