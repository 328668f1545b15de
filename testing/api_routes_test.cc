/*
 * Tests the multipart decoder and the API routes over real HTTP. The decoder is checked against
 * forms that the agent's MultipartForm builds, against hand-written bodies with quoted boundaries
 * and escaped names, and against bodies it must refuse. The route test fetches the public keys and
 * decodes them as a keychain. It then posts a gzip upload to a percent-encoded profile slot, and
 * reads back what the routes recorded.
 */
#include "testing/api_routes.h"

#include <gtest/gtest.h>

#include <httplib.h>

#include "agent/http/gzip_stream.h"
#include "agent/http/keychain.h"
#include "agent/http/multipart_form.h"

namespace moonquill::testing {
namespace {

TEST(DecodeMultipartTest, ReadsWhatTheFormBuilderWrites) {
  agent::http::MultipartForm form;
  form.AddField("expires", "1");
  form.AddField("empty", "");
  // A value holding CRLF followed by dashes checks that the decoder splits only on a whole
  // delimiter line, not on any dashes after a line break.
  form.AddField("crlf", "a\r\n--b");
  // AddGzipFile returns a value that is true only on failure, hence ASSERT_FALSE; its third
  // argument is the content, which is stored gzip-compressed.
  ASSERT_FALSE(form.AddGzipFile("payload", "graph.dat", "text", agent::http::kGzipDefaultLevel));
  const std::string type = form.ContentType();
  auto parts = DecodeMultipart(type, form.Finish());
  ASSERT_TRUE(parts.ok()) << parts.error().message();
  ASSERT_EQ(parts->size(), 4u);
  EXPECT_EQ((*parts)[0].name, "expires");
  EXPECT_EQ((*parts)[0].content, "1");
  EXPECT_FALSE((*parts)[0].is_file);
  EXPECT_EQ((*parts)[1].content, "");
  EXPECT_EQ((*parts)[2].content, "a\r\n--b");
  EXPECT_TRUE((*parts)[3].is_file);
  EXPECT_EQ((*parts)[3].filename, "graph.dat");
  // The file part's type is the builder's own, whatever the content is, and the content must be
  // gunzipped before it compares equal to the text that was added.
  EXPECT_EQ((*parts)[3].content_type, "application/octet-stream");
  EXPECT_EQ(*agent::http::Gunzip((*parts)[3].content, 100), "text");
}

TEST(DecodeMultipartTest, QuotedBoundaryAndEscapedNames) {
  // The name is written as a\"q inside quotes, so the decoder must unescape the backslash to yield
  // a"q, while the boundary parameter itself is quoted.
  const std::string body =
      "--b1\r\nContent-Disposition: form-data; name=\"a\\\"q\"\r\n\r\nv\r\n--b1--\r\n";
  auto parts = DecodeMultipart("multipart/form-data; boundary=\"b1\"", body);
  ASSERT_TRUE(parts.ok()) << parts.error().message();
  ASSERT_EQ(parts->size(), 1u);
  EXPECT_EQ((*parts)[0].name, "a\"q");
}

TEST(DecodeMultipartTest, RefusesWhatIsNotAForm) {
  const char* ok_type = "multipart/form-data; boundary=b";
  // In order, the cases are: a non-multipart type; no boundary parameter; no delimiter at all; a
  // part that never reaches its end; a part without Content-Disposition; a disposition other than
  // form-data; form-data with no name; and headers with no blank line or body.
  struct Case {
    const char* type;
    const char* body;
  } cases[] = {
      {"application/json", "--b--\r\n"},
      {"multipart/form-data", "--b--\r\n"},
      {ok_type, "junk"},
      {ok_type, "--b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nno end"},
      {ok_type, "--b\r\nX: y\r\n\r\nv\r\n--b--\r\n"},
      {ok_type, "--b\r\nContent-Disposition: attachment; name=\"a\"\r\n\r\nv\r\n--b--\r\n"},
      {ok_type, "--b\r\nContent-Disposition: form-data\r\n\r\nv\r\n--b--\r\n"},
      {ok_type, "--b\r\nContent-Disposition: form-data; name=\"a\"\r\n"},
  };
  for (const Case& c : cases) EXPECT_FALSE(DecodeMultipart(c.type, c.body).ok()) << c.body;
}

TEST(ApiRoutesTest, KeysVerifyAndUploadsAreDecoded) {
  ServiceStandIn service;
  // Start reports failure through a value that is true on error, so success is asserted false; the
  // client then talks to the port it picked.
  ASSERT_FALSE(service.Start());
  ApiRoutes routes(service);
  httplib::Client http("127.0.0.1", service.port());

  auto keys = http.Get("/agent-api/v1/public-keys");
  ASSERT_TRUE(keys);
  auto chain = agent::http::DecodeKeychain(keys->body);
  ASSERT_TRUE(chain.ok());
  // The keychain must decode and verify to exactly one public key.
  EXPECT_EQ(chain->Verified().first.PublicKeys.size(), 1u);

  agent::http::MultipartForm form;
  form.AddField("agents[]", "a1");
  ASSERT_FALSE(form.AddGzipFile("payload", "graph.dat", "profile", agent::http::kGzipDefaultLevel));
  const std::string type = form.ContentType();
  // The slot is percent-encoded, and the route must decode %2F, so the recorded slot is "s/1".
  auto res = http.Post("/agent-api/v1/profile-slots/s%2F1", form.Finish(), type.c_str());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // A body that is not a form gets 400 and is not recorded, so Uploads holds only the first post.
  auto bad = http.Post("/agent-api/v1/profile-slots/s", "junk", type.c_str());
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);

  const auto ups = routes.Uploads();
  ASSERT_EQ(ups.size(), 1u);
  EXPECT_EQ(ups[0].slot, "s/1");
  EXPECT_EQ(ups[0].agents, std::vector<std::string>{"a1"});
  EXPECT_EQ(ups[0].payload, "profile");
}

}  // namespace
}  // namespace moonquill::testing
