#!/usr/bin/env python3
"""Builds the MSI package of one architecture from packaging/korvane.wxs.

    wxs.py --arch x86|x64 --version V --service-name N --display-name D
           --settings src/settings.h --executable korvane.exe --readme README.md
           --custom-actions kvmsi.dll --output korvane-V-ARCH.msi

It writes the source of that architecture, has wixl build it in a folder of
its own with the files (the executable, the README and kvmsi.dll, the
package's custom actions of the same architecture), and lists the deployment properties in
SecureCustomProperties (with msibuild), so that they also pass from a
user's elevated client to the installing service.

The names and the version are the build's; the event source's values come
from src/settings.h, the one place the install command takes them from. The
upgrade code and the component identifiers are derived from the service
name and the architecture, so that they stay the same from one version to
the next (a major upgrade) and a host built for another service is a
product of its own. Property values that go inside a quoted argument of
the configure command are refused by launch conditions when they hold a
quote or end with a backslash (which would end the quoting early)."""
import argparse
import os
import re
import shutil
import subprocess
import tempfile
import uuid
from xml.sax.saxutils import escape, quoteattr

# Where this product's identifiers are derived from; never change it, or
# installed products are no longer upgraded.
NAMESPACE = uuid.UUID("0c6b1f2e-4a39-5d7e-9b1a-6f3e2d4c5b70")

# The event source's values: (name, wixl type, value), as -i writes them.
def event_source_values(settings):
    match = re.search(r"enum \{ EventTypesSupported = (\d+) \};", settings)
    if not match:
        raise SystemExit("src/settings.h: no 'enum { EventTypesSupported = <n> };'")
    return [("EventMessageFile", "string", "[#korvane.exe]"),
            ("TypesSupported", "integer", match.group(1))]

# The deployment properties (see the README), and the two that wixl's major
# upgrade lists itself.
PROPERTIES = ["ARGUMENTS", "JVMOPTIONS", "ENVIRONMENT", "RUNTIMELIB", "LOGPATH", "STARTTIMEOUT", "STOPTIMEOUT",
              "STARTTYPE", "ACCOUNT"]
UPGRADE_PROPERTIES = ["WIX_UPGRADE_DETECTED", "WIX_DOWNGRADE_DETECTED"]

# The properties that go into a quoted argument of the configure command.
QUOTED_PROPERTIES = ["RUNTIMELIB", "LOGPATH", "STARTTIMEOUT", "STOPTIMEOUT", "JVMOPTIONS", "ENVIRONMENT"]

# The account's actions (korvane.wxs says what they do), in the order the
# launch conditions need them: the same rows in InstallUISequence and in
# InstallExecuteSequence. No kept account on a removal, which needs none.
ACCOUNT_SEQUENCE = """\
      <Custom Action="KvKeptAccount" After="AppSearch">NOT ACCOUNT AND KV_SERVICE_ACCOUNT AND (Installed OR WIX_UPGRADE_DETECTED) AND NOT REMOVE~="ALL"</Custom>
      <Custom Action="KvKeepAccount" After="KvKeptAccount">KV_KEPT_ACCOUNT</Custom>
      <Custom Action="KvDefaultAccount" After="KvKeepAccount">NOT ACCOUNT</Custom>
      <Custom Action="KvAccountSystem" After="KvDefaultAccount">ACCOUNT~="LocalSystem"</Custom>
      <Custom Action="KvAccountLocalService" After="KvAccountSystem">ACCOUNT~="NT AUTHORITY\\LocalService"</Custom>
      <Custom Action="KvAccountNetworkService" After="KvAccountLocalService">ACCOUNT~="NT AUTHORITY\\NetworkService"</Custom>
      <Custom Action="KvAccountVirtual" After="KvAccountNetworkService">ACCOUNT~="NT SERVICE\\@ServiceName@"</Custom>"""

ARCHES = {"x86": ("ProgramFilesFolder", ""), "x64": ("ProgramFiles64Folder", 'Win64="yes"')}


def identifier(service_name, arch, role):
    return str(uuid.uuid5(NAMESPACE, "%s/%s/%s" % (service_name, arch, role))).upper()


def generate(template, settings, args):
    folder, win64 = ARCHES[args.arch]
    key = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\" + args.service_name
    values = "\n".join(
        '            <RegistryValue Root="HKLM" Key=%s Name=%s Type="%s" Value=%s/>'
        % (quoteattr(key), quoteattr(name), kind, quoteattr(value))
        for name, kind, value in event_source_values(settings))
    conditions = "\n".join(
        '    <Condition Message="%s must not hold a quote (&quot;) nor end with a backslash.">'
        "NOT (%s &gt;&lt; KV_QUOTE) AND NOT (%s &gt;&gt; KV_BACKSLASH)</Condition>" % (p, p, p)
        for p in QUOTED_PROPERTIES)
    names = {
        "ServiceName": escape(args.service_name), "DisplayName": escape(args.display_name),
        "Version": args.version, "Arch": args.arch, "ProgramFilesFolder": folder, "Win64": win64,
        "UpgradeCode": identifier(args.service_name, args.arch, "upgrade"),
        "HostComponent": identifier(args.service_name, args.arch, "host"),
        "ReadmeComponent": identifier(args.service_name, args.arch, "readme"),
        "EventSourceValues": values, "QuoteConditions": conditions,
    }
    text = re.sub(r"@(\w+)@", lambda m: names[m.group(1)], template.replace("@AccountSequence@", ACCOUNT_SEQUENCE))
    return text


def build(source, args):
    output = os.path.abspath(args.output)
    with tempfile.TemporaryDirectory() as stage:
        shutil.copy(args.executable, os.path.join(stage, "korvane.exe"))
        shutil.copy(args.readme, os.path.join(stage, "README.md"))
        shutil.copy(args.custom_actions, os.path.join(stage, "kvmsi.dll"))
        with open(os.path.join(stage, "korvane.wxs"), "w", encoding="utf-8") as f:
            f.write(source)
        subprocess.run(["wixl", "-a", args.arch, "-o", output + ".tmp", "korvane.wxs"], cwd=stage, check=True)
    secure = ";".join(PROPERTIES + UPGRADE_PROPERTIES)
    subprocess.run(["msibuild", output + ".tmp", "-q",
                    "UPDATE `Property` SET `Value` = '%s' WHERE `Property` = 'SecureCustomProperties'" % secure],
                   check=True)
    os.replace(output + ".tmp", output)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    for option in ("--arch", "--version", "--service-name", "--display-name", "--settings", "--executable",
                   "--readme", "--custom-actions", "--output"):
        parser.add_argument(option, required=True)
    args = parser.parse_args()
    if args.arch not in ARCHES:
        parser.error("--arch is x86 or x64")
    with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "korvane.wxs"), encoding="utf-8") as f:
        template = f.read()
    with open(args.settings, encoding="utf-8") as f:
        settings = f.read()
    build(generate(template, settings, args), args)


if __name__ == "__main__":
    main()
