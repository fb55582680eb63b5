#!/usr/bin/env python3
"""Checks and compares transcripts of kestrune-upgrade-test runs.

  transcripts.py --build DIR check SCENARIO STATUS TRANSCRIPT [--image IMAGE | --images LIST]
                 [--kept CLIENT] [--swept NAME] [--passed N] [--refused TEXT]
      Asserts what a run of SCENARIO must show: its exit status, the step it stops at, the
      verdicts, and the teardown of every container it created. Prints the names of the
      containers it created (one per line) on success. --images is the run's KESTRUNE_IMAGES
      (names separated by commas and white space), which replaced the build's list. With
      --kept, the failing image's container must have been kept, with the line naming CLIENT's
      command that removes it; with --swept, the run must first have removed NAME, left behind
      by a run that was killed. With --passed, the first N images of --images passed before
      the one that fails as SCENARIO says. With --refused, the run ended right after its first
      line, before any image, with an error line that begins with TEXT.

  transcripts.py --build DIR compare [--keep-network-wait] [--outputs PROGRAM] [--swept] REAL FAKE
      Compares the tool's own lines of two transcripts, line by line; the commands' own output
      is left aside, except that of the commands run by PROGRAM (say dnf), which is compared
      with the figures that vary between runs (speeds, sizes, times, dates) masked. Container
      names are numbered in order of appearance. Unless --keep-network-wait is given, the
      retries of the network probe are collapsed, since a real container may need a second or
      two before the names resolve. With --swept, REAL's removals of what a killed run left
      are left aside (the fake has nothing left behind).

  transcripts.py locations MONITOR TRANSCRIPT
      Prints "NAME MEMBER" for each container the run of TRANSCRIPT created, MEMBER being the
      cluster member its creation took place on, as the daemon's lifecycle events (in MONITOR,
      `incus monitor --format=json`) tell; fails when one is not found there.

  transcripts.py waitpath MONITOR TRANSCRIPT --since T --until T --expect long-poll|events
      Tells from the daemon's own log of API requests (`incus monitor` or `lxc monitor`, JSON,
      types logging and operation) how the run of TRANSCRIPT followed its operations: by the
      long poll (GET /1.0/operations/ID/wait) or by the events stream (GET /1.0/events), and
      fails unless it is the expected one. T is an RFC 3339 UTC time; the events subscriptions
      counted are those of that time window.

The host names and the image lists come from the build directory's generated settings. A
transcript is the tool's standard output; the header and footer lines of the test bed's run.sh
("# ...", "transcript: ...") are ignored. Exit status: 0 when all is as expected, 1 otherwise,
with the reason on standard error; 2 for a usage error.
"""

import argparse
import datetime
import difflib
import json
import os
import re
import sys

NAME = r"kestrune-test-[0-9a-f-]+"
KEY_FILE = "pelkanova-archive_compat.key"
BROKEN_START = "Job for kestrune.service failed because the control process exited with error code."
BROKEN_JOURNAL = "kestrune 1.1: deliberately broken build, refusing to start"
SCENARIOS = ["good", "broken", "nodns", "norepo", "badkey", "rpm-good", "rpm-broken", "conffile",
             "crash", "same", "stale", "stale-broken", "older", "postinst-fail", "rpm-stale-broken",
             "rpm-older"]
SWEPT = re.compile(rf"^removing ({NAME}), left behind by an earlier run that was killed$")
KEPT = re.compile(rf"^kept ({NAME}) for inspection; remove it with: (.*)$")
NOT_RESTARTED = ("the upgrade did not restart kestrune: the version from before the upgrade was "
                 "still running")
POSTINST_FAILED = "kestrune postinst: cannot migrate the state directory"


class Build:
    """The settings of one build: host names, and the image list of each package type."""

    def __init__(self, directory):
        header = os.path.join(directory, "generated", "build_settings.h")
        try:
            with open(header, encoding="utf-8") as f:
                text = f.read()
        except OSError as e:
            fail(f"cannot read the build's settings: {e}")
        values = dict(re.findall(r'inline constexpr char (k\w+)\[\] = "([^"]*)";', text))
        self.repo_host = values["kRepoHost"]
        self.probe_host = values["kNetworkProbeHost"]
        self.images = {"deb": values["kImagesDeb"].split(), "rpm": values["kImagesRpm"].split()}

    def tool_lines(self):
        """The lines the tool prints itself, as opposed to the output of the commands it runs."""
        return [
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
                rf"^{NOT_RESTARTED}$",
                SWEPT.pattern,
                KEPT.pattern,
                rf"^could not remove {NAME}; remove it with: .*$",
                r"^failed to connect to incus: .*$",
            )
        ]


