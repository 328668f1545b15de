// The upload and convert commands as processes: the built client reads
// profile files of every kind; upload hands them to its in-process agent,
// which the service stand-in receives the profile from; convert prints
// them.
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/cli/cli_test_util.h"
#include "agent/graph/native_format.h"
#include "agent/graph/readers_test_helpers.h"
#include "testing/child_process.h"
#include "testing/client_routes.h"
#include "testing/raw_service.h"

namespace moonquill::agent::cli {
namespace {

using moonquill::testing::CleanEnv;
using moonquill::testing::Outcome;
using moonquill::testing::ReadFile;

const std::string kClient = MOONQUILL_CLIENT_BINARY;
// The readers' fixtures (tests run in this package's folder).
const std::string kReaders = "../graph/testdata/readers/";

constexpr std::string_view kNative =
    "file-format: MoonquillProbe\n"
    "cost-dimensions: wt cpu mu pmu\n"
    "\n"
    "main()//1 100 80 1000 2000\n"
    "main()==>foo//2 50 40 500 600\n";

class UploadCommandTest : public testutil::ServiceProcessTest {
 protected:
  Outcome Upload(std::vector<std::string> files, std::vector<std::string> flags = {}) {
    std::vector<std::string> argv{kClient, "upload", "-endpoint", endpoint_.empty() ? service_.url() : endpoint_,
                                  "-spec", spec_};
    argv.insert(argv.end(), flags.begin(), flags.end());
    argv.insert(argv.end(), files.begin(), files.end());
    return moonquill::testing::Run(
        argv, CleanEnv(tmp_.path(), {{"MOONQUILL_CLIENT_ID", "client-1"}, {"MOONQUILL_CLIENT_TOKEN", "client-token-1"}}));
  }
  Outcome Convert(std::vector<std::string> files, std::vector<std::string> flags = {}) {
    std::vector<std::string> argv{kClient, "convert"};
    argv.insert(argv.end(), flags.begin(), flags.end());
    argv.insert(argv.end(), files.begin(), files.end());
    return moonquill::testing::Run(argv, CleanEnv(tmp_.path(), {{"MOONQUILL_EXP_CONVERT", "1"}}));
  }

  // Uploads one file: what the service received.
  graph::Profile Uploaded(const std::string& file) {
    graph::Profile got = graph::NewProfile();
    size_t before = routes_->Uploads().size();
    Outcome r = Upload({file});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    auto uploads = routes_->Uploads();
    EXPECT_EQ(uploads.size(), before + 1);
    if (uploads.size() != before + 1) return got;
    EXPECT_FALSE(graph::Unmarshall(uploads.back().payload, got, nullptr)) << uploads.back().payload;
    return got;
  }

  graph::Profile OnlyUpload() {
    graph::Profile got = graph::NewProfile();
    auto uploads = routes_->Uploads();
    EXPECT_EQ(uploads.size(), 1u);
    if (uploads.size() != 1) return got;
    EXPECT_FALSE(graph::Unmarshall(uploads[0].payload, got, nullptr)) << uploads[0].payload;
    return got;
  }

