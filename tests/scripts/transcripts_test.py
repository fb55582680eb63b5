#!/usr/bin/env python3
"""The checks of scripts/transcripts.py that must hold however a command's two output streams
were interleaved in the transcript."""

import contextlib
import io
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts"))
import transcripts  # noqa: E402

KEY = "pelkanova-archive_compat.key"
OUT = f"{KEY}: FAILED\n"
PIECES = ["sha256sum: ", "WARNING: 1 computed checksum did NOT match", "\n"]


class KeyCheckFailure(unittest.TestCase):
    def holds(self, text):
        lines = [l for l in text.split("\n") if l.strip()]
        return transcripts.holds_line(lines, f"{KEY}: FAILED", transcripts.SHA256SUM_STDERR)

    def test_every_interleaving_of_the_two_streams(self):
        # Standard output's line, as one piece, before, between or after standard error's.
        for at in range(len(PIECES) + 1):
            text = "".join(PIECES[:at]) + OUT + "".join(PIECES[at:])
            with self.subTest(text=text):
                self.assertTrue(self.holds(text))

    def test_a_transcript_without_the_line(self):
        for text in ["sha256sum: WARNING: 1 computed checksum did NOT match\n",
                     f"{KEY}: OK\n",
                     f"sha256sum: {KEY}: No such file or directory\n{KEY}: FAILED open or read\n"
                     "sha256sum: WARNING: 1 listed file could not be read\n",
                     f"other: {KEY}: FAILED\n"]:
            with self.subTest(text=text):
                self.assertFalse(self.holds(text))


class Refusal(unittest.TestCase):
    TEXT = 'failed to connect to incus: remote "bed": https://127.0.0.1:8443: '
    HEADER = 'test package "p.deb" on all applicable images'

    def refused(self, status, lines):
        try:
            with contextlib.redirect_stderr(io.StringIO()):
                transcripts.refusal(status, "t", lines, self.TEXT)
        except SystemExit:
            return False
        return True

    def test_the_first_line_and_the_error(self):
        self.assertTrue(self.refused(1, [self.HEADER, self.TEXT + "reason", ""]))

    def test_anything_else(self):
        for status, lines in [(0, [self.HEADER, self.TEXT + "reason"]),
                              (1, [self.HEADER]),
                              (1, [self.HEADER, "starting test with debian/bookworm",
                                   self.TEXT + "reason"]),
                              (1, [self.HEADER, "failed to connect to incus: other"])]:
            with self.subTest(status=status, lines=lines):
                self.assertFalse(self.refused(status, lines))


class Addresses(unittest.TestCase):
    def test_a_remote_address_is_masked_and_nothing_else(self):
        self.assertEqual(transcripts.anonymise(
            ['failed: remote "bed": https://127.0.0.1:8443: no', "$ wget https://repos.example/k"]),
            ['failed: remote "bed": https://<address>: no', "$ wget https://repos.example/k"])


if __name__ == "__main__":
    unittest.main()
