/*
 * Checks atomic file replacement, folder creation and appending against real files in a fresh
 * folder for each test. FaultyFileSystem works on the disk but can be told to fail an operation
 * picked by kind, by part of its path and by its turn. The fault tests arm it, make the call, then
 * look at both the outcome and what is left on disk, since a write that fails before the new file
 * is in place must leave the old one whole.
 */
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "foundation/fs/atomic_file.h"
#include "foundation/fs/folders.h"
#include "support/faulty_file_system.h"

namespace qel::fs {
namespace {

using testing::FaultyFileSystem;
using Op = FaultyFileSystem::Op;

class FsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test's name is part of the path, so tests of this fixture running at the same time do
    // not share a folder. Clearing it first removes what an aborted run left behind.
    dir_ = std::filesystem::temp_directory_path() /
           ("qel-fs-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  static std::string Read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) names.push_back(e.path().filename());
    // Directory iteration has no fixed order, so the names are sorted before tests compare them.
    std::sort(names.begin(), names.end());
    return names;
  }
  static mode_t Mode(const std::string& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    // Keeps the permission, setuid, setgid and sticky bits and drops the file type.
    return st.st_mode & 07777;
  }

  std::filesystem::path dir_;
  FaultyFileSystem files_;
};

TEST_F(FsTest, AtomicWriteReplacesWholeWithModeAndNoTempLeft) {
  for (TempName temp : {TempName::kFixed, TempName::kUnique}) {
    const mode_t old_mask = ::umask(077);
    ASSERT_TRUE(WriteAtomic(files_, Path("a"), "old", {.mode = 0644, .temp = temp}));
    ::umask(old_mask);
    // No mode is given here, and the file is expected to end up with 0600.
    ASSERT_TRUE(WriteAtomic(files_, Path("a"), "new", {.temp = temp}));
    EXPECT_EQ(Read(Path("a")), "new");
    EXPECT_EQ(Mode(Path("a")), 0600u);
    EXPECT_EQ(Names(), std::vector<std::string>{"a"});
  }
}

// Each fault of each step: a clear error naming the step and the file, the
// old content still whole under the real name, no temporary file left.
TEST_F(FsTest, AtomicWriteFaultKeepsOldContent) {
  struct Case {
    Op op;
    int error;
    std::string message_start;
  };
  const std::string tmp = Path("catalog.json.tmp");
  const std::vector<Case> cases = {
      {Op::kOpen, ENOSPC, "open " + tmp + ": no space left on device"},
      {Op::kWrite, ENOSPC, "write " + tmp + ": no space left on device"},
      {Op::kWrite, EIO, "write " + tmp + ": input/output error"},
      {Op::kWrite, FaultyFileSystem::kShortWrite, "write " + tmp + ": no space left on device"},
      {Op::kSync, EIO, "sync " + tmp + ": input/output error"},
      {Op::kClose, EIO, "close " + tmp + ": input/output error"},
      {Op::kRename, EIO, "rename " + tmp + " " + Path("catalog.json") + ": input/output error"},
  };
  ASSERT_TRUE(WriteAtomic(files_, Path("catalog.json"), "old content"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message_start);
    // Drops the fault of the previous case, so that just one is armed at a time.
    files_.Clear();
    files_.Add({.op = c.op, .error = c.error, .nth = 1});
    Status status = WriteAtomic(files_, Path("catalog.json"), std::string(10000, 'x'));
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().Message(), c.message_start);
    EXPECT_EQ(Read(Path("catalog.json")), "old content");
    EXPECT_EQ(Names(), std::vector<std::string>{"catalog.json"});
  }
}

TEST_F(FsTest, FolderSyncFaultComesAfterTheNewContentIsInPlace) {
  // The folder's name is also part of the temporary file's path, so both syncs match path_part.
  // The first is for the file and the second for the folder, after the rename; by then the new
  // content can be read although the call reports an error.
  files_.Add({.op = Op::kSync, .error = EIO, .path_part = dir_.filename(), .nth = 2});
  Status status = WriteAtomic(files_, Path("a"), "new");
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().Message(), "sync " + dir_.string() + ": input/output error");
  EXPECT_EQ(Read(Path("a")), "new");
}

TEST_F(FsTest, UniqueTempOpenErrorNamesThePattern) {
  Status status = WriteAtomic(files_, Path("missing/key.pem"), "k", {.temp = TempName::kUnique});
  ASSERT_FALSE(status);
  // The * stands where the unique part of the name would go.
  EXPECT_EQ(status.error().Message(), "open " + Path("missing") + "/.tmp-key.pem-*: no such file or directory");
  EXPECT_TRUE(IsNotExist(status.error()));
}

TEST_F(FsTest, MakeDirsMakesParentsWithModeAndReportsTheFolderThatFailed) {
  ASSERT_TRUE(MakeDirs(files_, Path("a/b/c")));
  EXPECT_EQ(Mode(Path("a")), 0700u);
  EXPECT_EQ(Mode(Path("a/b/c")), 0700u);
  ASSERT_TRUE(MakeDirs(files_, Path("a/b/c")));  // exists: fine

  ASSERT_TRUE(WriteAtomic(files_, Path("file"), "x"));
  Status blocked = MakeDirs(files_, Path("file/sub"));
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().Message(), "mkdir " + Path("file") + ": not a directory");

  // Matches a path ending in /x/y but not one ending in /x, which has no slash after it, so x is
  // made and the fault hits y.
  files_.Add({.op = Op::kMkdir, .error = ENOSPC, .path_part = "/x/"});
  Status full = MakeDirs(files_, Path("x/y"));
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().Message(), "mkdir " + Path("x/y") + ": no space left on device");
  EXPECT_EQ(ErrorNumber(full.error()), ENOSPC);
}

TEST_F(FsTest, StreamedAtomicFileCountsBytesAndAbandonsWhenDropped) {
  {
    auto file = AtomicFile::Create(files_, Path("archive.gz"));
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->Write("abc"));
    ASSERT_TRUE(file->Write("de"));
    EXPECT_EQ(file->Size(), 5);
  }
  // Leaving the block without Commit removed the temporary file, and nothing appeared under the
  // real name.
  EXPECT_TRUE(Names().empty());
  auto file = AtomicFile::Create(files_, Path("archive.gz"));
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->Write("abc"));
  ASSERT_TRUE(file->Commit());
  EXPECT_EQ(Read(Path("archive.gz")), "abc");
}

TEST_F(FsTest, FaultOnTheNthOperationOnly) {
  auto fd = OpenAppend(files_, Path("log"));
  ASSERT_TRUE(fd);
  // Armed for the second write only: "two" is lost, the first and third get through, and Injected
  // counts one fault.
  files_.Add({.op = Op::kWrite, .error = EIO, .nth = 2});
  EXPECT_TRUE(WriteAll(files_, *fd, Path("log"), "one\n"));
  EXPECT_FALSE(WriteAll(files_, *fd, Path("log"), "two\n"));
  EXPECT_TRUE(WriteAll(files_, *fd, Path("log"), "three\n"));
  ASSERT_TRUE(files_.Close(*fd, Path("log")));
  EXPECT_EQ(Read(Path("log")), "one\nthree\n");
  EXPECT_EQ(files_.Injected(), 1);
}

}  // namespace
}  // namespace qel::fs
