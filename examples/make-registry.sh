#!/bin/sh
# Writes a .reg file that describes the installed JDK the way the Java
# runtime's installer does on Windows, for the native build of the host
# (which reads its registry from the file named by WINSIM_REGISTRY).
#
#   examples/make-registry.sh <output.reg>
#
# The JDK is $JAVA_HOME when set, else the one that `javac` on the PATH
# belongs to.
set -eu

if [ $# -ne 1 ]; then
    echo "usage: $0 <output.reg>" >&2
    exit 2
fi
out=$1

if [ -n "${JAVA_HOME:-}" ]; then
    home=$JAVA_HOME
else
    javac=$(command -v javac) || { echo "$0: no javac on the PATH and JAVA_HOME not set" >&2; exit 1; }
    home=$(dirname "$(dirname "$(readlink -f "$javac")")")
fi
home=$(readlink -f "$home")

lib=$home/lib/server/libjvm.so
if [ ! -f "$lib" ]; then
    echo "$0: $lib not found" >&2
    exit 1
fi

# The feature version ("17") is the version key, as Windows runtimes of this
# age name it; the update number is the micro version.
version=
if [ -f "$home/release" ]; then
    version=$(sed -n 's/^JAVA_VERSION="\(.*\)"$/\1/p' "$home/release")
fi
if [ -z "$version" ]; then
    version=$("$home/bin/java" -XshowSettings:properties -version 2>&1 | sed -n 's/^ *java\.version = //p')
fi
feature=${version%%.*}
micro=0
case $version in
    *.*.*) micro=${version##*.} ;;
esac
case $feature in
    ''|*[!0-9]*) echo "$0: cannot tell the version of $home ($version)" >&2; exit 1 ;;
esac

# Registry text escapes backslashes and quotes in values.
reg_escape() {
    printf '%s' "$1" | sed 's/\\/\\\\/g; s/"/\\"/g'
}

cat > "$out" <<REG
Windows Registry Editor Version 5.00

[HKEY_LOCAL_MACHINE\\Software\\JavaSoft\\Java Runtime Environment]
"CurrentVersion"="$feature"

[HKEY_LOCAL_MACHINE\\Software\\JavaSoft\\Java Runtime Environment\\$feature]
"RuntimeLib"="$(reg_escape "$lib")"
"MicroVersion"="$micro"
"JavaHome"="$(reg_escape "$home")"
REG
echo "$out: Java $version, $lib"