# Error messages that are the tool's own; any other error is the failed command's output.
OWN_ERRORS = re.compile(
    r"^(timeout reached waiting for network on container|failed to connect to incus: |"
    r"failed to create instance: |failed to start instance: |unknown package file: |error reading |"
    r"the package file holds |after the upgrade )"
)
WAIT = re.compile(r"^waiting for network, sleeping for (\d+) second\(s\)$")
# dnf's note on the age of its cached metadata comes or not, by how many seconds have passed.
METADATA_AGE = "Last metadata expiration check: "
# What varies between two runs of the same command, or between two worlds: speeds, sizes,
# durations, dates and times, package versions and the repository key's identity.
VOLATILE = [
    (re.compile(r"\b\d+(\.\d+)*-\d+(?=[. ]|$)"), "<version>"),
    (re.compile(r"(Importing GPG key 0x)[0-9A-F]{8}"), r"\1<id>"),
    (re.compile(r"^( Userid +: ).*"), r"\1<user id>"),
    (re.compile(r"^( Fingerprint: ).*"), r"\1<fingerprint>"),
    (re.compile(r"\d+(\.\d+)? [kMG]$"), "<size>"),
    (re.compile(r"\d+(\.\d+)? [kMG]?B/s"), "<speed>"),
    (re.compile(r"\d+(\.\d+)? ?[kMG]?B?\b(?= +\d\d:\d\d)"), "<size>"),
    (re.compile(r"\b\d\d:\d\d(:\d\d)?\b"), "<time>"),
    (re.compile(r"\b(Mon|Tue|Wed|Thu|Fri|Sat|Sun) .*\d{4}( [AP]M)?( UTC)?\."), "<date>."),
    (re.compile(r"size: \d+(\.\d+)? ?[kMG]?"), "size: <size>"),
    # zypper's sizes, the space an operation takes or frees, and its progress dots.
    (re.compile(r"\b\d+(\.\d+)? *[KMG]?i?B\b"), "<size>"),
    (re.compile(r"(After the operation, .*|No additional space will be used or freed after the "
                r"operation\.)$"), "<space>"),
    # zypper's progress dots, and the speed it adds when a download takes long enough to time.
    (re.compile(r"\[\.*done(?: \([^)]*\))?\]"), "[done]"),
    (re.compile(r" +$"), ""),
    (re.compile(r"(?<=\S) {2,}(?=\S)"), " "),
]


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


def tool_lines(build, lines, outputs=None):
    body, error = split_error(lines)
    patterns = build.tool_lines()
    kept, in_output = [], False
    for l in body:
        if any(p.match(l) for p in patterns):
            kept.append(l)
            # The program's output under a subcommand: a bare probe's usage text is not the
            # tool's concern (it only asks whether the program runs).
            in_output = outputs is not None and bool(
                re.match(rf"^\$ (bash -c )?{outputs} +\S", l)
            )
        elif in_output and l.strip() and not l.startswith(METADATA_AGE):
            for pattern, mask in VOLATILE:
                l = pattern.sub(mask, l)
            kept.append("    " + l)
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

    # The package file's directory differs too: the test user's runs use a copy of it.
    lines = [re.sub(r'^(test package "|cp )[^" ]*/', r"\1", l) for l in lines]
    # A remote's address: the real daemon's and the fake's listen on ports of their own.
    lines = [re.sub(r"https://127\.0\.0\.\d+:\d+", "https://<address>", l) for l in lines]
    return [re.sub(NAME, number, l) for l in lines]


def collapse_network_wait(build, lines):
    """Drops the waiting lines and the repeated probes they separate; returns the retry count."""
    out, retries = [], 0
    for l in lines:
        if WAIT.match(l):
            retries += 1
            continue
        if out and l == out[-1] and l == f"$ getent hosts {build.probe_host}":
            continue
        out.append(l)
    return out, retries


