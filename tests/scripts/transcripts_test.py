#!/usr/bin/env python3
"""The checks of scripts/transcripts.py that must hold however a command's two output streams
were interleaved in the transcript."""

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


if __name__ == "__main__":
    unittest.main()
