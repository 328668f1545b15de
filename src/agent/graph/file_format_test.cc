/*
 * Tests for file_format.h. GuessFormat is fed strings through istringstream and through custom
 * stream buffers. Each test checks the named kind and the error, and that the returned reader
 * replays every byte, including those the guess consumed. It also checks String's names, the
 * inclusive limit of ReadWhole and ReadWholeText, and that ReadWholeText gets identical bytes from
 * a sized stream, a pipe-like stream and a guess's replay reader, at sizes on either side of 64
 * KiB and 3 MiB. Last come move and Reset on WholeText.
 */
#include "agent/graph/file_format.h"

#include <algorithm>
#include <iterator>
#include <sstream>
#include <streambuf>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agent/graph/native_format.h"

namespace moonquill::agent::graph {
namespace {

// Drains the stream through istreambuf_iterator until end of input, so the result holds every byte
// the reader can still give.
std::string ReadAll(std::istream& in) {
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct GuessCase {
  std::string name;
  std::string text;
  FileFormat want;
};

class GuessFormatTest : public testing::TestWithParam<GuessCase> {};

// A passing case needs all three at once: no error, the expected kind, and a replay equal to the
// input byte for byte. A guess that keeps back the bytes it inspected fails here even when it
// names the kind right.
TEST_P(GuessFormatTest, NamesTheKindAndReplaysEveryByte) {
  std::istringstream in(GetParam().text);
  GuessedFormat got = GuessFormat(in);
  ASSERT_FALSE(got.error) << got.error.message();
  EXPECT_EQ(got.format, GetParam().want) << String(got.format);
  ASSERT_NE(got.reader, nullptr);
  EXPECT_EQ(ReadAll(*got.reader), GetParam().text);
}

// kGuessBytes spaces. Put before a marker, it pushes the marker out of the window the guess reads:
// "events: " at offset 2048 goes unseen (CallgrindEventsTooLate). The callgrind first line at
// offset 0 is still seen however much padding follows it (CallgrindLongCommand).
const std::string kPadding(kGuessBytes, ' ');

// The native line counts only when it is exact and first, with no carriage return, no other letter
// case and no header before it; the second line the native decoder accepts is not recognized here.
// XHProf needs a non-zero count without a leading zero and a first key of type s with non-zero
// length. V8 needs "callUID" directly followed by its colon. An "events: " anywhere in the window
// means callgrind, even inside a header value.
INSTANTIATE_TEST_SUITE_P(
    Kinds, GuessFormatTest,
    testing::Values(
        GuessCase{"Native", "file-format: MoonquillProbe\nCost-Dimensions: wt\n\nmain()//1 2\n", FileFormatMoonquill},
        GuessCase{"NativeWithCarriageReturn", "file-format: MoonquillProbe\r\n\n", FileFormatUnknown},
        GuessCase{"NativeOtherLetterCase", "File-Format: MoonquillProbe\n\n", FileFormatUnknown},
        GuessCase{"NativeOtherFormatLine", "file-format: Quarrytide\\Profiler\\Probe\n\n", FileFormatUnknown},
        GuessCase{"NativeHeaderFirst", "cost-dimensions: wt\nfile-format: MoonquillProbe\n\n", FileFormatUnknown},
        GuessCase{"NativeMentioningEvents", "cost-dimensions: wt\nprofile-title: events: x\n\n", FileFormatCallgrind},
        GuessCase{"XHProf", "a:2:{s:6:\"main()\";a:1:{s:2:\"ct\";i:1;}}", FileFormatXHProf},
        GuessCase{"XHProfBigCounts", "a:120:{s:17:\"x", FileFormatXHProf},
        GuessCase{"XHProfEmpty", "a:0:{}", FileFormatUnknown},
        GuessCase{"XHProfLeadingZero", "a:01:{s:1:\"x\";i:1;}", FileFormatUnknown},
        GuessCase{"XHProfIntKey", "a:1:{i:0;i:1;}", FileFormatUnknown},
        GuessCase{"XHProfEmptyKey", "a:1:{s:0:\"\";i:1;}", FileFormatUnknown},
        GuessCase{"V8", "{\"head\":{\"functionName\":\"(root)\",\"callUID\":1}}", FileFormatChromeCPUProfile},
        GuessCase{"V8PrettyPrinted", "{\n  \"head\": {\n    \"callUID\": 1\n  }\n}", FileFormatChromeCPUProfile},
        GuessCase{"V8WithBlankBeforeColon", "{\"head\":{\"callUID\" :1}}", FileFormatUnknown},
        GuessCase{"V8FlatLayout", "{\"nodes\":[{\"id\":1,\"callFrame\":{}}]}", FileFormatUnknown},
        GuessCase{"V8CallUIDTooLate", "{\"x\":\"" + kPadding + "\",\"callUID\":1}", FileFormatUnknown},
        GuessCase{"Callgrind", "# callgrind format\nversion: 1\nevents: Ir\n", FileFormatCallgrind},
        GuessCase{"CallgrindEventsLate", std::string(100, '#') + "\nevents: Ir\n", FileFormatCallgrind},
        GuessCase{"CallgrindEventsTooLate", kPadding + "events: Ir\n", FileFormatUnknown},
        // valgrind's own first line, whatever its "cmd:" line pushes out of sight.
        GuessCase{"CallgrindLongCommand", "# callgrind format\nversion: 1\ncmd: " + kPadding + "\nevents: Ir\n",
                  FileFormatCallgrind},
        GuessCase{"CallgrindLongCommandCarriageReturns",
                  "# callgrind format\r\nversion: 1\r\ncmd: " + kPadding + "\r\nevents: Ir\r\n", FileFormatCallgrind},
        GuessCase{"CallgrindFirstLineLater", "\n# callgrind format\ncmd: " + kPadding + "\nevents: Ir\n",
                  FileFormatUnknown},
        GuessCase{"CallgrindFirstLineOtherText", "# callgrind formats\ncmd: " + kPadding + "\nevents: Ir\n",
                  FileFormatUnknown},
        GuessCase{"Text", "hello\n", FileFormatUnknown},
        GuessCase{"LongFile", "events: Ir\n" + std::string(100000, 'x') + "\nend", FileFormatCallgrind}),
    [](const auto& info) { return info.param.name; });

// An empty stream is not a success: the error is kEOF. A reader is still returned, and it yields
// nothing.
TEST(GuessFormatTest, EmptyStreamIsEndOfInput) {
  std::istringstream in("");
  GuessedFormat got = GuessFormat(in);
  EXPECT_EQ(got.format, FileFormatUnknown);
  EXPECT_TRUE(Is(got.error, kEOF));
  ASSERT_NE(got.reader, nullptr);
  EXPECT_EQ(ReadAll(*got.reader), "");
}

// Fails every read after the first `good` bytes.
class FailingBuf : public std::streambuf {
 public:
  // The first underflow exposes bytes [0, good) as one buffer and moves pos_ to good; any later
  // underflow throws. With good 0 the very first read throws.
  FailingBuf(std::string data, size_t good) : data_(std::move(data)), good_(good) {}

 protected:
  // std::istream catches the exception thrown here and sets badbit, since the test streams leave
  // exceptions() at its default; that is how the guess sees a read error.
  int_type underflow() override {
    if (pos_ >= good_) throw std::runtime_error("disk gone");
    setg(data_.data() + pos_, data_.data() + pos_, data_.data() + good_);
    pos_ = good_;
    return traits_type::to_int_type(*gptr());
  }

 private:
  std::string data_;
  size_t good_;
  size_t pos_ = 0;
};

// With good 10 the guess has already seen "events: Ir", which alone would mean callgrind. Unknown
// is still expected, so a read error overrides a match on the bytes read before it.
TEST(GuessFormatTest, ReadErrors) {
  for (size_t good : {size_t{0}, size_t{10}}) {
    FailingBuf buf("events: Ir\nmore", good);
    std::istream in(&buf);
    GuessedFormat got = GuessFormat(in);
    EXPECT_EQ(got.format, FileFormatUnknown);
    EXPECT_TRUE(Is(got.error, kErrRead)) << got.error.message();
    EXPECT_NE(got.reader, nullptr);
  }
}

// Named values print as their identifier; any other value prints as FileFormat(N), e.g. 7 gives
// "FileFormat(7)".
TEST(FileFormatTest, String) {
  EXPECT_EQ(String(FileFormatUnknown), "FileFormatUnknown");
  EXPECT_EQ(String(FileFormatMoonquill), "FileFormatMoonquill");
  EXPECT_EQ(String(FileFormatCallgrind), "FileFormatCallgrind");
  EXPECT_EQ(String(FileFormatXHProf), "FileFormatXHProf");
  EXPECT_EQ(String(FileFormatChromeCPUProfile), "FileFormatChromeCPUProfile");
  EXPECT_EQ(String(static_cast<FileFormat>(7)), "FileFormat(7)");
}

// The limit is inclusive: 100 bytes are refused under limit 99, with a message naming the limit,
// and accepted under 100.
TEST(ReadWholeTest, Limit) {
  std::istringstream in(std::string(100, 'x'));
  auto got = ReadWhole(in, 99);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "Profile larger than 99 bytes");
  std::istringstream again(std::string(100, 'x'));
  EXPECT_EQ(ReadWhole(again, 100).value(), std::string(100, 'x'));
}

// A stream that hands out a few bytes per read and never says how many are
// left, as a pipe does.
class Trickle : public std::streambuf {
 public:
  // Hands out at most 4093 bytes per underflow, a count that is not a power of two, so reads end
  // mid-chunk. It does not override showmanyc, so the reader cannot learn the remaining size in
  // advance.
  explicit Trickle(std::string text) : text_(std::move(text)) {}

