/*
 * Tests WriteFileAtomically and DirName against a real temporary folder. Each test writes through
 * the function, then reads the content back, checks permission bits with stat, and lists the
 * folder to prove no temporary file is left behind. Failures are forced with a file-size limit, a
 * plain file where a folder should be, a folder as the target, /proc and a named pipe, and each
 * failure is checked for the stage it reports.
 */
#include "agent/app/config_file.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include "testing/temp_dir.h"

namespace moonquill::agent::app {
namespace {

using moonquill::testing::ReadFile;
using moonquill::testing::TempDir;

// The daemon's modes.
constexpr unsigned kDirMode = 0750;
constexpr unsigned kFileMode = 0640;

// Keeps the permission and special bits (07777) and returns 0 when stat fails, so a missing file
// never matches an expected mode; stat follows links, so a link reports its target's mode.
unsigned ModeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Names in the folder, so that a test sees no temporary file left behind.
std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  // A folder that cannot be opened yields an empty list, which fails any comparison with an
  // expected name.
  if (!d) return names;
  while (auto* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  ::closedir(d);
  // Sorted so the comparisons with vector literals such as {"plain", "taken"} do not depend on
  // readdir's order.
  std::sort(names.begin(), names.end());
  return names;
}

TEST(WriteFileAtomicallyTest, CreatesMissingFoldersAndTheFileWithTheirModes) {
  TempDir tmp;
  std::string path = tmp.Path("etc/moonquill/agent.ini");
  // The content has CRLF line ends, which must come back byte for byte.
  ASSERT_FALSE(WriteFileAtomically(path, "[moonquill]\r\nserver-id=a\r\n", kDirMode, kFileMode));
  EXPECT_EQ(*ReadFile(path), "[moonquill]\r\nserver-id=a\r\n");
  EXPECT_EQ(ModeOf(tmp.Path("etc")), 0750u);
  EXPECT_EQ(ModeOf(tmp.Path("etc/moonquill")), 0750u);
  EXPECT_EQ(ModeOf(path), 0640u);
  // Only the target is left; the temporary file was renamed onto it.
  EXPECT_EQ(Entries(tmp.Path("etc/moonquill")), std::vector<std::string>{"agent.ini"});
}

TEST(WriteFileAtomicallyTest, NeverKeepsAWiderOldMode) {
  struct Case {
    unsigned old_mode, want;
  };
  // Each case is the old mode and the mode wanted after the write, which is kFileMode narrowed by
  // the old mode: 0644 gives 0640, 0666 gives 0640, 0600 keeps the narrower 0600, and 0640 stays
  // 0640.
  for (const auto& c : std::vector<Case>{{0644, 0640}, {0666, 0640}, {0600, 0600}, {0640, 0640}}) {
    TempDir tmp;
    std::string path = tmp.WriteFile("agent.ini", "old", static_cast<int>(c.old_mode));
    // Sets the exact old mode, whatever mode the helper's creation left on the file.
    ASSERT_EQ(::chmod(path.c_str(), c.old_mode), 0);
    ASSERT_FALSE(WriteFileAtomically(path, "new", kDirMode, kFileMode));
    EXPECT_EQ(*ReadFile(path), "new");
    EXPECT_EQ(ModeOf(path), c.want) << std::oct << c.old_mode;
  }
}

TEST(WriteFileAtomicallyTest, ExistingFolderKeepsItsMode) {
  TempDir tmp;
  // The folder already exists, so the write must leave its 0755 alone rather than apply kDirMode.
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
  ASSERT_FALSE(WriteFileAtomically(tmp.Path("agent.ini"), "x", kDirMode, kFileMode));
  EXPECT_EQ(ModeOf(tmp.path()), 0755u);
}

TEST(WriteFileAtomicallyTest, AFailedWriteLeavesTheOldFile) {
  TempDir tmp;
  // The 4096-byte write below goes past the 16-byte soft limit. With SIGXFSZ ignored, the process
  // is not killed and the write fails with an error instead.
  std::string path = tmp.WriteFile("agent.ini", "old content", 0640);
  // A file-size limit makes the write fail however privileged the test runs.
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  // Only the soft limit is lowered, so the saved limits can be restored without privilege.
  small.rlim_cur = 16;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The limit and the handler are restored before any ASSERT, since a failing ASSERT returns early
  // and would leave them in place for later tests.
  auto failed = WriteFileAtomically(path, std::string(4096, 'x'), kDirMode, kFileMode);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, old_handler);

