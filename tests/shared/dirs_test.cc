// Directories and the files kept in the configuration directory.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "foundation/json/input_limits.h"
#include "shared/config/directories.h"
#include "shared/config/environment.h"
#include "shared/config/file_error.h"
#include "shared/config/instance.h"
#include "support/temp_dir.h"

namespace qel::config {
namespace {

namespace fs = std::filesystem;
using qel::testing::TempDir;

// The table moves into a shared_ptr that the lookup lambda captures, so it stays alive after this
// function returns and copies of the lambda read the same table. The process environment takes no
// part, so cases need no setenv.
DirSources Sources(EnvTable env, std::optional<std::string> home = std::nullopt) {
  auto table = std::make_shared<EnvTable>(std::move(env));
  return DirSources{
      [table](const std::string& name) -> std::optional<std::string> {
        auto it = table->find(name);
        if (it == table->end()) return std::nullopt;
        return it->second;
      },
      [home] { return home; },
  };
}

// Sets a process environment variable for one scope, restoring it after.
class ScopedEnv {
 public:
  // The pointer is stored, not the text, so name must outlive the object; the tests pass string
  // literals.
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    // The old value is copied into a string before setenv runs, because the pointer from getenv
    // may no longer be valid once the variable changes.
    if (const char* old = std::getenv(name)) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    // A variable that was set but empty has old_ holding an empty string and is set back to empty;
    // one that was absent has no old_ and is removed.
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// The mask keeps the twelve permission bits, including setuid, setgid and sticky, and drops the
// file type. If stat fails, the check marks the test as failed but execution goes on, and the
// zeroed struct makes the result 0.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// The rows fix the order in which a base is chosen: QEL_CONFIG_DIR, QEL_DATA_DIR, HOME, the home
// lookup, and at last a relative path. An empty variable counts as absent, so an empty
// QEL_CONFIG_DIR with QEL_DATA_DIR at /d/ gives /d/.config/qel. The result is cleaned as well:
// /h//a/../b/ leads to /h/b/.config/qel.
TEST(ConfigDirectories, ConfigDirBase) {
  struct Case {
    EnvTable env;
    std::optional<std::string> home;
    std::string instance;
    std::string dir;
  };
  const Case cases[] = {
      {{{"QEL_CONFIG_DIR", "/tmp/x"}, {"QEL_DATA_DIR", "/d"}, {"HOME", "/h"}},
       "/u",
       "",
       "/tmp/x/.config/qel"},
      {{{"QEL_CONFIG_DIR", "/tmp/x"}}, std::nullopt, "lab", "/tmp/x/.config/qel/instances/lab"},
      {{{"QEL_CONFIG_DIR", ""}, {"QEL_DATA_DIR", "/d/"}, {"HOME", "/h"}},
       "/u",
       "",
       "/d/.config/qel"},
      {{{"HOME", "/h//a/../b/"}}, "/u", "", "/h/b/.config/qel"},
      {{{"HOME", ""}}, "/u", "", "/u/.config/qel"},
      {{}, std::nullopt, "", ".config/qel"},
      {{}, std::nullopt, "lab", ".config/qel/instances/lab"},
      // The instance form of the variables is not consulted.
      {{{"QEL_LAB_CONFIG_DIR", "/lab"}, {"HOME", "/h"}},
       std::nullopt,
       "lab",
       "/h/.config/qel/instances/lab"},
  };
  for (const Case& c : cases) {
    auto dir = ResolveConfigDir(c.instance, Sources(c.env, c.home));
    ASSERT_TRUE(dir) << c.dir;
    EXPECT_EQ(*dir, c.dir);
  }
}

// QEL_DB_DIR is used as the data directory itself, without .config/qel below it, and an instance
// adds instances/lab. When it is empty the result is the same as the configuration directory would
// be, here based on HOME.
TEST(ConfigDirectories, DataDir) {
  auto with_db = Sources({{"QEL_DB_DIR", "/data/"}, {"HOME", "/h"}});
  EXPECT_EQ(ResolveDataDir("lab", with_db).value_or(""), "/data/instances/lab");
  EXPECT_EQ(ResolveDataDir("", with_db).value_or(""), "/data");
  auto without = Sources({{"QEL_DB_DIR", ""}, {"HOME", "/h"}});
  EXPECT_EQ(ResolveDataDir("lab", without).value_or(""), "/h/.config/qel/instances/lab");
  EXPECT_EQ(ResolveDataDir("", without).value_or(""), "/h/.config/qel");
}

TEST(ConfigDirectories, InvalidStoredInstanceFails) {
  const std::string message =
      "invalid instance name \"a-b\": instance name \"a-b\" is invalid; use only letters, "
      "digits, and underscores";
  auto config_dir = ResolveConfigDir("a-b", Sources({{"HOME", "/h"}}));
  ASSERT_FALSE(config_dir);
  EXPECT_EQ(config_dir.error().Message(), message);
  auto data_dir = ResolveDataDir("a-b", Sources({{"QEL_DB_DIR", "/d"}}));
  ASSERT_FALSE(data_dir);
  EXPECT_EQ(data_dir.error().Message(), message);
}

// Cleaning works on the text alone, so none of these paths need exist. In a/../.. the first ..
// cancels a and the second has nothing left to cancel, so .. remains; in /../a the root has no
// parent, so .. is dropped.
TEST(ConfigDirectories, CleanPath) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "."},           {"/", "/"},         {"a//b/", "a/b"},     {"./a/./b", "a/b"},
      {"a/../..", ".."},   {"/../a", "/a"},    {"a/b/../../c", "c"}, {"../../x", "../../x"},
      {"//a///b", "/a/b"}, {"a/b/c/..", "a/b"}};
  for (const auto& [in, out] : cases) EXPECT_EQ(CleanPath(in), out) << in;
}