# What sha256sum writes to standard error when a digest does not match: its name, written on its
# own, and the warning. Its standard output (the "FILE: FAILED" line) is copied to the transcript
# concurrently, so it may come before, after or between those pieces.
SHA256SUM_STDERR = [re.compile(r"sha256sum: "),
                    re.compile(r"WARNING: \d+ computed checksums? did NOT match")]


def holds_line(lines, line, other_stream):
    """Whether `line` is a whole line of the text `lines` once each piece that the other stream
    wrote (a pattern of `other_stream`) is taken out, wherever it fell: the check holds however
    the two streams of a command were interleaved."""
    text = "\n".join(lines)
    for piece in other_stream:
        text = piece.sub("", text)
    return line in (l.strip() for l in text.split("\n"))


def fail(message):
    print(f"transcripts: {message}", file=sys.stderr)
    sys.exit(1)


def check(build, scenario, status, path, image, listed=None, kept=None, swept=None, passed=0,
          refused=None):
    lines = read(path)
    if refused is not None:
        refusal(status, path, lines, refused)
        return
    body, error = split_error(lines)
    text = "\n".join(lines)
    commands = [l for l in body if l.startswith("$ ")]
    created = re.findall(rf"^creating ({NAME}) with ", text, re.M)
    problems = []

    def expect(cond, what):
        if not cond:
            problems.append(what)

    kept_lines = [m.groups() for m in map(KEPT.match, lines) if m]
    kept_name = created[-1] if kept and created else None
    if kept:
        expect(kept_lines == [(kept_name, f"{kept} delete --force {kept_name}")],
               f"not the line that keeps the last container for {kept}: {kept_lines}")
    else:
        expect(not kept_lines, f"containers kept: {kept_lines}")
    for name in created:
        torn_down = f"\nstopping {name}\ndeleting {name}\n" in text
        if name == kept_name:
            expect(not torn_down and f"\nstopping {name}\n" not in text, f"{name} was stopped")
        else:
            expect(torn_down, f"no teardown of {name}")
    removals = [(i, m.group(1)) for i, m in enumerate(map(SWEPT.match, lines)) if m]
    first_start = next((i for i, l in enumerate(lines) if l.startswith("starting test with ")), 0)
    expect([n for _, n in removals] == ([swept] if swept else []), f"removals {removals}")
    expect(all(0 < i < first_start for i, _ in removals),
           "the removals are not between the first line and the first image's")
    if swept:
        expect(f"stopping {swept}" not in text and f"deleting {swept}" not in text,
               f"the removal of {swept} has teardown lines")
    verdicts = [l for l in body if l.startswith("*** ")]
    if passed:
        before = [f"*** PASS: {i}" for i in listed[:passed]]
        expect(verdicts[:passed] == before, f"verdicts {verdicts}, not first {before}")
        verdicts = verdicts[passed:]
        listed = listed[passed:]
    waits = [int(m.group(1)) for m in map(WAIT.match, body) if m]
    passes = scenario in ("good", "rpm-good", "conffile", "stale")
    expect(status == (0 if passes else 1), f"exit status {status}")
    default = {"good": None, "conffile": None, "rpm-good": None, "broken": "debian/bookworm",
               "rpm-broken": "fedora/39", "crash": "debian/bookworm", "same": "debian/bookworm",
               "stale": "debian/bookworm", "stale-broken": "debian/bookworm",
               "older": "debian/bookworm", "postinst-fail": "debian/bookworm",
               "rpm-stale-broken": "fedora/39", "rpm-older": "fedora/39"}
    if not image and listed:
        image = None if passes else listed[0]
    elif not image:
        image = default[scenario] if scenario in default else f"debian/bookworm/{scenario}"

    def failed_at_second_start():
        expect(verdicts == [f"*** FAIL: {image}"], f"verdicts {verdicts}")
        starts = commands.count("$ systemctl start kestrune")
        restarts = commands.count("$ systemctl restart kestrune")
        expect((starts, restarts) == (1, 1),
               f"{starts} service starts and {restarts} restarts, not one of each")
        expect(any(l.startswith("cp ") for l in body), "the package was not copied in")

    # Whether the tool said that the upgrade left the service from before it running.
    stale = NOT_RESTARTED in body
    expect(stale == (scenario in ("stale", "stale-broken", "rpm-stale-broken")),
           "the line on the service the upgrade did not restart is " +
           ("there" if stale else "missing"))

    if passes:
        kind = "rpm" if scenario == "rpm-good" else "deb"
        images = [image] if image else listed or build.images[kind]
        expect(verdicts == [f"*** PASS: {i}" for i in images] + ["*** ALL TESTS PASS ***"],
               f"verdicts {verdicts}")
        expect(len(created) == len(images), f"{len(created)} containers created, not {len(images)}")
    elif scenario in ("broken", "rpm-broken", "stale-broken", "rpm-stale-broken"):
        failed_at_second_start()
        expect(commands[-2:] == ["$ systemctl status kestrune",
                                 "$ journalctl --no-pager --unit kestrune"],
               f"the failure does not end with the status and the journal: {commands[-2:]}")
        expect(BROKEN_JOURNAL in text, "the journal does not show the broken build")
        expect(bool(error) and error[0] == BROKEN_START, f"error {error[:1]}")
    elif scenario == "crash":
        failed_at_second_start()
        expect(commands[-1:] == ["$ journalctl --no-pager --unit kestrune"],
               f"the failure does not end with the journal: {commands[-1:]}")
        # systemd counts the restarts from 235 on; before, the watch tells only whether there was
        # one.
        expect(bool(error) and re.match(r"^kestrune: \S+, (restarted \d+ times|(not )?restarted) "
                                        r"in \d+ s$", error[0]) is not None
               and not error[0].startswith(("kestrune: active, restarted 0 ",
                                            "kestrune: active, not restarted ")),
               f"error {error[:1]}")
    elif scenario in ("older", "rpm-older"):
        version, installed = ("0.9", "1.0") if scenario == "older" else ("(none):0.9-1",
                                                                         "(none):1.0-1")
        expect(verdicts == [f"*** FAIL: {image}"], f"verdicts {verdicts}")
        expect(error == [f"the package file holds kestrune {version}, older than the installed "
                         f"{installed}: that would be a downgrade, not an upgrade"], f"error {error}")
        expect(not any(re.match(r"^\$ (apt-get|dnf) install .*/root/", c) for c in commands),
               "the older file was installed")
    elif scenario == "postinst-fail":
        expect(verdicts == [f"*** FAIL: {image}"], f"verdicts {verdicts}")
        expect(re.match(r"^\$ apt-get install .* /root/kestrune_1\.1_all\.deb$", commands[-1:][0]
                        if commands else "") is not None, f"last command {commands[-1:]}")
        # The postinst writes its line to standard error at once; apt's standard output, copied
        # beside it, may come around it, even within one of apt's lines.
        expect(any(POSTINST_FAILED in l for l in error), f"error {error}")
    elif scenario == "same":
        expect(verdicts == [f"*** FAIL: {image}"], f"verdicts {verdicts}")
        expect(error == ["the package file holds kestrune 1.0, the version already installed: "
                         "nothing would be upgraded"], f"error {error}")
    elif scenario == "nodns":
        expect(verdicts == [f"*** FAIL: {image}"], f"verdicts {verdicts}")
        expect(waits == [1, 2, 4, 8, 16, 32, 64, 128], f"network-wait schedule {waits}")
        probes = commands.count(f"$ getent hosts {build.probe_host}")
        expect(probes == 9, f"{probes} network probes, not 9")
        expect(commands[-1:] == [f"$ getent hosts {build.probe_host}"], f"last command {commands[-1:]}")
        expect(error == ["timeout reached waiting for network on container"], f"error {error}")
    elif scenario == "norepo":
        expect(verdicts == [f"*** FAIL: {image}"], f"verdicts {verdicts}")
        key_url = f"https://{build.repo_host}/{KEY_FILE}"
        expect(commands[-1:] == [f"$ wget {key_url}"], f"last command {commands[-1:]}")
        expect(any("Connection refused" in l for l in error), f"error {error}")
    elif scenario == "badkey":
        expect(verdicts == [f"*** FAIL: {image}"], f"verdicts {verdicts}")
        expect(bool(commands) and re.match(rf"^\$ bash -c -- echo '[0-9a-f]{{64}} {KEY_FILE}' "
                                           r"\| sha256sum -c", commands[-1]) is not None,
               f"last command {commands[-1:]}")
        # On RPM images the check guards rpm's import of the key, on apt images its conversion
        # into apt's keyring.
        rpm = image.split("/")[0] in ("fedora", "centos", "amazonlinux", "opensuse")
        guarded = (f"&& rpm --import {KEY_FILE}" if rpm else
                   f"&& gpg --dearmor < {KEY_FILE} > /etc/apt/trusted.gpg.d/pelkanova-archive_compat.gpg")
        expect(bool(commands) and commands[-1].endswith(guarded),
               f"not the key check of {'rpm' if rpm else 'apt'}: {commands[-1:]}")
        expect(holds_line(error, f"{KEY_FILE}: FAILED", SHA256SUM_STDERR), f"error {error}")
    if problems:
        fail(f"{scenario} ({path}): " + "; ".join(problems))
    for name in created:
        print(name)


