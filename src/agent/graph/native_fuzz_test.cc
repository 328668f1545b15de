// Seeded mutations of native-format samples, as a probe may send them, through
// both readers and the agent's own path (decode, merge, transform, encode).
// Whatever a peer sends must end with success or an error, never a crash or a
// sanitizer report; whatever the writer produced must read back, and without
// a transformer it must read back to the same profile.
#include <algorithm>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agent/graph/anonymizer.h"
#include "agent/graph/native_format.h"
#include "agent/graph/profile.h"
#include "agent/log/log.h"
#include "testing/mutation.h"

namespace moonquill::agent::graph {
namespace {

constexpr int kCopiesPerSeed = 600;

const std::vector<std::string> kSeeds = {
    // The plain worked example.
    "file-format: MoonquillProbe\n"
    "Cost-Dimensions: wt cpu mu pmu\n"
    "Graph-Root-Id: main()\n"
    "\n"
    "main()//1 100 80 1000 2000\n"
    "main()==>foo//2 50 40 500 600\n",
    // What a PHP probe sends: arguments, recursion levels, URLs, markers and
    // the call-line headers the anonymiser and the header limiter rewrite.
    "file-format: MoonquillProbe\n"
    "cost-dimensions: wt cpu mu pmu\n"
    "graph-root-id: main()\n"
    "probed-language: php\n"
    "probed-runtime: PHP 8.2.1 (cli)\n"
    "request-start: 1700000000.123\n"
    "profile-title: GET /index.php?id=7\n"
    "threshold-1-start: main()==>PDO::exec?1=SELECT * FROM t WHERE id %3D 7//10 20\n"
    "threshold-1-end: main()==>PDO::exec?1=SELECT * FROM t WHERE id %3D 7//50 60\n"
    "event-sql: PDO::query?1=UPDATE u SET a%3D'x' WHERE b%3D2//3\n"
    "\n"
    "main()//1000 900 800 70000 80000\n"
    "main()==>load::/srv/app/index.php//1 10 9 100 100\n"
    "main()==>PDO::exec?1=SELECT * FROM t WHERE id %3D 7//2 200 150 300 400\n"
    "main()==>curl_exec?1=https://user:pw@example.com/a?b%3D1%26c%3D2//1 300 1 20 20\n"
    "main()==>fib//1 50 50 0 0\n"
    "fib==>fib@1//2 40 40 0 0\n"
    "fib@1==>fib@2//4 30 30 0 0\n"
    "main()==>MoonquillProbe::addMarker?1=step one//1 0 0 0 0\n"
    "main()==>http://example.com//path//1 1 1 1 1\n",
    // Several blocks with headers of their own, CR LF line ends and the other
    // accepted format line; the second block re-declares the dimensions.
    "file-format: Quarrytide\\Profiler\\Probe\r\n"
    "Cost-Dimensions: wt cpu\r\n"
    "_server: host-1\r\n"
    "\r\n"
    "main()//10 5 4\r\n"
    "main()==>a//3 2 1\r\n"
    "a==>b?1=1&2='two'//1 1 1\r\n"
    "\r\n"
    "cost-dimensions: wt cpu\r\n"
    "event-x: a==>b?1=9//1 2 3\r\n"
    "\r\n"
    "main()==>a//3 2 1\r\n"
    "\r\n"
    "profile-title: second\r\n"
    "\r\n"
    "a==>c//1  1\r\n",
    // A callgrind-style dimension that the writer renames and scales, and
    // columns of one name.
    "file-format: MoonquillProbe\n"
    "Cost-Dimensions: ct ms wt wt\n"
    "\n"
    "main()//1 5 6 7\n"
    "main()==>x//1 2 3 4\n",
};

// Texts that steer the reader to its edges.
const std::vector<std::string> kTokens = {
    "\n",
    "\r\n",
    "\n\n",
    "\r",
    std::string(1, '\0'),
    "==>",
    "//",
    "@1",
    "@99999999999999999999",
    "?1=",
    "&2=",
    ":",
    " ",
    "\t",
    "file-format: MoonquillProbe\n",
    "\nfile-format: bogus\n\n",
    "\nCost-Dimensions: ct\n\n",
    "\ncost-dimensions: wt\n\n",
    "\nCost-Dimensions: \n\n",
    "\nCost-Dimensions: wt  cpu\n\n",
    "\nCost-Dimensions: Time Ir ms\n\n",
    "\ngraph-root-id: \n\n",
    "\nthreshold-9-start: a==>b?1=SELECT 1//1\n\n",
    "\nevent-y: ==>//\n\n",
    "==>x==>y//1 2 3 4 5\n",
    "//1 2 3 4 5\n",
    "a==>//1 2 3 4 5\n",
    "?1=SELECT '\\\n",
};
const std::vector<std::string> kNumbers = {"0",
                                           "-1",
                                           "-0",
                                           "+5",
                                           "99999999999999999999",
                                           "9223372036854775807",
                                           "-9223372036854775808",
                                           "9223372036854775808",
                                           "18446744073709551615",
                                           "1e9",
                                           "0x10",
                                           ""};

using moonquill::testing::Edit;
using moonquill::testing::Pick;

// Two whole lines swapped.
Edit LineSwap() {
  return [](std::string& s, std::mt19937& rng) {
    std::vector<std::string> lines;
    for (size_t pos = 0; pos < s.size();) {
      size_t nl = s.find('\n', pos);
      size_t end = nl == std::string::npos ? s.size() : nl + 1;
      lines.push_back(s.substr(pos, end - pos));
      pos = end;
    }
    if (lines.empty()) return;
    std::swap(lines[Pick(rng, lines.size())], lines[Pick(rng, lines.size())]);
    s.clear();
    for (const auto& l : lines) s += l;
  };
}

// A decimal number replaced by one of kNumbers.
Edit NumberReplacement() {
  return [](std::string& s, std::mt19937& rng) {
    if (s.empty()) return;
    size_t at = s.find_first_of("0123456789", Pick(rng, s.size()));
    if (at == std::string::npos) return;
    size_t end = s.find_first_not_of("0123456789", at);
    s.replace(at, (end == std::string::npos ? s.size() : end) - at, kNumbers[Pick(rng, kNumbers.size())]);
  };
}

// Up to 32 bytes of any value inserted.
Edit BytesInsertion() {
  return [](std::string& s, std::mt19937& rng) {
    std::string junk(1 + Pick(rng, 32), '\0');
    for (char& c : junk) c = static_cast<char>(Pick(rng, 256));
    s.insert(Pick(rng, s.size() + 1), junk);
  };
}

// A carriage return, line feed or NUL put inside a name, before its "=" or
// "/".
Edit BreakInName() {
  return [](std::string& s, std::mt19937& rng) {
    if (s.empty()) return;
    size_t at = s.find_first_of("=/", Pick(rng, s.size()));
    if (at != std::string::npos) s.insert(at, std::string(1, "\r\n\0"[Pick(rng, 3)]));
  };
}

const std::vector<Edit> kEdits = {
    moonquill::testing::Truncation(),     moonquill::testing::ByteChange(),
    moonquill::testing::LineRepetitionOrDeletion(),
    moonquill::testing::RangeDeletion(24), moonquill::testing::RunInsertion("a/=:>@ ", 100000),
    moonquill::testing::TokenInsertion(kTokens),
    NumberReplacement(), BytesInsertion(), LineSwap(), BreakInName(),
};

std::string Mutate(const std::string& in, std::mt19937& rng) { return moonquill::testing::Mutate(in, rng, kEdits, 4); }

// The written form as a sorted list of lines: the order of header and body
// lines is free. A trailing carriage return is not kept by a line, so it is
// left out of the comparison.
std::vector<std::string> Canonical(const std::string& text) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    size_t end = nl == std::string::npos ? text.size() : nl;
    std::string line = text.substr(pos, end - pos);
    while (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    pos = end + 1;
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

std::string Show(const std::string& s) {
  std::string out;
  for (unsigned char c : s.substr(0, 2000)) {
    if (c == '\n') {
      out += "\\n\n";
    } else if (c < 0x20 || c >= 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// What the writer produced must read back; without a transformer it must read
// back to what was written.
void ExpectReadsBack(const Profile& profile, bool same, const std::string& input) {
  auto written = Marshall(profile);
  ASSERT_TRUE(written.ok()) << written.error().message();
  Profile back = NewProfile();
  Error err = Unmarshall(*written, back, nullptr);
  ASSERT_FALSE(err) << err.message() << "\ninput:\n" << Show(input) << "\nwritten:\n" << Show(*written);
  if (!same) return;
  auto again = Marshall(back);
  ASSERT_TRUE(again.ok());
  ASSERT_EQ(Canonical(*written), Canonical(*again)) << "input:\n" << Show(input) << "\nwritten:\n" << Show(*written);
}

void Fuzz(const std::string& seed_text, unsigned seed) {
  std::mt19937 rng(seed);
  log::CaptureLogger logs(log::kTrace);
  auto standard = NewStandardTransformer(2, 0.01, {"main()"});
  auto anonymizer = NewAnonymizerTransformer();
  for (int i = 0; i < kCopiesPerSeed; ++i) {
    std::string data = Mutate(seed_text, rng);
    // Both readers decode the same bytes to the same result.
    Profile mem = NewProfile();
    Error mem_err = Unmarshall(data, mem, i % 8 == 0 ? &logs.logger() : nullptr);
    Profile str = NewProfile();
    std::istringstream in(data);
    Error str_err = UnmarshallReader(in, str, nullptr);
    ASSERT_EQ(mem_err.message(), str_err.message()) << Show(data);
    auto mem_text = Marshall(mem);
    auto str_text = Marshall(str);
    ASSERT_TRUE(mem_text.ok() && str_text.ok());
    ASSERT_EQ(*mem_text, *str_text) << Show(data);
    logs.clear();
    if (mem_err) continue;
    // Nodes come from the names in the input.
    ASSERT_LE(mem.graph.NodeCount(), 2 * data.size() + 2);
    ExpectReadsBack(mem, true, data);
    if (::testing::Test::HasFatalFailure()) return;

    // The agent's path: later samples merge into the first under locked
    // headers, then the chain runs and the result is encoded.
    Profile agg = NewProfile(i % 2 == 0 ? standard : anonymizer);
    ASSERT_FALSE(Unmarshall(data, agg, nullptr));
    agg.headers_locked = true;
    std::string next = Mutate(seed_text, rng);
    (void)Unmarshall(next, agg, nullptr);
    (void)agg.Transform();
    ExpectReadsBack(agg, false, data + "\n---- then ----\n" + next);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

TEST(NativeFormatFuzzTest, WorkedExample) { Fuzz(kSeeds[0], 11); }
TEST(NativeFormatFuzzTest, ProbeSample) { Fuzz(kSeeds[1], 12); }
TEST(NativeFormatFuzzTest, SeveralBlocks) { Fuzz(kSeeds[2], 13); }
TEST(NativeFormatFuzzTest, ScaledDimension) { Fuzz(kSeeds[3], 14); }

}  // namespace
}  // namespace moonquill::agent::graph
