// The runs' records on disk: what a run writes and when, which records a later run takes, and
// where they are kept.
#include "run_record.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "scoped_env.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;

// Returns the bytes unchanged. A file that cannot be opened gives an empty text instead of an
// error, so the comparison in the test is what fails.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Lists bare file names in no particular order. With the error code passed in, a directory that
// does not exist gives an empty list instead of an exception.
std::vector<std::string> Files(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

// The two kinds of place: a daemon behind a local socket, and a named remote with its addresses.
// Each leaves the other's fields empty.
const DaemonPlace kLocal{"/var/lib/incus/unix.socket", "", {}, ""};
const DaemonPlace kRemote{
    "", "build-host", {"https://build-host.example:8443", "https://192.0.2.7:8443"}, "ci"};

// A record exists only once a name goes into it; each name is on disk before Add returns, and
// the record is gone with the run.
TEST(RunRecordTest, HoldsEachNameFromBeforeItsCreateToTheEndOfTheRun) {
  TempDir dir;
  // None of the three levels exists yet, so Add has to create the parents as well.
  const std::string records = dir / "a/b/records";
  {
    RunRecord record(records);
    EXPECT_FALSE(fs::exists(records));
    record.Add(kRemote, "kestrune-test-0000000a");
    // The mask leaves only the permission bits; they must be exactly 0700, so no other user can
    // list or open the records.
    EXPECT_EQ(fs::status(records).permissions() & fs::perms::all, fs::perms::owner_all);
    const std::vector<std::string> files = Files(records);
    ASSERT_EQ(files.size(), 1u);
    // A search backwards from position 0 can match only at the very start, so this asks whether
    // the name begins with "run-".
    EXPECT_EQ(files[0].rfind("run-", 0), 0u);
    const std::string path = records + "/" + files[0];
    // Read while the record is still open, so the lines must be in the file already and not in a
    // buffer of the process. The addresses keep the order they have in kRemote.
    EXPECT_EQ(ReadFile(path),
              "kestrune-upgrade-test run record\nremote build-host\n"
              "address https://build-host.example:8443\naddress https://192.0.2.7:8443\n"
              "project ci\ninstance kestrune-test-0000000a\n");
    // Releasing adds a line and leaves the earlier one in place. The search from the end finds the
    // last "instance" line, so the text compared is that line and what follows it.
    record.Release("kestrune-test-0000000a");
    EXPECT_EQ(ReadFile(path).substr(ReadFile(path).rfind("instance")),
              "instance kestrune-test-0000000a\nreleased kestrune-test-0000000a\n");
    // The run holds the lock.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // flock belongs to the open file, not to the process, so this second open is refused just as
    // another process would be. LOCK_NB makes it fail at once instead of waiting forever.
    EXPECT_NE(::flock(fd, LOCK_EX | LOCK_NB), 0);
    ::close(fd);
  }
  // Holds both when the directory is empty and when it is gone, as Files gives an empty list for
  // either.
  EXPECT_TRUE(Files(records).empty());
}

struct TakeCase {
  std::string label;
  std::string text;
  DaemonPlace place;
  std::vector<std::string> instances;  // those taken; empty with `taken` false: left alone
  // Needed beside the list, because a record without instances is still taken: NoInstances expects
  // one record with no names.
  bool taken;
};

class TakeLeft : public ::testing::TestWithParam<TakeCase> {};

TEST_P(TakeLeft, OnlyRecordsOfThisDaemonAndProject) {
  const TakeCase& c = GetParam();
  TempDir dir;
  // The name has the form of a finished record, so only the content decides whether it is taken.
  const std::string path = dir / "run-Xy12Ab";
  std::ofstream(path, std::ios::binary) << c.text;
  {
    auto taken = TakeLeftRecords(dir.path(), c.place);
    // ASSERT guards the access to taken[0] below.
    ASSERT_EQ(taken.size(), c.taken ? 1u : 0u);
    if (c.taken) {
      EXPECT_EQ(taken[0]->instances(), c.instances);
      // Taking a record does not delete its file; this call does. The block then ends the record's
      // life before the file is looked for.
      taken[0]->Remove();
    }
  }
  EXPECT_EQ(fs::exists(path), !c.taken);
  if (!c.taken) {
    // A record left alone must also keep its content byte for byte, since it may belong to a run
    // against another daemon.
    EXPECT_EQ(ReadFile(path), c.text);
  }
}

const std::string kHead = "kestrune-upgrade-test run record\n";
// An empty project still has its line, with the space after the word.
const std::string kLocalHead = kHead + "socket /var/lib/incus/unix.socket\nproject \n";
// Built from kRemote while the program starts. That works because kRemote is defined further up in
// the same file and so is set up first.
const std::string kRemoteHead = RecordHeader(kRemote);

// A last line without its line break is dropped, as a run may have died while writing it. In the
// socket path %25 stands for a percent sign and %0A for a line break. A remote must match in all
// its addresses: the same name with one of the two is not enough.
const TakeCase kTakeCases[] = {
    {"Local",
     kLocalHead + "instance kestrune-test-0000000a\ninstance kestrune-test-0000000b\n",
     kLocal,
     {"kestrune-test-0000000a", "kestrune-test-0000000b"},
     true},
    {"ReleasedNamesAreLeftOut",
     kLocalHead + "instance kestrune-test-0000000a\ninstance kestrune-test-0000000b\n"
                  "released kestrune-test-0000000a\n",
     kLocal,
     {"kestrune-test-0000000b"},
     true},
    {"ALineCutShortIsLeftOut",
     kLocalHead + "instance kestrune-test-0000000a\ninstance kest",
     kLocal,
     {"kestrune-test-0000000a"},
     true},
    {"NoInstances", kLocalHead, kLocal, {}, true},
    {"Remote",
     kRemoteHead + "instance kestrune-test-0000000a\n",
     kRemote,
     {"kestrune-test-0000000a"},
     true},
    {"AnEscapedSocketPath",
     kHead + "socket /tmp/a%25b%0Ac/unix.socket\nproject \ninstance kestrune-test-0000000a\n",
     DaemonPlace{"/tmp/a%b\nc/unix.socket", "", {}, ""},
     {"kestrune-test-0000000a"},
     true},
    {"AnotherSocket",
     kLocalHead + "instance kestrune-test-0000000a\n",
     DaemonPlace{"/elsewhere/unix.socket", "", {}, ""},
     {},
     false},
    {"AnotherProject",
     kLocalHead + "instance kestrune-test-0000000a\n",
     DaemonPlace{"/var/lib/incus/unix.socket", "", {}, "user-1000"},
     {},
     false},
    {"ARemoteForTheSocket", kRemoteHead + "instance kestrune-test-0000000a\n", kLocal, {}, false},
    {"ARemoteAtOtherAddresses",
     kRemoteHead + "instance kestrune-test-0000000a\n",
     DaemonPlace{"", "build-host", {"https://build-host.example:8443"}, "ci"},
     {},
     false},
    {"NotARecord", "socket /var/lib/incus/unix.socket\n", kLocal, {}, false},
};

INSTANTIATE_TEST_SUITE_P(Records, TakeLeft, ::testing::ValuesIn(kTakeCases),
                         [](const testing::TestParamInfo<TakeCase>& info) {
                           return info.param.label;
                         });

// A record whose lock is held belongs to a live run, and files that are not records (a record
// being written, say) are never read.
TEST(TakeLeftRecordsTest, LeavesLiveRunsAndOtherFilesAlone) {
  TempDir dir;
  const std::string text = kLocalHead + "instance kestrune-test-0000000a\n";
  std::ofstream(dir / "run-Live01", std::ios::binary) << text;
  std::ofstream(dir / ".new-run-Draft1", std::ios::binary) << text;
  // The test plays the live run itself by locking the file through its own descriptor, which the
  // close below gives up.
  const int fd = ::open((dir / "run-Live01").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  EXPECT_TRUE(TakeLeftRecords(dir.path(), kLocal).empty());
  ::close(fd);
  // The same file is taken once the lock is gone. The draft has the same text but is still passed
  // over, hence one and not two.
  EXPECT_EQ(TakeLeftRecords(dir.path(), kLocal).size(), 1u);
  // The record taken above was dropped without Remove, so its file stays.
  EXPECT_EQ(Files(dir.path()).size(), 2u);
}

// Where the records are kept: the setting, else root's place, else the user's runtime directory,
// else the cache in the home directory.
TEST(RecordDirectoryTest, TheSettingMovesThem) {
  ScopedEnv dir("KESTRUNE_RECORD_DIR", "/somewhere/records");
  EXPECT_EQ(RecordDirectory(), "/somewhere/records");
}

TEST(RecordDirectoryTest, EachUserHasAPlace) {
  ScopedEnv dir("KESTRUNE_RECORD_DIR", nullptr);
  // All the places are on offer at once, so the result shows which one wins.
  ScopedEnv runtime("XDG_RUNTIME_DIR", "/run/user/1000");
  ScopedEnv home("HOME", "/home/u");
  if (::geteuid() == 0) {
    EXPECT_EQ(RecordDirectory(), "/run/kestrune-upgrade-test");
    return;
  }
  EXPECT_EQ(RecordDirectory(), "/run/user/1000/kestrune-upgrade-test");
  // With the runtime directory gone the home directory is next, and there the path ends in an
  // extra "runs".
  ScopedEnv no_runtime("XDG_RUNTIME_DIR", nullptr);
  EXPECT_EQ(RecordDirectory(), "/home/u/.cache/kestrune-upgrade-test/runs");
}

}  // namespace