  ASSERT_TRUE(failed);
  EXPECT_EQ(failed.stage, WriteStage::kWrite);
  // The message names the target path, not the temporary file.
  EXPECT_TRUE(failed.err.message().starts_with("write " + path + ": ")) << failed.err.message();
  EXPECT_EQ(*ReadFile(path), "old content");
  EXPECT_EQ(Entries(tmp.path()), std::vector<std::string>{"agent.ini"});
}

TEST(WriteFileAtomicallyTest, ReportsWhereItFailed) {
  TempDir tmp;
  std::string blocker = tmp.WriteFile("plain", "not a folder");
  // A regular file used as a folder in the path makes folder creation fail, giving the kFolder
  // stage.
  auto folder = WriteFileAtomically(blocker + "/sub/agent.ini", "x", kDirMode, kFileMode);
  ASSERT_TRUE(folder);
  EXPECT_EQ(folder.stage, WriteStage::kFolder);

  // A target that is a folder cannot be replaced; it stays as it was.
  ASSERT_EQ(::mkdir(tmp.Path("taken").c_str(), 0750), 0);
  tmp.WriteFile("taken/inside", "kept");
  // A temporary file can be made beside "taken", but renaming a file over a folder fails, so the
  // stage is kWrite.
  auto rename = WriteFileAtomically(tmp.Path("taken"), "x", kDirMode, kFileMode);
  ASSERT_TRUE(rename);
  EXPECT_EQ(rename.stage, WriteStage::kWrite);
  EXPECT_EQ(*ReadFile(tmp.Path("taken/inside")), "kept");
  // The temporary file is removed after the failed rename.
  EXPECT_EQ(Entries(tmp.path()), (std::vector<std::string>{"plain", "taken"}));

  // A folder in which no file can be made.
  auto open = WriteFileAtomically("/proc/agent.ini", "x", kDirMode, kFileMode);
  ASSERT_TRUE(open);
  EXPECT_EQ(open.stage, WriteStage::kOpen);
}

// "/dev/null" or a pipe named as the file stays what it is; a link keeps
// pointing at the file, which gets the new content.
TEST(WriteFileAtomicallyTest, NeverReplacesADeviceOrALink) {
  TempDir tmp;
  std::string fifo = tmp.Path("pipe.ini");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto refused = WriteFileAtomically(fifo, "x", kDirMode, kFileMode);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused.stage, WriteStage::kOpen);
  EXPECT_EQ(refused.err.message(), "open " + fifo + ": not a regular file");
  struct stat st {};
  // lstat inspects the path itself, showing that the pipe was not replaced by a regular file.
  ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));

  ASSERT_EQ(::mkdir(tmp.Path("dotfiles").c_str(), 0700), 0);
  std::string real = tmp.WriteFile("dotfiles/agent.ini", "old", 0644);
  ASSERT_EQ(::chmod(real.c_str(), 0644), 0);
  std::string link = tmp.Path("agent.ini");
  // The link lives in tmp, while the file it names lives in dotfiles. The Entries check further
  // down shows that no temporary file is left in dotfiles, and lstat shows that the link itself
  // survives.
  ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);
  ASSERT_FALSE(WriteFileAtomically(link, "new", kDirMode, kFileMode));
  ASSERT_EQ(::lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(*ReadFile(real), "new");
  // The result is 0640 because 0640 is narrowed by the old 0644.
  EXPECT_EQ(ModeOf(real), 0640u);
  EXPECT_EQ(Entries(tmp.Path("dotfiles")), std::vector<std::string>{"agent.ini"});
}

// "etc//agent.ini" gives "etc", so doubled separators are dropped rather than kept as "etc/".
TEST(DirNameTest, Forms) {
  EXPECT_EQ(DirName("agent.ini"), ".");
  EXPECT_EQ(DirName("/agent.ini"), "/");
  EXPECT_EQ(DirName("/etc/moonquill/agent.ini"), "/etc/moonquill");
  EXPECT_EQ(DirName("etc//agent.ini"), "etc");
}

}  // namespace
}  // namespace moonquill::agent::app
