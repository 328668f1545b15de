// Seeded mutations of everything a peer writes in the probe protocol: header
// blocks, answer lines, the signed query, base64 and gzip payloads, the
// project YAML exchange and the sample. Each parser must end with a result
// or an error, never a crash, a sanitizer report or an allocation sized from
// a number in the input; what the agent writes must parse back.
#include <sys/socket.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent/probe/protocol.h"
#include "agent/probe/protocol_test_helpers.h"
#include "agent/probe/read_writer.h"
#include "base/text.h"

namespace moonquill::agent::probe {
namespace {

using testing_helpers::Base64;
using testing_helpers::Gzip;
using testing_helpers::AgentEnd;
using testing_helpers::Pair;
using testing_helpers::Rng;

constexpr int kRounds = 1500;

// Pick(93) returns 0..92, so every character falls in 0x21..0x7d: printable, never a space or '~'.
// ResponseError messages below join two such runs with one space, so the space in a message is
// always at a known split.
std::string Printable(Rng& r, size_t n) {
  std::string s(n, ' ');
  for (char& c : s) c = static_cast<char>(0x21 + r.Pick(0x7e - 0x21));
  return s;
}

// Pieces that TokenInsertion splices in: three kinds of line end and a NUL byte, query separators
// and broken percent escapes, the protocol's own header prefixes and keys, an expiry wider than 64
// bits, a list of empty agent IDs, blanks, and two non-ASCII byte pairs.
const std::vector<std::string> kTokens = {
    "\n",   "\r\n", "\r", std::string(1, '\0'), "&", "=", ";", "%", "%zz", "%00", "%0A", "+", ":", ", ",
    "signature=", "Moonquill-", "Moonquill-Query: ", "Moonquill-Auth: ", "Moonquill-Probe: ", "aggreg_samples=",
    "config_yml=", "expires=99999999999999999999", "agentIds=,,,", "\xff\xfe", "\xc3\x28", " ", "\t",
};

// The edits a mutation draws from. BytesInsertion(16), from the helpers, inserts a run of bytes of
// any value at any position, the end included.
const std::vector<moonquill::testing::Edit> kEdits = {
    moonquill::testing::Truncation(),
    moonquill::testing::ByteChange(),
    moonquill::testing::RangeDeletion(16),
    moonquill::testing::RangeRepetition(64),
    testing_helpers::BytesInsertion(16),
    moonquill::testing::RunInsertion("a%=&:", 5000),
    moonquill::testing::TokenInsertion(kTokens),
};

// The edits take their choices from this Rng's engine, so a seed fixes every mutated input and a
// failing round repeats on each run.
std::string Mutate(const std::string& s, Rng& r) { return moonquill::testing::Mutate(s, r.engine(), kEdits, 4); }

// A well-formed header block for the mutations to start from. The expiry lies in
// 1700000000..1700000999 and aggreg_samples in 0..11. The first line ends in "\r\n" and the others
// in "\n", so both endings reach the parser. Auth and Probe lines each appear half the time, Host
// one time in three.
std::string ValidBlock(Rng& r) {
  std::string yaml = "metrics:\n  a:\n    label: A\n    matchers: [\"=PDO::exec\"]\n";
  std::string query = "agentIds=srv,other&expires=" + std::to_string(1700000000 + r.Pick(1000)) +
                      "&profileSlot=slot&collabToken=ct&userId=u&aggreg_samples=" + std::to_string(r.Pick(12)) +
                      "&profile_title=t%20x";
  // One block in three carries a gzipped, base64 YAML. It is escaped because base64 '+' and '='
  // would otherwise read as query syntax.
  if (r.Pick(3) == 0) query += "&config_yml=" + url::QueryEscape(Base64(Gzip(yaml)));
  // The signature goes last, so every key before it lies in the signed part that routing keys are
  // read from.
  query += "&signature=" + url::QueryEscape(r.Bytes(1 + r.Pick(64)));
  std::string block = "Moonquill-Query: " + query + "\r\n";
  if (r.Pick(2)) block += "Moonquill-Auth: probe-id:probe-secret\n";
  if (r.Pick(2)) block += "Moonquill-Probe: php-8.2, moonquill_yml, timespan\n";
  if (r.Pick(3) == 0) block += "Host: localhost\n";
  return block;
}

// The header lines as the agent's reader cuts them: trimmed, up to the first
// empty one.
std::vector<std::string> Lines(const std::string& block) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < block.size()) {
    size_t nl = block.find('\n', pos);
    std::string_view line = TrimSpace(std::string_view(block).substr(pos, nl == std::string::npos ? std::string::npos : nl - pos));
    // A blank or all-space line ends the block, so later lines are never seen: "A\n \nB" gives
    // {"A"}.
    if (line.empty()) break;
    lines.emplace_back(line);
    // A last line with no "\n" still counts.
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  return lines;
}

// Runs each accessor on a request parsed from random input and discards the results, since such
// input has no expected value. The one check is that decoded YAML stays within kMaxYamlSize,
// whether or not ReadConfigYml fails.
void Exercise(Request& req, log::Logger& logger) {
  (void)req.ID();
  (void)req.Language({"php", "node", "python"});
  (void)req.AgentIDs();
  (void)req.Targets("srv");
  (void)req.ProfileSlot();
  (void)req.CollabToken();
  (void)req.Signature();
  (void)req.Expires();
  (void)req.UserID();
  (void)req.ProfileTitle();
  (void)req.AggregSamples();
  (void)req.hasFeature("noop");
  if (req.HasConfigYml()) {
    std::string yaml;
    (void)req.ReadConfigYml(&yaml, logger);
    EXPECT_LE(yaml.size(), kMaxYamlSize);
  }
}

TEST(ProtocolFuzzTest, HeaderBlocks) {
  Rng r(21);
  log::CaptureLogger logs(log::kTrace);
  for (int i = 0; i < kRounds; ++i) {
    std::string block = Mutate(ValidBlock(r), r);
    std::vector<std::string> lines = Lines(block);
    auto req = NewRequest(lines);
    for (const auto& line : lines) {
      std::string masked = MaskHeaderLine(line);
      // 16 is the length of "Moonquill-Auth: ", so only a colon inside the value counts.
      // "Moonquill-Auth: id:secret" must come back ending in ":*****".
      if (line.starts_with("Moonquill-Auth: ") && line.find(':', 16) != std::string::npos) {
        EXPECT_TRUE(masked.ends_with(":*****")) << masked;
      }
    }
    if (req.ok()) {
      Exercise(*req, logs.logger());
    } else {
      // A refused request must still say why.
      EXPECT_FALSE(req.error().message().empty());
    }
    // Cleared each round so the captured log does not grow over all 1500 rounds.
    logs.clear();
  }
}

TEST(ProtocolFuzzTest, SignedPartAndShortID) {
  Rng r(22);
  for (int i = 0; i < kRounds; ++i) {
    // The "&&" before the signature checks that the separator is dropped from the signed part.
    std::string query = Mutate("a=1&b=2&&signature=xyz&c=3", r);
    auto part = SignedPart(query);
    if (part) {
      EXPECT_TRUE(query.starts_with(*part)) << query;
      EXPECT_FALSE(part->ends_with("&")) << query;
      EXPECT_EQ(part->find("signature="), std::string::npos) << query;
    } else {
      // A query without a signed part must contain no "signature=" at all.
      EXPECT_EQ(query.find("signature="), std::string::npos) << query;
    }
    std::string id = ShortID(query);
    // For any input, however broken, ShortID starts with three lowercase hex digits.
    ASSERT_GE(id.size(), 3u);
    EXPECT_EQ(id.substr(0, 3).find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  }
}

TEST(ProtocolFuzzTest, ResponsesParseBack) {
  Rng r(23);
  for (int i = 0; i < kRounds; ++i) {
    ResponsePtr sent;
    switch (r.Pick(3)) {
      case 0:
        // Progress is drawn from 0..100.
        sent = std::make_shared<ResponseContinue>(r.Pick(2) == 1, static_cast<int>(r.Pick(101)), r.Pick(2) == 1,
                                                  r.Pick(2) == 1);
        break;
      case 1:
        sent = std::make_shared<ResponseAborted>();
        break;
      default:
        sent = std::make_shared<ResponseError>(200 + static_cast<int>(r.Pick(100)),
                                               Printable(r, 1 + r.Pick(40)) + " " + Printable(r, 1 + r.Pick(10)));
        break;
    }
    std::string line = sent->Line();
    auto got = NewResponse(line);
    ASSERT_TRUE(got.ok()) << line << got.error().message();
    EXPECT_EQ((*got)->IsError(), sent->IsError()) << line;
    if (auto* e = dynamic_cast<const ResponseError*>(sent.get())) {
      auto* g = dynamic_cast<const ResponseError*>(got->get());
      ASSERT_NE(g, nullptr) << line;
      EXPECT_EQ(g->Code, e->Code);
      EXPECT_EQ(g->Message, e->Message);
    } else {
      auto* g = dynamic_cast<const ResponseContinue*>(got->get());
      ASSERT_NE(g, nullptr) << line;
      auto* c = dynamic_cast<const ResponseContinue*>(sent.get());
      // ResponseAborted comes back as a ResponseContinue, so a missing ResponseContinue on the
      // sending side means continue=false.
      EXPECT_EQ(g->Continue, c ? c->Continue : false) << line;
      // Progress is written only when continue is true. ResponseContinue(false, 100, ...) writes
      // no progress and parses back with 0.
      EXPECT_EQ(g->Progress, c && c->Continue ? c->Progress : 0) << line;
    }
    // Whatever comes back from a peer that is not an agent.
    auto mutated = NewResponse(Mutate(line, r));
    if (!mutated.ok()) {
      EXPECT_FALSE(mutated.error().message().empty());
    }
  }
}

TEST(ProtocolFuzzTest, Base64) {
  Rng r(24);
  for (int i = 0; i < kRounds; ++i) {
    std::string raw = r.Bytes(r.Pick(200));
    std::string text = Base64(raw);
    // Line ends anywhere are skipped.
    for (size_t n = r.Pick(4); n > 0; --n) text.insert(r.Pick(text.size() + 1), r.Pick(2) ? "\n" : "\r\n");
    auto decoded = DecodeStdBase64(text);
    ASSERT_TRUE(decoded.ok()) << text;
    EXPECT_EQ(*decoded, raw);
    std::string bad = Mutate(text, r);
    auto other = DecodeStdBase64(bad);
    if (other.ok()) {
      // Output is at most 3 bytes per 4 input characters. A 10-character mutated text that decodes
      // yields at most 10/4*3 = 6 bytes.
      EXPECT_LE(other->size(), bad.size() / 4 * 3);
    }
  }
}

TEST(ProtocolFuzzTest, Gzip) {
  Rng r(25);
  for (int i = 0; i < kRounds / 3; ++i) {
    // Compressible or not.
    std::string raw = r.Pick(2) ? r.Bytes(r.Pick(5000)) : std::string(r.Pick(200000), "ab\n"[r.Pick(3)]);
    std::string packed = Gzip(raw);
    std::string out;
    // Gunzip returns an Error, so false is success. A limit equal to the content size is accepted.
    ASSERT_FALSE(Gunzip(packed, &out, raw.size())) << raw.size();
    EXPECT_EQ(out, raw);
    // A limit below the content is an error, and never more than the limit
    // is kept.
    if (!raw.empty()) {
      // max is in 0..size-1, always below the content.
      size_t max = r.Pick(raw.size());
      out.clear();
      EXPECT_TRUE(Gunzip(packed, &out, max));
      EXPECT_LE(out.size(), max);
    }
    // A cut stream is never a success.
    if (packed.size() > 1) {
      out.clear();
      // A prefix of 0..size-1 bytes, so the stream is always cut.
      EXPECT_TRUE(Gunzip(packed.substr(0, r.Pick(packed.size())), &out, kMaxYamlSize)) << raw.size();
    }
    // Members one after another are one stream.
    std::string more = r.Bytes(r.Pick(300));
    out.clear();
    ASSERT_FALSE(Gunzip(packed + Gzip(more), &out, raw.size() + more.size()));
    EXPECT_EQ(out, raw + more);
    out.clear();
    (void)Gunzip(Mutate(packed, r), &out, kMaxYamlSize);
    EXPECT_LE(out.size(), kMaxYamlSize);
  }
}

// The whole agent side of one connection over bytes a peer wrote and then
// closed: header block, the YAML exchange and the sample.
TEST(ProtocolFuzzTest, ReadWriterOverAConnection) {
  Rng r(26);
  log::CaptureLogger logs(log::kTrace);
  for (int i = 0; i < kRounds / 5; ++i) {
    // The extra "\n" is the empty line that ends the header block.
    std::string block = ValidBlock(r) + "\n";
    std::string yaml = Printable(r, r.Pick(100));
    // A YAML size header, YAML with no line ends, then a one-line sample.
    std::string rest = "Moonquill-Yaml-Size: " + std::to_string(yaml.size()) + "\n" + yaml +
                       "file-format: MoonquillProbe\n\nmain()//1 2 3 4 5\n";
    std::string wire = Mutate(block + rest, r);
    Pair p;
    // The writer runs on its own thread so the agent reads while it writes. CloseWrite then gives
    // the agent the end of the stream.
    std::thread writer([&] {
      (void)p.probe->WriteAll(wire);
      (void)p.probe->CloseWrite();
    });
    AgentEnd a(*p.agent);
    ReadWriter rw(*a.stream, logs.logger());
    auto req = a.Run(rw.ReadRequest());
    std::vector<std::string> lines = Lines(wire);
    // Refused exactly when the lines are: the reader only adds the end of
    // the block and its own limits.
    if (req.ok()) {
      // Whatever the reader accepts, the same lines accepted by NewRequest.
      EXPECT_TRUE(NewRequest(lines).ok());
      Exercise(**req, logs.logger());
      std::string got_yaml;
      (void)a.Run(rw.ReadMoonquillYaml(&got_yaml));
      EXPECT_LE(got_yaml.size(), kMaxYamlSize);
      Error err = a.Run(rw.ReadProfile());
      // Once the request is accepted, reading the sample must not fail, whatever the mutation did
      // to the rest.
      EXPECT_FALSE(err) << err.message();
      EXPECT_LE(rw.TakeBuffer().size(), wire.size());
    }
    // Joined before p and wire go out of scope, since the thread refers to both.
    writer.join();
    logs.clear();
  }
}

}  // namespace
}  // namespace moonquill::agent::probe
