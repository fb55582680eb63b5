// The report's reading of the lines a run adds around its tests: the removal of what runs that
// were killed left behind, before the first image, and a failed test's container kept on request.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "transcript.h"

namespace {

// Eight of the nine cases open with this line. The ninth writes its own, on all applicable images,
// because its removal line has to come after an image's verdict.
const std::string kHeader =
    "test package \"/tmp/kestrune_1.1_amd64.deb\" on image \"debian/bookworm\"\n";
const std::string kRemovingA =
    "removing kestrune-test-0000000a, left behind by an earlier run that was killed\n";
const std::string kRemovingB =
    "removing kestrune-test-0000000b, left behind by an earlier run that was killed\n";
// It names the same instance as kRemovingB. After that line it is read as part of the removal, but
// after kRemovingA alone it makes the transcript unreadable.
const std::string kNotRemovedB =
    "could not remove kestrune-test-0000000b; remove it with: incus delete --force "
    "kestrune-test-0000000b\n";
const std::string kTest =
    "starting test with debian/bookworm\ncreating kestrune-test-00000001 with "
    "images:debian/bookworm\n";
const std::string kPassed =
    "stopping kestrune-test-00000001\ndeleting kestrune-test-00000001\n*** PASS: "
    "debian/bookworm\n\n*** ALL TESTS PASS ***\n";
// Unlike kPassed, this has no stopping or deleting line and no closing summary. The text after the
// FAIL line is what the test expects as the image's message.
const std::string kKept =
    "kept kestrune-test-00000001 for inspection; remove it with: lxc delete --force --project "
    "user-1000 kestrune-test-00000001\n*** FAIL: debian/bookworm\nthe install failed\n";

struct SweepCase {
  std::string label;
  std::string text;
  bool transcript;  // it is one; else Finish fails
  // A case with transcript false returns before its result is compared, so the kError in those
  // rows has no effect.
  report::Verdict result = report::Verdict::kError;
  // Compared whole when Finish succeeds, but only looked for as a part of the error when it fails,
  // so those rows may hold just the start of the message.
  std::string message = "";  // the image's, or the report's problem for an error
};

class TranscriptSweep : public ::testing::TestWithParam<SweepCase> {};

TEST_P(TranscriptSweep, IsReadAsTheRunWroteIt) {
  const SweepCase& c = GetParam();
  report::TranscriptParser parser(false);
  // Every line and the end get this one time, so no case depends on the real clock.
  const report::Clock::time_point now{};
  std::string text = c.text;
  // The body sets end before the loop's last clause erases that much, so each pass takes one line
  // with its newline. A text cut short, such as "removing kestrune-te", has no newline left to
  // find and goes in whole as the last piece.
  for (size_t end; !text.empty(); text.erase(0, end)) {
    end = text.find('\n');
    end = end == std::string::npos ? text.size() : end + 1;
    // A refused line does not stop the feeding: the cases judge a transcript by what Finish
    // returns, so the refusal has to show there.
    IgnoreError(parser.Line(text.substr(0, end), now));
  }
  Result<report::Report> read = parser.Finish(now);
  ASSERT_EQ(read.ok(), c.transcript) << read.error().message();
  if (!c.transcript) {
    EXPECT_NE(read.error().message().find(c.message), std::string::npos) << read.error().message();
    return;
  }
  EXPECT_EQ(read->result, c.result);
  // Guards the images[0] below. A transcript that stops before its first image must still give an
  // image entry, as the two EndsAfter and EndsInside cases require.
  ASSERT_FALSE(read->images.empty());
  const std::string& message =
      c.result == report::Verdict::kFail ? read->images[0].message : read->problem;
  EXPECT_EQ(message, c.message);
  // An image's log begins at its own first line: what came before it is no image's.
  if (read->images[0].log.size() > 0) {
    // rfind from position 0 can match only at the very start, so a removal line at the head of the
    // log would fail here.
    EXPECT_EQ(read->images[0].log.rfind("starting test with ", 0), 0u);
  }
}

// These rows join the strings above while the program starts up. Objects at this level are set up
// in the order they are written in the file, so the strings must stay above the table.
const SweepCase kCases[] = {

    SweepCase{"RemovedThenPassed", kHeader + kRemovingA + kTest + kPassed, true,
              report::Verdict::kPass},
    SweepCase{"OneLeftStill", kHeader + kRemovingA + kRemovingB + kNotRemovedB + kTest + kPassed,
              true, report::Verdict::kPass},
    SweepCase{"KeptAndFailed", kHeader + kTest + kKept, true, report::Verdict::kFail,
              "the install failed"},
    SweepCase{"RemovedThenKept", kHeader + kRemovingA + kTest + kKept, true, report::Verdict::kFail,
              "the install failed"},
    SweepCase{"EndsAfterTheRemoval", kHeader + kRemovingA, true, report::Verdict::kError,
              "the transcript ends after the removal of what killed runs left, before the "
              "first image"},
    SweepCase{"EndsInsideARemovalLine", kHeader + "removing kestrune-te", true,
              report::Verdict::kError,
              "the transcript ends after its first line, before the first image"},
    SweepCase{"ANotRemovedLineOfNoRemoval", kHeader + kNotRemovedB + kTest + kPassed, false,
              report::Verdict::kError, "after its first line comes \"could not remove"},
    SweepCase{"ANotRemovedLineOfAnotherInstance", kHeader + kRemovingA + kNotRemovedB + kTest,
              false, report::Verdict::kError,
              "after the removal of what killed runs left comes \"could not remove"},
    SweepCase{"ARemovalAfterTheFirstImage",
              "test package \"/tmp/kestrune_1.1_amd64.deb\" on all applicable images\n" + kTest +
                  "*** PASS: debian/bookworm\n\n" + kRemovingA,
              false, report::Verdict::kError,
              "after the verdict of debian/bookworm comes \"removing"},
};

INSTANTIATE_TEST_SUITE_P(Transcripts, TranscriptSweep, ::testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<SweepCase>& info) {
                           // The label becomes part of the test's name, so it must be unique and
                           // hold only letters, digits and underscores.
                           return info.param.label;
                         });

}  // namespace