 protected:
  int_type underflow() override {
    if (pos_ >= text_.size()) return traits_type::eof();
    const size_t n = std::min<size_t>(4093, text_.size() - pos_);
    char* p = text_.data() + pos_;
    setg(p, p, p + n);
    pos_ += n;
    return traits_type::to_int_type(*p);
  }

 private:
  std::string text_;
  size_t pos_ = 0;
};

// Letters where i*7 cycles mod 26 and i/251 shifts the cycle every 251 bytes, so a misplaced or
// repeated power-of-two block will not compare equal. For example, i=0 gives 'a', i=1 gives 'h',
// and i=251 gives (1757+1)%26 = 16, 'q'.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

// Sizes are 0, 1, 64 KiB and one byte either side, 128 KiB plus one, and 3 MiB and one past. Each
// size is read three ways and must come back unchanged.
TEST(ReadWholeTextTest, EverySizeAroundTheReadSteps) {
  for (size_t n : {size_t{0}, size_t{1}, size_t{65535}, size_t{65536}, size_t{65537}, size_t{131073},
                   size_t{3} << 20, (size_t{3} << 20) + 1}) {
    const std::string text = Pattern(n);
    std::istringstream counted(text);
    auto got = ReadWholeText(counted);
    ASSERT_TRUE(got.ok()) << n;
    EXPECT_TRUE(got->view() == text) << n;
    Trickle trickle(text);
    std::istream uncounted(&trickle);
    auto again = ReadWholeText(uncounted);
    ASSERT_TRUE(again.ok()) << n;
    EXPECT_TRUE(again->view() == text) << n;
    // Behind a guess, as the readers get their streams.
    std::istringstream file(text);
    // For n=0 the guess reports kEOF, yet its reader must still give ReadWholeText an empty,
    // successful read.
    GuessedFormat guess = GuessFormat(file);
    auto replayed = ReadWholeText(*guess.reader);
    ASSERT_TRUE(replayed.ok()) << n;
    EXPECT_TRUE(replayed->view() == text) << n;
  }
}

// 70000 is past 64 KiB, so both the refusal and the release are exercised above as well as below
// that size.
TEST(ReadWholeTextTest, LimitAndRelease) {
  for (size_t n : {size_t{100}, size_t{70000}}) {
    std::istringstream in(std::string(n, 'x'));
    auto got = ReadWholeText(in, n - 1);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), fmt::format("Profile larger than {} bytes", n - 1));
    std::istringstream again(std::string(n, 'x'));
    auto whole = ReadWholeText(again, n);
    ASSERT_TRUE(whole.ok());
    EXPECT_EQ(whole->view(), std::string(n, 'x'));
    // The moved-from text must report size 0 and the moved-to text the full size; Reset then
    // leaves an empty view.
    WholeText moved = std::move(*whole);
    EXPECT_EQ(moved.size(), n);
    EXPECT_EQ(whole->size(), 0u);
    moved.Reset();
    EXPECT_TRUE(moved.view().empty());
  }
}

}  // namespace
}  // namespace moonquill::agent::graph
