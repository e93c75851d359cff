#!/bin/bash
# Builds both hosts (the windows and windows-x64 presets, MinSizeRel) in
# build/release/, strips them and packs build/release/korvane-<version>.zip:
#   x86/korvane.exe  x64/korvane.exe  korvane-host.jar (the Java API, the
#   same from either build)  README.md  examples/ (README and sources)
# and the two MSI packages beside it, korvane-<version>-x86.msi and
# korvane-<version>-x64.msi (packaging/wxs.py, with wixl).
# Extra arguments go to both configure steps, for example
#   scripts/release.sh -DServiceName=Billing -DDisplayName="Billing Server"
# Prints the ZIP's listing.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh

out=build/release
jobs=6
declare -A presets=([x86]=windows [x64]=windows-x64)
declare -A strips=([x86]=i686-w64-mingw32-strip [x64]=x86_64-w64-mingw32-strip)

rm -rf "$out/stage"
for arch in x86 x64; do
    cmake --preset "${presets[$arch]}" -B "$out/$arch" -DCMAKE_BUILD_TYPE=MinSizeRel \
        -DBUILD_TESTING=OFF "$@" >/dev/null
    cmake --build "$out/$arch" --target korvane kvmsi korvane_host_jar -j "$jobs" >/dev/null
    mkdir -p "$out/stage/$arch"
    "${strips[$arch]}" -o "$out/stage/$arch/korvane.exe" "$out/$arch/korvane.exe"
    "${strips[$arch]}" -o "$out/stage/$arch/kvmsi.dll" "$out/$arch/kvmsi.dll"
done

cp "$out/x86/korvane-host.jar" "$out/stage/korvane-host.jar"

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$out/x86/CMakeCache.txt")
zip="$out/korvane-$version.zip"

# Entries in a fixed order with the last commit's time, so that the same
# commit gives the same ZIP. Of the example, its README and its Java sources
# as they are tracked: no build outputs, nothing of the repository's own build.
python3 - "$zip" "$out/stage" "$(git log -1 --format=%ct)" examples/README.md $(git ls-files examples/src) <<'PY'
import os, sys, time, zipfile
zip_path, stage, stamp, examples = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4:]
date_time = time.gmtime(stamp)[:6]
entries = [("x86/korvane.exe", os.path.join(stage, "x86", "korvane.exe")),
           ("x64/korvane.exe", os.path.join(stage, "x64", "korvane.exe")),
           ("korvane-host.jar", os.path.join(stage, "korvane-host.jar")),
           ("README.md", "README.md")] + [(p, p) for p in examples]
with zipfile.ZipFile(zip_path + ".tmp", "w", zipfile.ZIP_DEFLATED) as z:
    for name, path in entries:
        info = zipfile.ZipInfo(name, date_time)
        info.compress_type = zipfile.ZIP_DEFLATED
        info.external_attr = (0o755 if os.access(path, os.X_OK) else 0o644) << 16
        with open(path, "rb") as f:
            z.writestr(info, f.read())
os.replace(zip_path + ".tmp", zip_path)
PY
python3 -m zipfile -l "$zip"
echo "written to $zip"

# The packages take the names from each build's cache, where -D... put them.
for arch in x86 x64; do
    cache="$out/$arch/CMakeCache.txt"
    msi="$out/korvane-$version-$arch.msi"
    python3 packaging/wxs.py --arch "$arch" --version "$version" \
        --service-name "$(sed -n 's/^ServiceName:STRING=//p' "$cache")" \
        --display-name "$(sed -n 's/^DisplayName:STRING=//p' "$cache")" \
        --settings src/settings.h --executable "$out/stage/$arch/korvane.exe" --readme README.md \
        --custom-actions "$out/stage/$arch/kvmsi.dll" --output "$msi"
    echo "written to $msi"
done
