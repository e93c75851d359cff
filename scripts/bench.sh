#!/bin/bash
# Builds what the benchmarks need in build/bench-native, build/bench-windows
# and build/bench-windows-x64 (the hosts, the drivers, the runtime double)
# and runs bench/bench.py, which prints the table and writes bench/latest.md.
# Extra arguments go to bench.py (for example --pairs 30, or --only 7 to
# run one figure alone and update its rows).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh

jobs=$(( $(nproc) < 4 ? $(nproc) : 4 ))
native=build/bench-native
windows=build/bench-windows
windows64=build/bench-windows-x64

cmake -S . -B "$native" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build "$native" --target korvane kvbench_svcstop kvbench_svcoutput -j "$jobs" >/dev/null
[ -f "$windows/CMakeCache.txt" ] || \
    cmake -S . -B "$windows" -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw-i686.cmake \
      -DCMAKE_BUILD_TYPE=MinSizeRel >/dev/null
cmake --build "$windows" --target korvane scmclient kvjvm -j "$jobs" >/dev/null
# The 64-bit build needs its tests configured for the runtime double.
cmake -S . -B "$windows64" -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw-x86_64.cmake \
    -DCMAKE_BUILD_TYPE=MinSizeRel -DBUILD_TESTING=ON >/dev/null
cmake --build "$windows64" --target korvane kvjvm -j "$jobs" >/dev/null

# The yardsticks and the timing client, and the benchmark's own main class.
jdk=$(dirname "$(dirname "$(readlink -f "$(command -v javac)")")")
mkdir -p "$native/bench" "$windows/bench" "$windows64/bench"
cc -O2 -Wall -Wextra -I"$jdk/include" -I"$jdk/include/linux" \
   -o "$native/bench/minjni" bench/minjni.c -ldl
for tool in minservice svctimer; do
    i686-w64-mingw32-gcc -O2 -Wall -Wextra -static \
        -o "$windows/bench/$tool.exe" "bench/$tool.c" -ladvapi32
    x86_64-w64-mingw32-gcc -O2 -Wall -Wextra -static \
        -o "$windows64/bench/$tool.exe" "bench/$tool.c" -ladvapi32
done
rm -rf "$native/bench/classes"
javac --release 17 -d "$native/bench/classes" bench/java/Korvane/KVHostServer.java
# The output benchmark's main class of the same name, in a folder of its own.
rm -rf "$native/bench/output-classes"
javac --release 17 -d "$native/bench/output-classes" bench/java-output/Korvane/KVHostServer.java
# Jetty (Debian's libjetty9-java) with the test's handler, for the stop through Java's exit.
jetty_jars=$(printf '/usr/share/java/%s.jar:' jetty9-server jetty9-util jetty9-http jetty9-io jetty9-xml servlet-api)
rm -rf "$native/bench/jetty-classes"
javac --release 17 -cp "$jetty_jars" -d "$native/bench/jetty-classes" tests/jvm/jetty/java/Korvane/ExitHandler.java
JAVA_HOME=$jdk examples/make-registry.sh "$native/bench/jdk.reg" >/dev/null

exec python3 bench/bench.py \
    --native-host "$native/korvane" \
    --minjni "$native/bench/minjni" \
    --classes "$native/bench/classes" \
    --registry "$native/bench/jdk.reg" \
    --svcstop "$native/kvbench_svcstop" \
    --jetty-class-path "$jetty_jars$PWD/$native/bench/jetty-classes" \
    --jetty-config tests/jvm/jetty/jetty.xml \
    --svcoutput "$native/kvbench_svcoutput" \
    --output-classes "$native/bench/output-classes" \
    --korvane "$windows/korvane.exe" \
    --minservice "$windows/bench/minservice.exe" \
    --svctimer "$windows/bench/svctimer.exe" \
    --korvane-x64 "$windows64/korvane.exe" \
    --minservice-x64 "$windows64/bench/minservice.exe" \
    --svctimer-x64 "$windows64/bench/svctimer.exe" \
    --kvjvm "$windows/tests/jvmdouble/kvjvm.dll" \
    --kvjvm-x64 "$windows64/tests/jvmdouble/kvjvm.dll" \
    --scmclient "$windows/tests/wine/scmclient.exe" \
    --wine-run-dir "$windows/bench/run" \
    --markdown bench/latest.md \
    "$@"
