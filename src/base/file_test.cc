/*
 * Checks that PathErrorText lower-cases the strerror text, and runs ReadFileAtMost in a fresh
 * temporary directory on a file at its limit, one byte over it, a missing path and a directory.
 */
#include "base/file.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace moonquill {
namespace {

TEST(PathErrorTextTest, ReadsLikeTheOtherPlatformErrors) {
  EXPECT_EQ(PathErrorText("open", "/x/y", ENOENT), "open /x/y: no such file or directory");
  EXPECT_EQ(PathErrorText("stat", "a", EACCES), "stat a: permission denied");
}

TEST(ReadFileAtMostTest, WholeFileUpToTheLimitOnly) {
  char dir_template[] = "/tmp/moonquill-file-XXXXXX";
  // mkdtemp replaces the XXXXXX in place, so dir_template then holds the created directory's path.
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  const std::string path = dir + "/f";
  // More than one read's worth, so the limit is checked across reads.
  const std::string text(200 * 1024, 'x');
  std::ofstream(path, std::ios::binary) << text;

  auto exact = ReadFileAtMost(path, text.size());
  ASSERT_TRUE(exact.ok()) << exact.error().message();
  EXPECT_EQ(*exact, text);

  auto over = ReadFileAtMost(path, text.size() - 1);
  ASSERT_FALSE(over.ok());
  // The file holds 204800 bytes against a limit of 204799; the message names the limit, not the
  // size.
  EXPECT_EQ(over.error().message(), path + " is larger than 204799 bytes");

  auto missing = ReadFileAtMost(dir + "/none", 10);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "open " + dir + "/none: no such file or directory");

  auto folder = ReadFileAtMost(dir, 10);
  ASSERT_FALSE(folder.ok());
  // Opening a directory read-only succeeds, so the failure comes from read and the op is "read".
  EXPECT_EQ(folder.error().message(), "read " + dir + ": is a directory");

  std::remove(path.c_str());
  std::remove(dir.c_str());
}

}  // namespace
}  // namespace moonquill
