#!/usr/bin/env python3
"""Checks and compares transcripts of kestrune-upgrade-test runs.

  transcripts.py check SCENARIO STATUS TRANSCRIPT
      Asserts what a run of SCENARIO (good, broken, nodns, norepo, badkey) must show: its exit
      status, the step it stops at, the verdicts, and the teardown of every container it created.
      Prints the names of the containers it created (one per line) on success.

  transcripts.py compare [--keep-network-wait] REAL FAKE
      Compares the tool's own lines of two transcripts, line by line; the commands' own output
      is left aside. Container names are numbered in order of appearance. Unless
      --keep-network-wait is given, the retries of the network probe are collapsed, since a real
      container may need a second or two before the names resolve.

A transcript is the tool's standard output; the header and footer lines of the test bed's run.sh
("# ...", "transcript: ...") are ignored. Exit status: 0 when all is as expected, 1 otherwise,
with the reason on standard error.
"""

import difflib
import re
import sys

NAME = r"kestrune-test-[0-9a-f-]+"
PROBE_HOST = "www.pelkanova.com"
KEY_URL = "https://repos.pelkanova.com/pelkanova-archive_compat.key"
IMAGES_DEB = ["debian/bullseye", "debian/bookworm", "ubuntu/focal", "ubuntu/jammy"]

# The lines the tool prints itself, as opposed to the output of the commands it runs.
TOOL_LINES = [
    re.compile(p)
    for p in (
        r'^test package ".*" on (image ".*"|all applicable images)$',
        r"^starting test with \S+$",
        rf"^creating {NAME} with \S+:\S+$",
        rf"^starting {NAME}$",
        rf"^stopping {NAME}$",
        rf"^deleting {NAME}$",
        r"^\$ .*",
        r"^waiting for network, sleeping for \d+ second\(s\)$",
        rf"^cp \S+ {NAME}/\S+$",
        r"^\*\*\* (PASS|FAIL): \S+$",
        r"^\*\*\* ALL TESTS PASS \*\*\*$",
    )
]
# Error messages that are the tool's own; any other error is the failed command's output.
OWN_ERRORS = re.compile(
    r"^(timeout reached waiting for network on container|failed to connect to incus: |"
    r"failed to create instance: |failed to start instance: |unknown package file: |error reading |"
    r"the package file holds |after the upgrade )"
)
WAIT = re.compile(r"^waiting for network, sleeping for (\d+) second\(s\)$")


