#include "testing/service_standin.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <thread>

#include "testing/certificates.h"
#include "testing/temp_dir.h"

namespace moonquill::testing {
namespace {

TEST(ServiceStandInTest, ScriptedAnswersAndTheLog) {
  ServiceStandIn service;
  ASSERT_TRUE(service.Start().ok());
  // The first request takes the 500 answer and every later one takes the last answer, which stays;
  // that is why the loop below gets 200 twice.
  service.Script("GET", "/api/v1/me", {Answer::Message(500, "boom"), Answer::Json(200, "{}").WithCacheControl("max-age=5")});
  httplib::Client client("127.0.0.1", service.port());

  auto first = client.Get("/api/v1/me?x=1", httplib::Headers{{"X-Test", "a"}});
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 500);
  EXPECT_EQ(first->body, R"({"message":"boom"})");
  for (int i = 0; i < 2; ++i) {
    auto next = client.Get("/api/v1/me");
    ASSERT_TRUE(next);
    EXPECT_EQ(next->status, 200);
    EXPECT_EQ(next->get_header_value("Cache-Control"), "max-age=5");
    EXPECT_EQ(next->get_header_value("Content-Type"), "application/json");
  }
  // Three requests in all: one with the query and two without.
  auto log = service.Requests();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].method, "GET");
  EXPECT_EQ(log[0].target, "/api/v1/me?x=1");
  EXPECT_EQ(log[0].path, "/api/v1/me");
  EXPECT_EQ(log[0].query, "x=1");
  EXPECT_EQ(log[0].Header("x-test"), "a");
  // The log keeps the headers the client sent, not ones the server side adds, such as REMOTE_ADDR.
  EXPECT_FALSE(log[0].HasHeader("REMOTE_ADDR"));
  // RequestsTo matches the decoded path, not the target, so the request with "?x=1" counts too.
  EXPECT_EQ(service.RequestsTo("GET", "/api/v1/me").size(), 3u);
  service.ClearRequests();
  EXPECT_EQ(service.RequestCount(), 0u);
}

TEST(ServiceStandInTest, RoutePatternsAndPrecedence) {
  ServiceStandIn service;
  ASSERT_TRUE(service.Start().ok());
  service.Route("PUT", "/api/v1/profiles/{id}/store", [](const Request& r) {
    return Answer::Json(201, nlohmann::json{{"id", r.params.at("id")}, {"body", r.body}}.dump());
  });
  service.Answer("GET", "/files/*", Answer::Status(204));
  httplib::Client client("127.0.0.1", service.port());

  auto put = client.Put("/api/v1/profiles/abc/store", "{\"k\":\"v\"}", "application/json");
  ASSERT_TRUE(put);
  EXPECT_EQ(put->status, 201);
  // nlohmann::json sorts object keys by default, so "body" comes before "id" whatever order they
  // were built in.
  EXPECT_EQ(put->body, R"({"body":"{\"k\":\"v\"}","id":"abc"})");
  EXPECT_EQ(client.Get("/files/a/b/c")->status, 204);
  // A last "*" needs one or more segments, so "/files" alone matches nothing.
  EXPECT_EQ(client.Get("/files")->status, 404);
  // The method is part of the match: a GET to the PUT route gets 404.
  EXPECT_EQ(client.Get("/api/v1/profiles/abc/store")->status, 404);
  auto none = client.Post("/nowhere", "", "text/plain");
  EXPECT_EQ(none->status, 404);
  EXPECT_EQ(none->body, R"({"message":"no such route"})");

  // The newest matching route wins, so this plain answer takes over from the handler above.
  service.Answer("PUT", "/api/v1/profiles/{id}/store", Answer::Status(202));
  EXPECT_EQ(client.Put("/api/v1/profiles/abc/store", "", "application/json")->status, 202);
  // Params are filled for plain answers too, not only for handlers.
  EXPECT_EQ(service.Requests().back().params.at("id"), "abc");
}

TEST(ServiceStandInTest, MultipartBodiesArriveRaw) {
  ServiceStandIn service;
  ASSERT_TRUE(service.Start().ok());
  service.Answer("POST", "/upload", Answer::Status(200));
  httplib::Client client("127.0.0.1", service.port());
  std::string body = "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n--XyZ--\r\n";
  auto res = client.Post("/upload", body, "multipart/form-data; boundary=XyZ");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  auto log = service.Requests();
  ASSERT_EQ(log.size(), 1u);
  // The multipart body is logged byte for byte as sent, boundaries and CRLFs included.
  EXPECT_EQ(log[0].body, body);
  EXPECT_EQ(log[0].Header("Content-Type"), "multipart/form-data; boundary=XyZ");
  EXPECT_FALSE(log[0].HasHeader("X-Standin-Original-Content-Type"));
}

TEST(ServiceStandInTest, GateHoldsTheAnswerUntilOpened) {
  ServiceStandIn service;
  ASSERT_TRUE(service.Start().ok());
  auto gate = std::make_shared<Gate>();
  service.Answer("GET", "/slow", Answer::Status(200).HeldBy(gate));
  // 0 means no reply yet and -1 means the request failed.
  std::atomic<int> status{0};
  std::thread t([&] {
    httplib::Client client("127.0.0.1", service.port());
    auto res = client.Get("/slow");
    status = res ? res->status : -1;
  });
  // The request is logged before its answer goes out, so the gate still holds the reply and status
  // is still 0.
  ASSERT_TRUE(service.WaitForRequests(1));
  EXPECT_EQ(status.load(), 0);
  gate->Open();
  t.join();
  EXPECT_EQ(status.load(), 200);
}