TEST(ConfigDirectories, MakeDirAllCreatesPrivateFolders) {
  TempDir tmp;
  const std::string dir = tmp.path() + "/base/.config/qel/instances/lab";
  ASSERT_TRUE(MakeDirAll(dir, 0700));
  // umask may only take bits away.
  EXPECT_EQ(ModeOf(dir) & 0077, 0u);
  EXPECT_EQ(ModeOf(tmp.path() + "/base/.config") & 0077, 0u);
  // An existing directory is no error and keeps its mode.
  ASSERT_EQ(chmod(dir.c_str(), 0750), 0);
  // The mode 0750 set by hand has group bits that 0700 lacks, so a second call that reapplied its
  // own mode would show up in the next check.
  EXPECT_TRUE(MakeDirAll(dir, 0700));
  EXPECT_EQ(ModeOf(dir), 0750u);

  // A file in the way: the system's error names the path that failed.
  std::ofstream(tmp.path() + "/file") << "x";
  auto status = MakeDirAll(tmp.path() + "/file/.config/qel", 0700);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().Message(), "mkdir " + tmp.path() + "/file: not a directory");
  // A file in the way is reported as a different error from a missing path, so code that tests
  // IsNotExist does not mistake one for the other.
  EXPECT_FALSE(IsNotExist(status.error()));
}

// The second save differs in both content and mode, so the checks show that nothing of the first
// file is kept, its tighter 0600 included.
TEST(ConfigFiles, SaveReplacesAtomicallyWithTheMode) {
  TempDir tmp;
  ASSERT_TRUE(SaveFileToDir(tmp.path(), "private.key", "first", 0600));
  ASSERT_TRUE(SaveFileToDir(tmp.path(), "private.key", "second", 0644));
  EXPECT_EQ(ReadFile(tmp.path() + "/private.key").value_or(""), "second");
  EXPECT_EQ(ModeOf(tmp.path() + "/private.key"), 0644u);
  ASSERT_TRUE(SaveFileToDir(tmp.path(), "empty", "", 0600));
  EXPECT_EQ(ModeOf(tmp.path() + "/empty"), 0600u);
  // Nothing remains under a temporary name.
  size_t files = 0;
  for (const auto& entry : fs::directory_iterator(tmp.path())) {
    EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos);
    ++files;
  }
  EXPECT_EQ(files, 2u);
}

