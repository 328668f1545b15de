#include "agent/http/gzip_stream.h"

#include <gtest/gtest.h>

#include <string>

namespace moonquill::agent::http {
namespace {

TEST(GzipAppendTest, RoundTripsAfterExistingBytes) {
  std::string data;
  for (int i = 0; i < 100000; ++i) data += "main()==>strlen() " + std::to_string(i % 97) + "\n";
  for (int level : {kGzipDefaultLevel, kGzipBestCompression}) {
    std::string out = "head";
    size_t n = 0;
    ASSERT_FALSE(GzipAppend(data, level, &out, &n));
    EXPECT_EQ(out.substr(0, 4), "head");
    EXPECT_EQ(n, out.size() - 4);
    ASSERT_GE(n, 2u);
    EXPECT_EQ(static_cast<unsigned char>(out[4]), 0x1f);  // gzip magic
    EXPECT_EQ(static_cast<unsigned char>(out[5]), 0x8b);
    auto back = Gunzip(std::string_view(out).substr(4), data.size());
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(*back, data);
  }
}

TEST(GzipAppendTest, EmptyInputIsAValidStream) {
  std::string out;
  ASSERT_FALSE(GzipAppend("", kGzipDefaultLevel, &out));
  auto back = Gunzip(out, 10);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, "");
}

TEST(GunzipTest, RefusesOutputPastTheLimit) {
  std::string out;
  ASSERT_FALSE(GzipAppend(std::string(1000, 'a'), kGzipDefaultLevel, &out));
  EXPECT_FALSE(Gunzip(out, 999).ok());
  EXPECT_TRUE(Gunzip(out, 1000).ok());
}

TEST(GunzipTest, RefusesTruncatedAndForeignData) {
  std::string out;
  ASSERT_FALSE(GzipAppend("some profile text", kGzipDefaultLevel, &out));
  EXPECT_FALSE(Gunzip(std::string_view(out).substr(0, out.size() - 3), 100).ok());
  EXPECT_FALSE(Gunzip("not gzip at all", 100).ok());
}

}  // namespace
}  // namespace moonquill::agent::http
