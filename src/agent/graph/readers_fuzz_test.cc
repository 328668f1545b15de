// Truncated and mutated copies of the real fixtures through every reader:
// each must end with success or an error, never a crash, a sanitizer report
// or an allocation sized from a number in the input.
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/graph/callgrind_reader.h"
#include "agent/graph/chrome_cpu_reader.h"
#include "agent/graph/file_format.h"
#include "agent/graph/php/json.h"
#include "agent/graph/profile.h"
#include "agent/graph/readers_test_helpers.h"
#include "agent/graph/xhprof_reader.h"

namespace moonquill::agent::graph {
namespace {

using namespace testing_helpers;

constexpr int kCopiesPerFixture = 700;

// Texts that steer the readers into their limits: huge and negative counts,
// unbalanced brackets, position, call and jump keys, position columns and
// their relative forms, keys of the V8 layout.
const std::vector<std::string> kTokens = {
    "\n",       "(",          ")",          "(1",           "calls=",      "calls=* 1\n", "fi=(9)\n",
    "fn=(0)\n", "cfn=(3)\n",  "events: A\n", "summary: 1\n", "{",           "}",           "[",
    "]",        "a:999999999:{", "s:999999999:\"", "i:99999999999999999999;", "d:NAN;", "N;",
    "O:1:\"A\":9:{", "\"callUID\":", "null",   "1.5",         "-",           "1e999",       "\"children\":[",
    "\r",       "\0",         "positions: instr line\n", "positions: instr\n", "jump=1 ", "jcnd=1/2 ",
    "jfn=(2)\n", "0x",        "+",          "*",            " -"};
const std::vector<std::string> kNumbers = {"0", "-1", "99999999999999999999", "2147483648", "4294967296",
                                           "18446744073709551615", "-9223372036854775809", "1.5", "*",
                                           "0xffffffffffffffffff", "+18446744073709551615", "-18446744073709551615"};

std::string Mutate(const std::string& in, std::mt19937& rng) {
  std::string s = in;
  auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  const int rounds = 1 + static_cast<int>(pick(3));
  for (int r = 0; r < rounds && !s.empty(); ++r) {
    switch (pick(6)) {
      case 0:  // truncate
        s.resize(pick(s.size()));
        break;
      case 1:  // one byte changed
        s[pick(s.size())] = static_cast<char>(pick(256));
        break;
      case 2: {  // a range deleted
        size_t at = pick(s.size());
        s.erase(at, 1 + pick(16));
        break;
      }
      case 3: {  // a range repeated
        size_t at = pick(s.size());
        std::string part = s.substr(at, 1 + pick(64));
        s.insert(at, part);
        break;
      }
      case 4: {  // a number replaced
        size_t at = s.find_first_of("0123456789", pick(s.size()));
        if (at == std::string::npos) break;
        size_t end = s.find_first_not_of("0123456789", at);
        s.replace(at, (end == std::string::npos ? s.size() : end) - at, kNumbers[pick(kNumbers.size())]);
        break;
      }
      default:  // a token inserted
        s.insert(pick(s.size() + 1), kTokens[pick(kTokens.size())]);
        break;
    }
  }
  return s;
}

using Reader = std::function<Error(const std::string&, Profile&)>;

void Fuzz(const std::string& fixture, const Reader& read, unsigned seed) {
  const std::string original = Fixture(fixture);
  ASSERT_FALSE(original.empty());
  std::mt19937 rng(seed);
  for (int i = 0; i < kCopiesPerFixture; ++i) {
    // A third are plain truncations, spread over the whole file.
    std::string data = i % 3 == 0 ? original.substr(0, original.size() * static_cast<size_t>(i) / kCopiesPerFixture)
                                  : Mutate(original, rng);
    std::istringstream in(data);
    GuessedFormat g = GuessFormat(in);
    ASSERT_NE(g.reader, nullptr);
    std::string replay(std::istreambuf_iterator<char>(*g.reader), std::istreambuf_iterator<char>{});
    ASSERT_EQ(replay, data);
    Profile p = NewProfile();
    Error err = read(data, p);
    // Nodes come from names in the input, never from a count in it.
    EXPECT_LE(p.graph.NodeCount(), data.size() + 2) << fixture << " copy " << i;
    (void)err;
  }
}

Error ReadCallgrind(const std::string& data, Profile& p) {
  std::istringstream in(data);
  return DecodeValgrindReader(in, p);
}

Error ReadXHProf(const std::string& data, Profile& p) {
  (void)php::PhpToJson(data);
  return DecodeXHProf(data, p);
}

Error ReadV8(const std::string& data, Profile& p) {
  std::istringstream in(data);
  return DecodeChromeCPU(in, p, "fuzz.cpuprofile");
}

TEST(ReadersFuzzTest, Xdebug) { Fuzz("xdebug.callgrind", ReadCallgrind, 1); }
TEST(ReadersFuzzTest, Valgrind) { Fuzz("valgrind.callgrind", ReadCallgrind, 2); }
TEST(ReadersFuzzTest, ValgrindInstrLine) { Fuzz("valgrind_small_instr.callgrind", ReadCallgrind, 6); }
TEST(ReadersFuzzTest, ValgrindJumps) { Fuzz("valgrind_small_jumps_instr.callgrind", ReadCallgrind, 7); }
TEST(ReadersFuzzTest, ValgrindThreads) { Fuzz("valgrind_threads.callgrind", ReadCallgrind, 8); }
TEST(ReadersFuzzTest, XHProf) { Fuzz("xhprof.serialized", ReadXHProf, 3); }
TEST(ReadersFuzzTest, V8Nested) { Fuzz("v8_nested.cpuprofile", ReadV8, 4); }
TEST(ReadersFuzzTest, V8Flat) { Fuzz("v8_flat.cpuprofile", ReadV8, 5); }

}  // namespace
}  // namespace moonquill::agent::graph