def read(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        lines = f.read().split("\n")
    return [l for l in lines if not l.startswith("# ") and not l.startswith("transcript: ")]


def split_error(lines):
    """The transcript up to the last verdict line, and the error text printed after a FAIL."""
    for i in range(len(lines) - 1, -1, -1):
        if lines[i].startswith("*** FAIL: "):
            return lines[: i + 1], [l for l in lines[i + 1 :] if l.strip()]
    return lines, []


def tool_lines(lines):
    body, error = split_error(lines)
    kept = [l for l in body if any(p.match(l) for p in TOOL_LINES)]
    if error:
        if OWN_ERRORS.match(error[0]):
            kept += error
        else:
            kept.append("<error: the failed command's output>")
    return kept


def anonymise(lines):
    names = {}

    def number(m):
        return names.setdefault(m.group(0), f"kestrune-test-<{len(names) + 1}>")

    return [re.sub(NAME, number, l) for l in lines]


def collapse_network_wait(lines):
    """Drops the waiting lines and the repeated probes they separate; returns the retry count."""
    out, retries = [], 0
    for l in lines:
        if WAIT.match(l):
            retries += 1
            continue
        if out and l == out[-1] and l == f"$ getent hosts {PROBE_HOST}":
            continue
        out.append(l)
    return out, retries


def fail(message):
    print(f"transcripts: {message}", file=sys.stderr)
    sys.exit(1)


def check(scenario, status, path):
    lines = read(path)
    body, error = split_error(lines)
    text = "\n".join(lines)
    commands = [l for l in body if l.startswith("$ ")]
    created = re.findall(rf"^creating ({NAME}) with ", text, re.M)
    problems = []

    def expect(cond, what):
        if not cond:
            problems.append(what)

    for name in created:
        expect(f"\nstopping {name}\ndeleting {name}\n" in text, f"no teardown of {name}")
    verdicts = [l for l in body if l.startswith("*** ")]
    waits = [int(m.group(1)) for m in map(WAIT.match, body) if m]
    expect(status == (0 if scenario == "good" else 1), f"exit status {status}")

    if scenario == "good":
        expect(verdicts == [f"*** PASS: {i}" for i in IMAGES_DEB] + ["*** ALL TESTS PASS ***"],
               f"verdicts {verdicts}")
        expect(len(created) == 4, f"{len(created)} containers created, not 4")
    elif scenario == "broken":
        expect(verdicts == ["*** FAIL: debian/bookworm"], f"verdicts {verdicts}")
        starts = [i for i, c in enumerate(commands) if c == "$ systemctl start kestrune"]
        expect(len(starts) == 2, f"{len(starts)} service starts, not 2")
        expect(any(l.startswith("cp ") for l in body), "the package was not copied in")
        expect(commands[-2:] == ["$ systemctl status kestrune",
                                 "$ journalctl --no-pager --unit kestrune"],
               f"the failure does not end with the status and the journal: {commands[-2:]}")
        expect("kestrune 1.1: deliberately broken build, refusing to start" in text,
               "the journal does not show the broken build")
        expect(bool(error) and error[0] == "Job for kestrune.service failed because the control "
               "process exited with error code.", f"error {error[:1]}")
    elif scenario == "nodns":
        expect(verdicts == ["*** FAIL: debian/bookworm/nodns"], f"verdicts {verdicts}")
        expect(waits == [1, 2, 4, 8, 16, 32, 64, 128], f"network-wait schedule {waits}")
        probes = commands.count(f"$ getent hosts {PROBE_HOST}")
        expect(probes == 9, f"{probes} network probes, not 9")
        expect(commands[-1:] == [f"$ getent hosts {PROBE_HOST}"], f"last command {commands[-1:]}")
        expect(error == ["timeout reached waiting for network on container"], f"error {error}")
    elif scenario == "norepo":
        expect(verdicts == ["*** FAIL: debian/bookworm/norepo"], f"verdicts {verdicts}")
        expect(commands[-1:] == [f"$ wget {KEY_URL}"], f"last command {commands[-1:]}")
        expect(any("Connection refused" in l for l in error), f"error {error}")
    elif scenario == "badkey":
        expect(verdicts == ["*** FAIL: debian/bookworm/badkey"], f"verdicts {verdicts}")
        expect(bool(commands) and re.match(r"^\$ bash -c -- echo '[0-9a-f]{64} "
                                           r"pelkanova-archive_compat.key' \| sha256sum -c",
                                           commands[-1]) is not None,
               f"last command {commands[-1:]}")
        expect("pelkanova-archive_compat.key: FAILED" in error, f"error {error}")
    else:
        fail(f"unknown scenario {scenario}")
    if problems:
        fail(f"{scenario} ({path}): " + "; ".join(problems))
    for name in created:
        print(name)


def compare(real_path, fake_path, keep_wait):
    sides = []
    for path in (real_path, fake_path):
        lines = anonymise(tool_lines(read(path)))
        retries = 0
        if not keep_wait:
            lines, retries = collapse_network_wait(lines)
        sides.append((lines, retries))
    (real, real_retries), (fake, fake_retries) = sides
    if real != fake:
        diff = difflib.unified_diff(real, fake, "real daemon", "fake daemon", lineterm="")
        fail(f"{real_path} and {fake_path} differ:\n" + "\n".join(diff))
    note = "" if keep_wait else f", network-wait retries collapsed: real {real_retries}, fake {fake_retries}"
    print(f"same {len(real)} lines of the tool's own{note}")


def main(argv):
    if len(argv) == 4 and argv[0] == "check":
        check(argv[1], int(argv[2]), argv[3])
    elif len(argv) in (3, 4) and argv[0] == "compare":
        keep = "--keep-network-wait" in argv
        paths = [a for a in argv[1:] if a != "--keep-network-wait"]
        if len(paths) != 2:
            fail("usage: compare [--keep-network-wait] REAL FAKE")
        compare(paths[0], paths[1], keep)
    else:
        print(__doc__, file=sys.stderr)
        sys.exit(2)


if __name__ == "__main__":
    main(sys.argv[1:])