def refusal(status, path, lines, text):
    """A run that ended after its first line with an error beginning with `text`."""
    said = [l for l in lines if l.strip()]
    if status != 1 or len(said) != 2 or not said[0].startswith("test package ") or \
            not said[1].startswith(text):
        fail(f"{path}: not its first line and then an error that begins with {text!r}, exit status "
             f"1, but exit status {status} and {said}")


def locations(monitor, transcript):
    with open(transcript, encoding="utf-8", errors="replace") as f:
        names = re.findall(rf"^creating ({NAME}) with ", f.read(), re.M)
    members = {}
    with open(monitor, encoding="utf-8", errors="replace") as f:
        for line in f:
            try:
                event = json.loads(line)
            except ValueError:
                continue
            metadata = event.get("metadata") or {}
            if event.get("type") == "lifecycle" and metadata.get("action") == "instance-created":
                members[metadata.get("source", "").rsplit("/", 1)[-1]] = event.get("location")
    missing = [n for n in names if not members.get(n)]
    if not names or missing:
        fail(f"no member of the cluster is named for the creation of {missing or 'any container'} "
             f"of {transcript}")
    for n in names:
        print(n, members[n])


def compare(build, real_path, fake_path, keep_wait, outputs, swept):
    sides = []
    for path in (real_path, fake_path):
        lines = tool_lines(build, read(path), outputs)
        if swept and path == real_path:
            lines = [l for l in lines if not SWEPT.match(l)]
        lines = anonymise(lines)
        retries = 0
        if not keep_wait:
            lines, retries = collapse_network_wait(build, lines)
        sides.append((lines, retries))
    (real, real_retries), (fake, fake_retries) = sides
    if not real:
        fail(f"{real_path}: none of the tool's own lines")
    if real != fake:
        diff = difflib.unified_diff(real, fake, "real daemon", "fake daemon", lineterm="")
        fail(f"{real_path} and {fake_path} differ:\n" + "\n".join(diff))
    what = f"the tool's own and {outputs}'s output" if outputs else "the tool's own"
    note = "" if keep_wait else f", network-wait retries collapsed: real {real_retries}, fake {fake_retries}"
    print(f"same {len(real)} lines of {what}{note}")


