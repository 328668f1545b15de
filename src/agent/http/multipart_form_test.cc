/*
 * Checks the exact bytes MultipartForm writes for plain fields, an empty form and a gzip file
 * part, and that RandomBoundary yields fresh 60-digit hex strings.
 */
#include "agent/http/multipart_form.h"

#include <gtest/gtest.h>

#include "agent/http/gzip_stream.h"

namespace moonquill::agent::http {
namespace {

TEST(MultipartFormTest, WritesFieldsInOrderWithClosingBoundary) {
  MultipartForm form("BND");
  EXPECT_EQ(form.ContentType(), "multipart/form-data; boundary=BND");
  form.AddField("expires", "123");
  form.AddField("userId", "");
  // The quote in the name is escaped. The value's CRLF is written as is, since values are not
  // escaped.
  form.AddField("a\"b", "x\r\ny");
  // No CRLF comes before the first delimiter. Each later part and the closing delimiter begins
  // with one.
  EXPECT_EQ(form.Finish(),
            "--BND\r\nContent-Disposition: form-data; name=\"expires\"\r\n\r\n123"
            "\r\n--BND\r\nContent-Disposition: form-data; name=\"userId\"\r\n\r\n"
            "\r\n--BND\r\nContent-Disposition: form-data; name=\"a\\\"b\"\r\n\r\nx\r\ny"
            "\r\n--BND--\r\n");
}

TEST(MultipartFormTest, EmptyFormIsTheClosingBoundaryAlone) {
  MultipartForm form("BND");
  EXPECT_EQ(form.Finish(), "--BND--\r\n");
}

TEST(MultipartFormTest, FilePartHoldsTheGzipStream) {
  MultipartForm form("BND");
  form.AddField("f", "v");
  size_t n = 0;
  ASSERT_FALSE(form.AddGzipFile("payload", "graph.dat", "hello", kGzipDefaultLevel, &n));
  const std::string body = form.Finish();
  const std::string head =
      "--BND\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\nv"
      "\r\n--BND\r\nContent-Disposition: form-data; name=\"payload\"; filename=\"graph.dat\"\r\n"
      "Content-Type: application/octet-stream\r\n\r\n";
  const std::string tail = "\r\n--BND--\r\n";
  ASSERT_EQ(body.substr(0, head.size()), head);
  ASSERT_EQ(body.substr(body.size() - tail.size()), tail);
  // The gzip stream lies between the part headers and the closing CRLF plus delimiter. Its length
  // must equal the size AddGzipFile reported.
  const std::string gz = body.substr(head.size(), body.size() - head.size() - tail.size());
  EXPECT_EQ(gz.size(), n);
  auto back = Gunzip(gz, 100);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, "hello");
}

TEST(RandomBoundaryTest, SixtyHexDigitsAndFresh) {
  const std::string a = RandomBoundary();
  EXPECT_EQ(a.size(), 60u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Two calls differing shows that each boundary is drawn fresh.
  EXPECT_NE(a, RandomBoundary());
}

}  // namespace
}  // namespace moonquill::agent::http
