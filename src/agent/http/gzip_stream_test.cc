/*
 * Checks GzipAppend and Gunzip against zlib itself: compressed output must append after bytes
 * already in the buffer, match byte for byte what one whole-input deflate call writes, stay
 * correct when the thread's reused compressor switches level or runs on several threads, and
 * decompress back; Gunzip must honour its size limit and refuse truncated or non-gzip input.
 */
#include "agent/http/gzip_stream.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

namespace moonquill::agent::http {
namespace {

TEST(GzipAppendTest, RoundTripsAfterExistingBytes) {
  std::string data;
  // Some two megabytes of repeating lines, so the input spans several zlib output chunks.
  for (int i = 0; i < 100000; ++i) data += "main()==>strlen() " + std::to_string(i % 97) + "\n";
  for (int level : {kGzipDefaultLevel, kGzipBestCompression}) {
    std::string out = "head";
    size_t n = 0;
    ASSERT_FALSE(GzipAppend(data, level, &out, &n));
    EXPECT_EQ(out.substr(0, 4), "head");
    // The count covers only the appended bytes, not the "head" prefix.
    EXPECT_EQ(n, out.size() - 4);
    ASSERT_GE(n, 2u);
    EXPECT_EQ(static_cast<unsigned char>(out[4]), 0x1f);  // gzip magic
    EXPECT_EQ(static_cast<unsigned char>(out[5]), 0x8b);
    // The limit is exactly the input's size, so decompressing also shows that the limit itself is
    // allowed.
    auto back = Gunzip(std::string_view(out).substr(4), data.size());
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(*back, data);
  }
}

// What zlib writes for the whole input in one call, with room for all of
// it: the bytes an upload must carry whatever way they were produced.
std::string OneShot(std::string_view data, int level) {
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // Sized to deflateBound so that one Z_FINISH call ends the stream; the string is then cut to
  // what deflate wrote.
  std::string out(deflateBound(&zs, static_cast<uLong>(data.size())), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// Profile-like text with some noise, so that it neither compresses to
// nothing nor refuses to compress.
std::string Text(size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  std::string out;
  while (out.size() < size) {
    out += "main()==>App\\Handler" + std::to_string(rng() % 500) + "::run//" + std::to_string(rng() % 9) + " " +
           std::to_string(rng()) + "\n";
  }
  // Cuts the last line so the text has exactly the size asked for.
  out.resize(size);
  return out;
}

TEST(GzipAppendTest, WritesWhatZlibWritesInOneGo) {
  // Around the size of the output chunk, and streams one after another on
  // one thread at alternating levels (its compressor is reused).
  for (size_t size : {size_t{0}, size_t{1}, size_t{117}, size_t{4096}, size_t{32767}, size_t{32768}, size_t{32769},
                      size_t{200000}, size_t{3} << 20}) {
    // The order -1, 9, 1, -1, then -1 again at the next size, makes the thread's compressor both
    // start afresh on a level change and be reset when the level repeats.
    for (int level : {kGzipDefaultLevel, kGzipBestCompression, 1, kGzipDefaultLevel}) {
      // Seeding with the size gives each size text of its own.
      const std::string data = Text(size, static_cast<unsigned>(size));
      std::string out = "--";
      size_t n = 0;
      ASSERT_FALSE(GzipAppend(data, level, &out, &n));
      EXPECT_EQ(out.substr(2), OneShot(data, level)) << size << " bytes at level " << level;
      EXPECT_EQ(n, out.size() - 2);
    }
  }
  // Random bytes: the output is larger than the input.
  std::mt19937 rng(7);
  // Random bytes do not compress, so the output runs past the input's size.
  std::string noise(100000, '\0');
  for (char& c : noise) c = static_cast<char>(rng());
  std::string out;
  ASSERT_FALSE(GzipAppend(noise, kGzipDefaultLevel, &out));
  EXPECT_EQ(out, OneShot(noise, kGzipDefaultLevel));
}

TEST(GzipAppendTest, ThreadsCompressApart) {
  const std::string a = Text(50000, 1), b = Text(70000, 2);
  const std::string want_a = OneShot(a, kGzipDefaultLevel), want_b = OneShot(b, kGzipBestCompression);
  std::vector<std::thread> threads;
  // Each thread writes only its own slot, so the counts need no lock.
  std::vector<int> bad(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        std::string out;
        // Neighbouring calls alternate level, so every call on a thread changes its compressor's
        // level.
        const bool even = (t + i) % 2 == 0;
        if (GzipAppend(even ? a : b, even ? kGzipDefaultLevel : kGzipBestCompression, &out) ||
            out != (even ? want_a : want_b)) {
          ++bad[static_cast<size_t>(t)];
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad, std::vector<int>(4, 0));
}

TEST(GzipAppendTest, EmptyInputIsAValidStream) {
  std::string out;
  ASSERT_FALSE(GzipAppend("", kGzipDefaultLevel, &out));
  // An empty stream decompresses to nothing, within any limit.
  auto back = Gunzip(out, 10);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, "");
}

TEST(GunzipTest, RefusesOutputPastTheLimit) {
  std::string out;
  ASSERT_FALSE(GzipAppend(std::string(1000, 'a'), kGzipDefaultLevel, &out));
  // 1000 bytes of output: a limit of 999 is refused, one of 1000 is accepted.
  EXPECT_FALSE(Gunzip(out, 999).ok());
  EXPECT_TRUE(Gunzip(out, 1000).ok());
}

TEST(GunzipTest, RefusesTruncatedAndForeignData) {
  std::string out;
  ASSERT_FALSE(GzipAppend("some profile text", kGzipDefaultLevel, &out));
  // Dropping three bytes cuts into the gzip trailer, so the input ends before the stream does.
  EXPECT_FALSE(Gunzip(std::string_view(out).substr(0, out.size() - 3), 100).ok());
  EXPECT_FALSE(Gunzip("not gzip at all", 100).ok());
}

}  // namespace
}  // namespace moonquill::agent::http