  // The service's URL as the client is given it; "" for the stand-in's.
  std::string endpoint_;
};

TEST_F(UploadCommandTest, OneNativeFile) {
  Outcome r = Upload({tmp_.WriteFile("one.prof", std::string(kNative))});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("\nMoonquill upload completed\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Graph URL "), std::string::npos) << r.out;
  graph::Profile got = OnlyUpload();
  ASSERT_NE(got.graph.FindNode("foo"), nullptr);
  EXPECT_EQ(got.graph.FindNode("foo")->inclusive_cost.values()[0], 2);
}

TEST_F(UploadCommandTest, TwoFilesAreOneSample) {
  Outcome r = Upload({tmp_.WriteFile("a.prof", std::string(kNative)), tmp_.WriteFile("b.prof", std::string(kNative))});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  graph::Profile got = OnlyUpload();
  ASSERT_NE(got.graph.FindNode("foo"), nullptr);
  EXPECT_EQ(got.graph.FindNode("foo")->inclusive_cost.values()[0], 4);
}

TEST_F(UploadCommandTest, EveryForeignKindReachesTheService) {
  for (const char* fixture : {"valgrind.callgrind", "xdebug.callgrind", "xhprof.serialized", "v8_nested.cpuprofile"}) {
    SCOPED_TRACE(fixture);
    EXPECT_GT(Uploaded(kReaders + fixture).graph.NodeCount(), 1u);
  }
}

TEST_F(UploadCommandTest, CallgrindStartAndProgress) {
  auto copy_text = ReadFile(kReaders + "valgrind.callgrind");
  ASSERT_TRUE(copy_text.ok()) << copy_text.error().message();
  std::string copy = tmp_.WriteFile("cg.out", *copy_text);
  struct utimbuf times {100, 100};
  ASSERT_EQ(::utime(copy.c_str(), &times), 0);
  Outcome r = Upload({copy});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  graph::Profile got = OnlyUpload();
  EXPECT_EQ(got.header["request-start"], "100");
  EXPECT_NE(r.out.find("Processing 1/1: [----------------------------------------] 0 B/11 KiB\r"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("Processing 1/1: [########################################] 11 KiB/11 KiB\r\n"),
            std::string::npos)
      << r.out;
}

// On a narrow terminal the byte counts are shown whole or not at all, and
// so is the file's index in the prefix.
TEST_F(UploadCommandTest, CallgrindProgressOnANarrowTerminalCutsNoCount) {
  auto text = ReadFile(kReaders + "valgrind.callgrind");
  ASSERT_TRUE(text.ok()) << text.error().message();
  const std::string a = tmp_.WriteFile("a.out", *text), b = tmp_.WriteFile("b.out", *text);
  struct Case {
    int columns;
    std::vector<std::string> shown;
    std::vector<std::string> not_shown;
  };
  const std::string done = "[" + std::string(40, '#') + "] 11 KiB/11 KiB\r";
  for (const Case& tc : {
           Case{80, {"Processing 1/2: " + done, "Processing 2/2: " + done}, {}},
           Case{28,
                {"Processing 1/2: 0 B/11 KiB\r", "Processing 1/2:" + std::string(11, ' ') + "\r",
                 "Processing 2/2: 0 B/11 KiB\r"},
                {"Processing 1/2: 11", "Processing 2/2: 11"}},
           Case{20, {"Processing 1/2:\r", "Processing 2/2:\r"}, {"Processing 1/2: ", "Processing 2/2: "}},
           Case{14, {"Processing\r"}, {"Processing 1", "Processing 2"}},
       }) {
    moonquill::testing::ChildProcess client(
        {kClient, "upload", "-endpoint", service_.url(), "-spec", spec_, a, b},
        CleanEnv(tmp_.path(), {{"MOONQUILL_CLIENT_ID", "client-1"}, {"MOONQUILL_CLIENT_TOKEN", "client-token-1"},
                               {"TERM", "xterm"}}),
        /*terminal=*/true);
    client.TerminalColumns(tc.columns);
    ASSERT_TRUE(client.Start());
    EXPECT_EQ(client.Wait(), 0) << client.Out() << client.Err();
    for (const auto& s : tc.shown) {
      EXPECT_NE(client.Out().find(s), std::string::npos) << tc.columns << s << client.Out();
    }
    for (const auto& s : tc.not_shown) {
      EXPECT_EQ(client.Out().find(s), std::string::npos) << tc.columns << s << client.Out();
    }
  }
}

TEST_F(UploadCommandTest, UnknownKind) {
  std::string x = tmp_.WriteFile("x", "just some text\n");
  Outcome r = Upload({x});
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_NE(r.err.find("Error parsing '" + x + "': Cannot guess the file format of " + x + "\n"), std::string::npos)
      << r.err;
  EXPECT_TRUE(routes_->Uploads().empty());
}

// A file's name is the file's, not the client's: the messages that name it
// show its control characters, for upload and convert alike.
TEST_F(UploadCommandTest, FileNamesAreShownWithTheirControlsVisible) {
  const std::string name = "a\x1b]0;PWN\x07\x1b[2J\nERROR: forged\xC2\x9B";
  const std::string shown = tmp_.Path(R"(a\x1b]0;PWN\x07\x1b[2J\nERROR: forged\u009b)");
  struct Case {
    std::string command;
    bool exists;
    int code;
    std::string error;
  };
  const Case cases[] = {
      {"upload", true, 1, "Error parsing '" + shown + "': Cannot guess the file format of " + shown + "\n"},
      {"convert", true, 1, "Error parsing '" + shown + "': Cannot guess the file format of " + shown + "\n"},
      {"upload", false, 74,
       "Error stating '" + shown + "': stat " + shown + ": no such file or directory\n"},
  };
  for (const Case& c : cases) {
    std::string file = tmp_.Path(name);
    ::unlink(file.c_str());
    if (c.exists) file = tmp_.WriteFile(name, "just some text\n");
    Outcome r = c.command == "upload" ? Upload({file}) : Convert({file});
    EXPECT_EQ(r.code, c.code) << c.command << r.err;
    EXPECT_NE(r.err.find(c.error), std::string::npos) << c.command << r.err;
    EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("\nERROR: forged"), std::string::npos) << r.err;
  }
  EXPECT_TRUE(routes_->Uploads().empty());
}

// What a damaged file holds reaches the reader's error: its control
// characters are shown, the message's own line end stays.
TEST_F(UploadCommandTest, AFilesTextInAReadersErrorIsShownWithItsControlsVisible) {
  struct Case {
    std::string content;
    std::string error;
  };
  const Case cases[] = {
      {"a:1:{s:3:\"a()\";\x1b:1;}", "Unknown objType: \\x1b\n\"\\x1b:1;}\""},
      {"a:1:{s:3:\"a()\";q:1;}", "Unknown objType: q\n\"q:1;}\""},
  };
  for (const std::string command : {"upload", "convert"}) {
    for (const Case& c : cases) {
      const std::string file = tmp_.WriteFile("damaged.xhprof", c.content);
      Outcome r = command == "upload" ? Upload({file}) : Convert({file});
      EXPECT_EQ(r.code, 1) << command << r.err;
      EXPECT_NE(r.err.find("Error parsing '" + file + "': " + c.error + "\n"), std::string::npos) << command << r.err;
      EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << r.err;
    }
  }
  EXPECT_TRUE(routes_->Uploads().empty());
}

TEST_F(UploadCommandTest, AMissingFileBeforeAnyServiceCall) {
  Outcome r = Upload({tmp_.WriteFile("a.prof", std::string(kNative)), tmp_.Path("missing.prof")});
  EXPECT_EQ(r.code, 74) << r.err;
  EXPECT_NE(r.err.find("Error stating '" + tmp_.Path("missing.prof") + "': stat " + tmp_.Path("missing.prof") +
                       ": no such file or directory\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(service_.RequestCount(), 0u);
}

TEST_F(UploadCommandTest, ADamagedSecondFileSendsNothing) {
  auto v8_text = ReadFile(kReaders + "v8_nested.cpuprofile");
  ASSERT_TRUE(v8_text.ok()) << v8_text.error().message();
  std::string v8 = *v8_text;
  Outcome r = Upload({tmp_.WriteFile("a.prof", std::string(kNative)),
                      tmp_.WriteFile("b.cpuprofile", v8.substr(0, v8.size() / 2))});
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_NE(r.err.find("Error parsing '" + tmp_.Path("b.cpuprofile") + "': "), std::string::npos) << r.err;
  EXPECT_TRUE(routes_->Uploads().empty());
}

// Each way the agent can end up without a profile to post ends the wait
// with the agent's outcome, not a hang.
TEST_F(UploadCommandTest, AnAgentErrorInsteadOfAProfile) {
  // The agent's own transformation refuses the profile and says why.
  std::string bad = std::string(kNative);
  bad.insert(bad.find("\n\n") + 1, "threshold-1: not a call line\n");
  Outcome r = Upload({tmp_.WriteFile("bad.prof", bad)});
  EXPECT_EQ(r.code, 65) << r.out << r.err;
  EXPECT_NE(r.err.find("Error: the profile could not be decoded by the agent: "), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find("Moonquill upload completed"), std::string::npos) << r.out;
  EXPECT_TRUE(routes_->Uploads().empty());
}

TEST_F(UploadCommandTest, AnAgentThatMakesNoProfileSilently) {
  // A signed query that asks for two samples: the one sample sent is not
  // the last, so the agent queues nothing and reports nothing.
  SignQueriesWith("&aggreg_samples=2", true);
  Outcome r = Upload({tmp_.WriteFile("one.prof", std::string(kNative))});
  EXPECT_EQ(r.code, 65) << r.out << r.err;
  EXPECT_NE(r.err.find("Error: the agent made no profile of the data sent\n"), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find("Moonquill upload completed"), std::string::npos) << r.out;
  EXPECT_TRUE(routes_->Uploads().empty());
}

// The agent's refusal echoes the signature the service sent: the client
// shows it with its control characters visible.
TEST_F(UploadCommandTest, AnAgentRefusalIsShownWithItsControlsVisible) {
  struct Case {
    std::string signature;  // as the signing answer gives it
    std::string shown;
  };
  const Case cases[] = {
      {"A\x1b[31mB\x1b[2J", R"(A\x1b[31mB\x1b[2J)"},
      // (A ";" would end the query's value.)
      {"\x1b]0PWN\x07T\xC2\x9B\x7F", R"(\x1b]0PWN\x07T\u009b\x7f)"},
      {"not-a-signature", "not-a-signature"},
  };
  for (const Case& c : cases) {
    const std::string signature = c.signature;
    service_.Route("POST", "/api/v1/signing", [this, signature](const moonquill::testing::Request&) {
      auto doc = nlohmann::json::parse(routes_->SignatureJson("env-1", "slot-1"));
      doc["signature"] = signature;
      return moonquill::testing::Answer::Json(200, doc.dump());
    });
    Outcome r = Upload({tmp_.WriteFile("one.prof", std::string(kNative))});
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("Agent responded with an error: 205 Signature '" + c.shown + "' is invalid\n"),
              std::string::npos)
        << r.err;
    EXPECT_TRUE(routes_->Uploads().empty());
  }
}

// An upload answered with a status line and a close was never answered:
// the command fails as when the upload cannot reach the service at all. A
// front before the stand-in answers the upload so.
TEST_F(UploadCommandTest, AnUploadAnswerCutInsideItsHeaderBlockIsNoSuccess) {
  struct Case {
    const char* name;
    std::string answer;  // all the front sends before it closes
    std::string error;
  };
  const Case cases[] = {
      {"a status line", "HTTP/1.1 200 OK\r\n",
       "the connection closed inside the answer's header block: unexpected EOF"},
      {"a status line and a header line", "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n",
       "the connection closed inside the answer's header block: unexpected EOF"},
      {"no answer at all", "", "Empty reply from server"},
  };
  for (const Case& c : cases) {
    moonquill::testing::RawService front({{{c.answer}}},
                                         {.port = service_.port(), .raw_for = "POST /agent-api/v1/profile-slots/"});
    ASSERT_FALSE(front.Start());
    endpoint_ = front.url();
    Outcome r = Upload({tmp_.WriteFile("one.prof", std::string(kNative))});
    EXPECT_EQ(r.code, 65) << c.name << r.out << r.err;
    EXPECT_NE(r.err.find("Error detected during upload: Post \"" + front.url() + "/agent-api/v1/profile-slots/" +
                         moonquill::testing::kNoReferenceSlotID + "\": " + c.error + "\n"),
              std::string::npos)
        << c.name << r.err;
    EXPECT_EQ(r.out.find("Moonquill upload completed"), std::string::npos) << c.name << r.out;
    EXPECT_EQ(front.requests(), 1u) << c.name;
  }
}

TEST_F(UploadCommandTest, QuietDropsTheCompletionText) {
  Outcome r = Upload({tmp_.WriteFile("one.prof", std::string(kNative))}, {"-quiet"});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(r.out.find("Moonquill upload completed"), std::string::npos) << r.out;
  EXPECT_EQ(routes_->Uploads().size(), 1u);
}

TEST_F(UploadCommandTest, NoFile) {
  Outcome r = Upload({});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "Error: No file provided on the command line\n");
}

TEST_F(UploadCommandTest, ConvertNative) {
  Outcome r = Convert({tmp_.WriteFile("one.prof", std::string(kNative))});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("file-format: MoonquillProbe\n")) << r.out;
  graph::Profile got = graph::NewProfile();
  ASSERT_FALSE(graph::Unmarshall(r.out, got, nullptr));
  EXPECT_NE(got.graph.FindNode("foo"), nullptr) << r.out;
}