// Stopped at once, before its listener thread got going: Stop must still
// end that thread (it used to wait for it forever).
TEST(ServiceStandInTest, StopRightAfterStart) {
  // Repeated so that Stop lands at least once before the listener thread is running.
  for (int i = 0; i < 20; ++i) {
    ServiceStandIn service;
    // An Error tests true only on failure, so false here means Start succeeded.
    ASSERT_FALSE(service.Start());
    service.Stop();
  }
}

TEST(ServiceStandInTest, StopReleasesHeldAnswers) {
  auto service = std::make_unique<ServiceStandIn>();
  ASSERT_TRUE(service->Start().ok());
  // This gate is never opened, so the client can only get its reply because Stop opens every gate.
  service->Answer("GET", "/slow", Answer::Status(200).HeldBy(std::make_shared<Gate>()));
  // The port is copied because the service is destroyed while this thread is still waiting.
  std::thread t([port = service->port()] {
    httplib::Client client("127.0.0.1", port);
    client.Get("/slow");
  });
  ASSERT_TRUE(service->WaitForRequests(1));
  // The destructor runs Stop, which releases the held answer; without that, the join below would
  // block.
  service.reset();
  t.join();
}

TEST(ServiceStandInTest, HttpsWithTestCertificates) {
  TempDir dir;
  auto certs = MakeTestCertificates(dir.path());
  ASSERT_TRUE(certs.ok()) << certs.error().message();
  // Setting both cert and key switches the server to HTTPS, which url() reflects.
  ServiceStandIn service({.cert = certs->leaf.cert, .key = certs->leaf.key});
  ASSERT_TRUE(service.Start().ok());
  EXPECT_EQ(service.url(), "https://127.0.0.1:" + std::to_string(service.port()));
  service.Answer("GET", "/x", Answer::Status(204));
  httplib::SSLClient client("127.0.0.1", service.port());
  // The server's leaf certificate is checked against the CA made by the same MakeTestCertificates
  // call.
  client.set_ca_cert_path(certs->ca.c_str());
  client.enable_server_certificate_verification(true);
  auto res = client.Get("/x");
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->status, 204);
}

TEST(ServiceStandInTest, ControlRoutes) {
  ServiceStandIn service;
  // Control routes are added before Start, alongside the routes scripted later.
  service.EnableControlRoutes();
  ASSERT_TRUE(service.Start().ok());
  httplib::Client client("127.0.0.1", service.port());
  auto scripted = client.Post(
      "/_standin/answers",
      R"({"method": "GET", "path": "/a", "answers": [{"status": 418, "body": "tea", "headers": {"X-A": "b"}}]})",
      "application/json");
  ASSERT_TRUE(scripted);
  // A successful scripting POST returns 204 with no body.
  EXPECT_EQ(scripted->status, 204);
  auto a = client.Get("/a");
  EXPECT_EQ(a->status, 418);
  EXPECT_EQ(a->body, "tea");
  EXPECT_EQ(a->get_header_value("X-A"), "b");
  auto log = client.Get("/_standin/requests");
  auto j = nlohmann::json::parse(log->body);
  // Requests to the control routes are not logged, so only "/a" appears.
  ASSERT_EQ(j.size(), 1u);
  EXPECT_EQ(j[0]["path"], "/a");
  EXPECT_EQ(client.Delete("/_standin/requests")->status, 204);
  EXPECT_EQ(service.RequestCount(), 0u);
}

TEST(ServiceStandInProgramTest, PrintsItsUrlAndServes) {
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child's standard output becomes the pipe's write end, so its "listening on" line reaches
    // the parent.
    dup2(out[1], 1);
    close(out[0]);
    close(out[1]);
    // Port 0 lets the system choose, and the test learns the port from the printed URL.
    execl(STANDIN_PROGRAM, STANDIN_PROGRAM, "--port", "0", static_cast<char*>(nullptr));
    // Reached only if execl failed; _exit skips the atexit handlers and stdio flushing the child
    // inherited from the parent.
    _exit(127);
  }
  // With the parent's write end closed, fgets sees end of file if the child exits without
  // printing.
  close(out[1]);
  FILE* f = fdopen(out[0], "r");
  char line[256] = {};
  // The program flushes the line only once it accepts connections, so reading it is the signal
  // that it is ready.
  ASSERT_NE(fgets(line, sizeof line, f), nullptr);
  std::string text(line);
  ASSERT_EQ(text.rfind("listening on http://127.0.0.1:", 0), 0u) << text;
  // atoi stops at the newline after the port digits.
  int port = std::atoi(text.c_str() + std::strlen("listening on http://127.0.0.1:"));
  httplib::Client client("127.0.0.1", port);
  auto res = client.Get("/_standin/requests");
  ASSERT_TRUE(res);
  // The log is empty: this GET is itself a control request and is not logged.
  EXPECT_EQ(res->body, "[]");
  // SIGTERM wakes the program's sigwait, and it stops the service and returns 0.
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  fclose(f);
}

}  // namespace
}  // namespace moonquill::testing
