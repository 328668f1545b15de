/*
 * Tests ReadFile on a file of each supported format, on the callgrind modification-time header and
 * progress line, and on files it must refuse. The NewProgressReader tests read 600 KiB through the
 * progress stream and check when it draws. Paths under `kReaders` are relative, so these tests
 * depend on the working directory they run in.
 */
#include "agent/cli/read_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <sstream>

#include "agent/log/log.h"
#include "testing/temp_dir.h"

namespace moonquill::agent::cli {
namespace {

using namespace std::chrono_literals;

// Relative to the working directory of the test run.
const std::string kReaders = "../graph/testdata/readers/";

TEST(ReadFileTest, EveryKind) {
  moonquill::testing::TempDir tmp;
  // A native file with a header, a blank line, then a node line and a call line; the call line
  // gives the node "f" that the case checks for.
  std::string native = tmp.WriteFile("n.prof",
                                     "file-format: MoonquillProbe\ncost-dimensions: wt\n\nmain()//1 10\nmain()==>f//1 4\n");
  struct Case {
    std::string path;
    std::string node;  // a node the file must give
  } cases[] = {
      {native, "f"},
      {kReaders + "valgrind.callgrind", ""},
      {kReaders + "xdebug.callgrind", ""},
      {kReaders + "xhprof.serialized", ""},
      {kReaders + "v8_nested.cpuprofile", ""},
  };
  for (const auto& c : cases) {
    log::CaptureLogger logs;
    std::ostringstream progress;
    graph::Profile p = graph::NewProfile();
    EXPECT_FALSE(ReadFile(logs.logger(), progress, c.path, p, 1, 1)) << c.path;
    // More than one node shows the decoder produced a graph.
    EXPECT_GT(p.graph.NodeCount(), 1u) << c.path;
    if (!c.node.empty()) {
      EXPECT_NE(p.graph.FindNode(c.node), nullptr) << c.path;
    }
    // Only callgrind files draw a progress line.
    EXPECT_EQ(!progress.str().empty(), c.path.ends_with(".callgrind")) << c.path << progress.str();
  }
}

TEST(ReadFileTest, CallgrindStartFromTheModificationTime) {
  moonquill::testing::TempDir tmp;
  auto copy_text = moonquill::testing::ReadFile(kReaders + "xdebug.callgrind");
  ASSERT_TRUE(copy_text.ok()) << copy_text.error().message();
  std::string copy = tmp.WriteFile("cg", *copy_text);
  // Both access and modification time set to second 100 of the epoch, which ReadCallgrind turns
  // into "request-start" "100".
  struct utimbuf times {100, 100};
  ASSERT_EQ(::utime(copy.c_str(), &times), 0);
  log::CaptureLogger logs;
  std::ostringstream progress;
  graph::Profile p = graph::NewProfile();
  // Index 2 of 3 gives the prefix "Processing 2/3: ".
  ASSERT_FALSE(ReadFile(logs.logger(), progress, copy, p, 2, 3));
  EXPECT_EQ(p.header["request-start"], "100");
  EXPECT_TRUE(progress.str().starts_with("Processing 2/3: [")) << progress.str();
  EXPECT_TRUE(progress.str().ends_with("\r\n")) << progress.str();
}

TEST(ReadFileTest, Refusals) {
  moonquill::testing::TempDir tmp;
  auto v8_text = moonquill::testing::ReadFile(kReaders + "v8_nested.cpuprofile");
  ASSERT_TRUE(v8_text.ok()) << v8_text.error().message();
  std::string v8 = *v8_text;
  struct Case {
    std::string path;
    std::string want;  // the error text begins with it
  } cases[] = {
      {tmp.WriteFile("plain", "hello\n"), "Cannot guess the file format of " + tmp.Path("plain")},
      // node --cpu-prof's flat layout is not a profile this client reads.
      {kReaders + "v8_flat.cpuprofile", "Cannot guess the file format of " + kReaders + "v8_flat.cpuprofile"},
      {tmp.Path("missing"), "open " + tmp.Path("missing") + ": no such file or directory"},
      {tmp.WriteFile("cut.cpuprofile", v8.substr(0, v8.size() / 3)), ""},
      {tmp.WriteFile("bad.xhprof", "a:1:{s:9:\"main()==>\";i:"), ""},
  };
  // Cases with an empty `want` check only that an error is returned, since any message starts with
  // "".
  for (const auto& c : cases) {
    log::CaptureLogger logs;
    std::ostringstream progress;
    graph::Profile p = graph::NewProfile();
    Error err = ReadFile(logs.logger(), progress, c.path, p, 1, 1);
    ASSERT_TRUE(err) << c.path;
    EXPECT_TRUE(err.message().starts_with(c.want)) << c.path << ": " << err.message();
  }
}

// The draws of the progress reader: at the first read, after the first
// read with data, then only after the interval, and a last one at the end
// before the line feed.
TEST(ProgressReaderTest, DrawsAtStartFirstDataAndEnd) {
  // 600 KiB against 256 KiB refills: three reads with data, then an empty one.
  std::string data(600 * 1024, 'x');
  std::istringstream in(data);
  std::ostringstream out;
  // An hour-long interval leaves only the forced draws: start, first data, end.
  auto reader = NewProgressReader(in, static_cast<int64_t>(data.size()), "P: ", out, 1h);
  std::string read((std::istreambuf_iterator<char>(*reader)), std::istreambuf_iterator<char>());
  EXPECT_EQ(read, data);
  std::string empty(40, '-');
  std::string full(40, '#');
  // 256 of 600 KiB on 40 cells: 40 × 256 / 600 ≈ 17.07, shown as 17 filled cells.
  std::string first = "P: [" + std::string(17, '#') + std::string(23, '-') + "] 256 KiB/600 KiB";
  EXPECT_EQ(out.str(), "P: [" + empty + "] 0 B/600 KiB\r" + first + "\r" + "P: [" + full + "] 600 KiB/600 KiB\r\n");
}

TEST(ProgressReaderTest, EveryReadWithDataDrawsWithoutInterval) {
  std::string data(600 * 1024, 'x');
  std::istringstream in(data);
  std::ostringstream out;
  // With no interval every read with data draws; the (-1, -1) at the end adds only the line feed.
  auto reader = NewProgressReader(in, static_cast<int64_t>(data.size()), "P: ", out, 0ms);
  std::string read((std::istreambuf_iterator<char>(*reader)), std::istreambuf_iterator<char>());
  std::string text = out.str();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\r'), 5) << text;  // start, 3 reads, end
  EXPECT_TRUE(text.ends_with("\r\n"));
}

}  // namespace
}  // namespace moonquill::agent::cli