TEST_F(UploadCommandTest, ConvertCallgrindKeepsProgressOffTheProfile) {
  Outcome r = Convert({kReaders + std::string("valgrind.callgrind")});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out.find("Processing"), std::string::npos);
  EXPECT_NE(r.err.find("Processing 1/1: "), std::string::npos) << r.err;
  graph::Profile got = graph::NewProfile();
  ASSERT_FALSE(graph::Unmarshall(r.out, got, nullptr)) << r.out;
  EXPECT_GT(got.graph.NodeCount(), 1u);
}

// convert writes of a file the edges that upload has the agent make of it
// and send the service, with the same specification: the same costly nodes
// are kept, leaves included, and nothing the pruner removed is written.
TEST_F(UploadCommandTest, ConvertWritesWhatUploadSends) {
  for (const char* fixture :
       {"v8_hot_leaves.cpuprofile", "xdebug_small_calls.callgrind", "xdebug_freed_memory.callgrind",
        "v8_nested.cpuprofile", "xdebug.callgrind", "valgrind.callgrind", "xhprof.serialized"}) {
    SCOPED_TRACE(fixture);
    graph::Profile sent = Uploaded(kReaders + fixture);
    Outcome conv = Convert({kReaders + fixture}, {"-spec", spec_});
    ASSERT_EQ(conv.code, 0) << conv.err;
    graph::Profile written = graph::NewProfile();
    ASSERT_FALSE(graph::Unmarshall(conv.out, written, nullptr));
    EXPECT_EQ(graph::testing_helpers::BodyLines(written), graph::testing_helpers::BodyLines(sent));
  }
}

TEST_F(UploadCommandTest, ConvertTransformerFailure) {
  std::string bad = std::string(kNative);
  bad.insert(bad.find("\n\n") + 1, "threshold-1: not a call line\n");
  Outcome r = Convert({tmp_.WriteFile("bad.prof", bad)});
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  EXPECT_EQ(r.out, "");
}

}  // namespace
}  // namespace moonquill::agent::cli