def timestamp(text):
    """An RFC 3339 UTC time (any number of fractional digits) as seconds since the epoch."""
    m = re.match(r"^(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)(\.\d+)?Z$", text)
    if m is None:
        fail(f"not an RFC 3339 UTC time: {text}")
    whole = datetime.datetime.strptime(m.group(1), "%Y-%m-%dT%H:%M:%S")
    seconds = whole.replace(tzinfo=datetime.timezone.utc).timestamp()
    return seconds + (float(m.group(2)) if m.group(2) else 0.0)


def waitpath(monitor, transcript, since, until, expected):
    with open(transcript, encoding="utf-8", errors="replace") as f:
        names = set(re.findall(rf"^creating ({NAME}) with ", f.read(), re.M))
    start, end = timestamp(since), timestamp(until)
    ours, waited, subscriptions = set(), set(), 0
    requests = []
    with open(monitor, encoding="utf-8", errors="replace") as f:
        for line in f:
            try:
                event = json.loads(line)
            except ValueError:
                continue
            metadata = event.get("metadata") or {}
            if event.get("type") == "operation":
                resources = metadata.get("resources") or {}
                paths = [p for v in resources.values() for p in (v or [])]
                if any(p.split("?")[0].rsplit("/", 1)[-1] in names for p in paths):
                    ours.add(metadata.get("id"))
            elif event.get("type") == "logging" and metadata.get("message") == "Handling API request":
                url = (metadata.get("context") or {}).get("url", "")
                requests.append((url, event.get("timestamp", "")))
    for url, at in requests:
        m = re.match(r"^/1\.0/operations/([0-9a-f-]+)/wait\b", url)
        if m and m.group(1) in ours:
            waited.add(m.group(1))
        elif url.split("?")[0] == "/1.0/events" and at and start <= timestamp(at) <= end:
            subscriptions += 1
    if not ours:
        fail(f"the daemon's log shows no operation on the containers of {transcript}")
    if waited == ours:
        path = "long-poll"
        print(f"long poll (GET /1.0/operations/ID/wait) for all {len(ours)} operations")
    elif not waited and subscriptions >= len(ours):
        path = "events"
        print(f"events stream: no long poll for any of its {len(ours)} operations, "
              f"{subscriptions} subscriptions to /1.0/events meanwhile")
    else:
        fail(f"{transcript}: {len(waited)} of {len(ours)} operations long-polled, "
             f"{subscriptions} events subscriptions: neither path throughout")
    if path != expected:
        fail(f"{transcript}: the {path} path, not the {expected} one")