TEST(ConfigFiles, SaveIntoAMissingDirectoryLeavesNothing) {
  TempDir tmp;
  const std::string missing = tmp.path() + "/nope";
  auto status = SaveFileToDir(missing, "certificate.crt", "data", 0600);
  ASSERT_FALSE(status);
  EXPECT_TRUE(IsNotExist(status.error()));
  EXPECT_EQ(status.error().Message(),
            "open " + missing + "/.tmp-certificate.crt-*: no such file or directory");
  EXPECT_FALSE(fs::exists(missing));
  EXPECT_TRUE(fs::is_empty(tmp.path()));

  // A target that cannot be replaced (a directory of that name): the rename
  // fails and the temporary file is removed.
  fs::create_directory(tmp.path() + "/taken");
  fs::create_directory(tmp.path() + "/taken/inner");
  status = SaveFileToDir(tmp.path(), "taken", "data", 0600);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().Message().rfind("rename " + tmp.path() + "/.tmp-taken-", 0), 0u)
      << status.error().Message();
  size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(tmp.path())) ++entries;
  // The iterator does not descend, so inner is not counted and taken is the one entry left.
  EXPECT_EQ(entries, 1u);

  status = SaveFileToDir(tmp.path(), "a/b", "data", 0600);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().Message(), "createtemp .tmp-a/b-*: pattern contains path separator");
}

TEST(ConfigFiles, ReadMissingFileIsNotExist) {
  TempDir tmp;
  auto data = ReadFile(tmp.path() + "/deployment_token.txt");
  ASSERT_FALSE(data);
  EXPECT_TRUE(IsNotExist(data.error()));
  EXPECT_EQ(data.error().Message(),
            "open " + tmp.path() + "/deployment_token.txt: no such file or directory");
}

// A token or key file is tiny; a huge file put in its place is refused
// without being read whole.
TEST(ConfigFiles, ReadRefusesAnOversizedFile) {
  TempDir tmp;
  const std::string path = tmp.path() + "/device.crt";
  std::ofstream(path).close();
  fs::resize_file(fs::path(path), kMaxConfigFileBytes + 1);
  auto data = ReadFile(path);
  ASSERT_FALSE(data);
  EXPECT_TRUE(Is(data.error(), json::kErrTooLarge)) << data.error().Message();
  // The limit itself is allowed: one byte more was refused above, and exactly kMaxConfigFileBytes
  // is read in full.
  fs::resize_file(fs::path(path), kMaxConfigFileBytes);
  EXPECT_EQ(ReadFile(path).value_or("").size(), kMaxConfigFileBytes);
}

// The helpers for files in the configuration directory, through the process
// environment and instance name as the rest of the system calls them.
TEST(ConfigFiles, HelpersWorkInTheConfigDirectory) {
  TempDir tmp;
  ScopedEnv base("QEL_CONFIG_DIR", tmp.path() + "/");
  ScopedEnv db("QEL_DB_DIR", tmp.path() + "/db");
  // The instance name is process-wide state, so a name left by an earlier test would otherwise
  // change the folders expected below.
  ResetInstanceForTesting();
  const std::string dir = tmp.path() + "/.config/qel";
  EXPECT_EQ(GetConfigDir().value_or(""), dir);
  EXPECT_EQ(GetDataDir().value_or(""), tmp.path() + "/db");

  // Before the directory exists: nothing is found, and saving fails without
  // creating anything.
  EXPECT_FALSE(ConfigFileExists("deployment_token.txt"));
  // Saving does not create its directory; MakeConfigDir has to run first, as it does further down.
  auto status = SaveFileToConfig("deployment_token.txt", "token", 0600);
  ASSERT_FALSE(status);
  EXPECT_TRUE(IsNotExist(status.error()));
  EXPECT_TRUE(fs::is_empty(tmp.path()));

  ASSERT_TRUE(MakeConfigDir());
  EXPECT_EQ(ModeOf(dir) & 0077, 0u);
  ASSERT_TRUE(SaveFileToConfig("deployment_token.txt", "token", 0600));
  EXPECT_TRUE(ConfigFileExists("deployment_token.txt"));
  EXPECT_EQ(LoadFileFromConfig("deployment_token.txt").value_or(""), "token");
  EXPECT_EQ(ModeOf(dir + "/deployment_token.txt"), 0600u);
  auto missing = LoadFileFromConfig("certificate.crt");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotExist(missing.error()));

  // An instance name selects its own folders.
  ASSERT_TRUE(SetInstance("lab"));
  EXPECT_EQ(GetConfigDir().value_or(""), dir + "/instances/lab");
  EXPECT_EQ(GetDataDir().value_or(""), tmp.path() + "/db/instances/lab");
  // The token saved earlier lies in the folder without an instance, and the lookup does not fall
  // back to it.
  EXPECT_FALSE(ConfigFileExists("deployment_token.txt"));
  ResetInstanceForTesting();
}

}  // namespace
}  // namespace qel::config