def main():
    parser = argparse.ArgumentParser(
        description=__doc__.split("\n\n")[0], formatter_class=argparse.RawDescriptionHelpFormatter,
        epilog=__doc__.split("\n\n", 1)[1])
    parser.add_argument("--build", help="the build directory of the binary under test")
    commands = parser.add_subparsers(dest="command", required=True)
    p = commands.add_parser("check", help="check one run's transcript")
    p.add_argument("scenario", choices=SCENARIOS)
    p.add_argument("status", type=int)
    p.add_argument("transcript")
    named = p.add_mutually_exclusive_group()
    named.add_argument("--image", help="the image given to the tool with --image")
    named.add_argument("--images", help="the run's KESTRUNE_IMAGES, in place of the build's list")
    p.add_argument("--kept", metavar="CLIENT",
                   help="the failing container was kept; CLIENT is the client its line names")
    p.add_argument("--swept", metavar="NAME", help="the run removed NAME, left by a killed run")
    p.add_argument("--passed", type=int, default=0, metavar="N",
                   help="the first N images of --images passed before the failing one")
    p.add_argument("--refused", metavar="TEXT",
                   help="the run ended after its first line with an error beginning with TEXT")
    p = commands.add_parser("compare", help="compare a real and a fake daemon's transcripts")
    p.add_argument("--keep-network-wait", action="store_true")
    p.add_argument("--outputs", metavar="PROGRAM", help="compare this program's output too")
    p.add_argument("--swept", action="store_true", help="leave aside REAL's removals of leftovers")
    p.add_argument("real")
    p.add_argument("fake")
    p = commands.add_parser("locations", help="tell on which cluster member each container was")
    p.add_argument("monitor")
    p.add_argument("transcript")
    p = commands.add_parser("waitpath", help="tell how a run followed its operations")
    p.add_argument("monitor")
    p.add_argument("transcript")
    p.add_argument("--since", required=True)
    p.add_argument("--until", required=True)
    p.add_argument("--expect", choices=["long-poll", "events"], required=True)
    args = parser.parse_args()
    if args.command == "waitpath":
        waitpath(args.monitor, args.transcript, args.since, args.until, args.expect)
        return
    if args.command == "locations":
        locations(args.monitor, args.transcript)
        return
    if not args.build:
        parser.error(f"{args.command} needs --build")
    build = Build(args.build)
    if args.command == "check":
        listed = re.split(r"[,\s]+", args.images.strip(", \t\n\r\v\f")) if args.images else None
        if args.passed and (not listed or args.passed >= len(listed)):
            parser.error("--passed needs --images with more than that many images")
        check(build, args.scenario, args.status, args.transcript, args.image, listed,
              args.kept, args.swept, args.passed, args.refused)
    else:
        compare(build, args.real, args.fake, args.keep_network_wait, args.outputs, args.swept)


if __name__ == "__main__":
    main()
