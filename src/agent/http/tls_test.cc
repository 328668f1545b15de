#include <gtest/gtest.h>

#include <thread>

#include "agent/http/client.h"
#include "agent/http/curl_transport.h"
#include "agent/http/tls_fallback.h"
#include "testing/certificates.h"
#include "testing/connect_proxy.h"
#include "testing/service_standin.h"
#include "testing/temp_dir.h"

namespace moonquill::agent::http {
namespace {

using namespace std::chrono_literals;
using moonquill::testing::Answer;
using moonquill::testing::CertFiles;
using moonquill::testing::ServiceStandIn;
using moonquill::testing::TempDir;
using moonquill::testing::TestCertificates;

const char kSystemMissing[] =
    "WARNING: Unable to find or access your system root Certificate Authorities, fallbacking on embedded ones.\n";
const char kUnknownAuthority[] =
    "WARNING: Unable to verify certificate because of Unknown Authority, fallbacking on embedded Certificate "
    "Authorities.\n";
const char kReconfigured[] = "DEBUG: HTTP Transport reconfigured with embedded CA roots, retrying.\n";

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class TlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    GlobalInit();
    dir_ = new TempDir;
    auto certs = moonquill::testing::MakeTestCertificates(dir_->path());
    ASSERT_TRUE(certs.ok()) << certs.error().message();
    certs_ = new TestCertificates(*certs);
  }
  static void TearDownTestSuite() {
    delete certs_;
    delete dir_;
  }

  // An HTTPS stand-in serving `leaf`, answering GET /x with 204.
  std::unique_ptr<ServiceStandIn> Serve(const CertFiles& leaf) {
    auto s = std::make_unique<ServiceStandIn>(ServiceStandIn::Options{.cert = leaf.cert, .key = leaf.key});
    EXPECT_TRUE(s->Start().ok());
    s->Answer("GET", "/x", Answer::Status(204));
    return s;
  }

  // The platform transport with `system_ca` as its system store.
  static std::shared_ptr<CurlTransport> Platform(std::string system_ca) {
    TransportOptions o;
    o.connect_timeout = 5s;
    o.proxies = ProxyConfig();
    o.system_ca_file = std::move(system_ca);
    return std::make_shared<CurlTransport>(std::move(o));
  }

  std::shared_ptr<Client> WithFallback(std::string system_ca, std::string bundle) {
    auto fallback = std::make_shared<AdaptiveTLSRoundTripper>(Platform(std::move(system_ca)), log_.logger(), bundle);
    return NewClient("id", "token", 5s, log_.logger(), fallback);
  }

  static Request Get(const ServiceStandIn& s) {
    Request r;
    r.url = s.url() + "/x";
    return r;
  }

  static TempDir* dir_;
  static TestCertificates* certs_;
  log::CaptureLogger log_;
};

TempDir* TlsTest::dir_ = nullptr;
TestCertificates* TlsTest::certs_ = nullptr;

TEST_F(TlsTest, UnknownAuthorityFallsBackOnceAndStaysSwitched) {
  auto service = Serve(certs_->leaf);
  auto client = WithFallback(certs_->other_ca, certs_->ca);
  for (int i = 0; i < 3; ++i) {
    auto res = client->Do(Get(*service));
    ASSERT_TRUE(res.ok()) << res.error().message();
    EXPECT_EQ(res->status, 204);
  }
  EXPECT_EQ(Count(log_.str(), kUnknownAuthority), 1u) << log_.str();
  EXPECT_EQ(Count(log_.str(), kReconfigured), 1u);
  EXPECT_EQ(service->RequestCount(), 3u);
}

TEST_F(TlsTest, ConcurrentFailuresSwitchOnce) {
  auto service = Serve(certs_->leaf);
  auto client = WithFallback(certs_->other_ca, certs_->ca);
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      if (client->Do(Get(*service)).ok()) ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 8);
  EXPECT_EQ(Count(log_.str(), kUnknownAuthority), 1u) << log_.str();
}

TEST_F(TlsTest, MissingSystemStoreFallsBack) {
  auto service = Serve(certs_->leaf);
  auto client = WithFallback(dir_->Path("no-such-store.pem"), certs_->ca);
  auto res = client->Do(Get(*service));
  ASSERT_TRUE(res.ok()) << res.error().message();
  EXPECT_EQ(Count(log_.str(), kSystemMissing), 1u) << log_.str();
}

TEST_F(TlsTest, OtherCertificateFailuresGetNoFallback) {
  for (const CertFiles* leaf : {&certs_->wrong_host, &certs_->expired}) {
    auto service = Serve(*leaf);
    log_.clear();
    // The system store knows the CA; so does the bundle, which must not help.
    auto client = WithFallback(certs_->ca, certs_->ca);
    auto res = client->Do(Get(*service));
    ASSERT_FALSE(res.ok()) << leaf->cert;
    EXPECT_FALSE(Is(res.error(), kErrUnknownAuthority));
    EXPECT_EQ(log_.str().find("fallbacking"), std::string::npos) << log_.str();
    EXPECT_EQ(service->RequestCount(), 0u);
  }
}

TEST_F(TlsTest, SecondFailureIsReturned) {
  auto service = Serve(certs_->leaf);
  auto client = WithFallback(certs_->other_ca, certs_->other_ca);
  auto res = client->Do(Get(*service));
  ASSERT_FALSE(res.ok());
  EXPECT_TRUE(Is(res.error(), kErrUnknownAuthority)) << res.error().message();
  EXPECT_EQ(Count(log_.str(), kUnknownAuthority), 1u);
  // Switched for good: the next failure is returned without a new attempt.
  log_.clear();
  EXPECT_FALSE(client->Do(Get(*service)).ok());
  EXPECT_EQ(log_.str().find("fallbacking"), std::string::npos) << log_.str();
}

TEST_F(TlsTest, EmptyBundleKeepsTheFirstFailure) {
  auto service = Serve(certs_->leaf);
  std::string empty = dir_->WriteFile("empty.pem", "no certificates here\n");
  auto client = WithFallback(certs_->other_ca, empty);
  auto res = client->Do(Get(*service));
  ASSERT_FALSE(res.ok());
  EXPECT_TRUE(Is(res.error(), kErrUnknownAuthority));
  EXPECT_NE(log_.str().find("ERROR: No certificates found in my embedded database.\n"), std::string::npos);
}

TEST_F(TlsTest, GivenRootsAreExactlyThePool) {
  auto service = Serve(certs_->leaf);
  auto read = [](const std::string& path) { return *moonquill::testing::ReadFile(path); };

  auto good = std::make_shared<CertPool>();
  ASSERT_TRUE(good->AppendCertsFromPEM(read(certs_->other_ca) + read(certs_->ca)));
  EXPECT_EQ(good->size(), 2u);
  auto client = NewClient("id", "token", 5s, log_.logger(), nullptr, good);
  auto res = client->Do(Get(*service));
  ASSERT_TRUE(res.ok()) << res.error().message();

  // The system store would trust the leaf; the pool alone does not.
  auto other = std::make_shared<CertPool>();
  ASSERT_TRUE(other->AppendCertsFromPEM(read(certs_->other_ca)));
  auto platform = Platform(certs_->ca);
  platform->SetRootPool(other);
  auto pinned = NewClient("id", "token", 5s, log_.logger(), platform);
  log_.clear();
  auto refused = pinned->Do(Get(*service));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(log_.str().find("fallbacking"), std::string::npos);
}

// A connection verified against the roots of before is not kept for the
// requests under new ones.
TEST_F(TlsTest, NewRootsDropTheKeptConnections) {
  auto service = Serve(certs_->leaf);
  auto platform = Platform(certs_->ca);
  auto client = NewClient("id", "token", 5s, log_.logger(), platform);
  auto res = client->Do(Get(*service));
  ASSERT_TRUE(res.ok()) << res.error().message();
  auto other = std::make_shared<CertPool>();
  ASSERT_TRUE(other->AppendCertsFromPEM(*moonquill::testing::ReadFile(certs_->other_ca)));
  platform->SetRootPool(other);
  auto refused = client->Do(Get(*service));
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(Is(refused.error(), kErrUnknownAuthority)) << refused.error().message();
}

TEST_F(TlsTest, DefaultClientFallsBackOnTheBuiltInBundle) {
  auto service = Serve(certs_->leaf);
  // Neither the system store nor the built-in bundle knows the test CA.
  auto client = NewClient("id", "token", 5s, log_.logger());
  auto res = client->Do(Get(*service));
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(Count(log_.str(), kUnknownAuthority) + Count(log_.str(), kSystemMissing), 1u) << log_.str();
}

// A client that reaches `service` through `proxy`, by a tunnel when the
// service speaks TLS and with the request forwarded when it does not. With
// `pool`, its roots are exactly the test CA (the ca-cert setting), and the
// system store (a CA nobody trusts) must not matter; without, the test CA
// is the system store, with the fallback around it.
std::shared_ptr<Client> ThroughProxy(const ServiceStandIn& service, const std::string& proxy_url, bool pool,
                                     const TestCertificates& certs, log::Logger& logger) {
  TransportOptions o;
  o.connect_timeout = 5s;
  o.proxies = service.tls() ? ProxyConfig("", proxy_url, "") : ProxyConfig(proxy_url, "", "");
  o.system_ca_file = pool ? certs.other_ca : certs.ca;
  auto platform = std::make_shared<CurlTransport>(std::move(o));
  if (!pool) {
    return NewClient("id", "token", 5s, logger,
                     std::make_shared<AdaptiveTLSRoundTripper>(platform, logger, certs.other_ca));
  }
  auto roots = std::make_shared<CertPool>();
  EXPECT_TRUE(roots->AppendCertsFromPEM(*moonquill::testing::ReadFile(certs.ca)));
  platform->SetRootPool(roots);
  return NewClient("id", "token", 5s, logger, platform);
}

std::string ProxiedUrl(const ServiceStandIn& service) {
  return std::string(service.tls() ? "https://" : "http://") + moonquill::testing::kProxiedServiceHost + ":" +
         std::to_string(service.port()) + "/x";
}

// An https:// proxy whose certificate a private CA signed is verified
// against the roots that verify the service: the pool given, or the system
// store without one.
TEST_F(TlsTest, AnHttpsProxyIsVerifiedByTheRootsOfTheService) {
  struct Case {
    const char* name;
    bool tls_service;
    bool pool;
  };
  for (const Case& c : {Case{"tunnel, pool", true, true}, Case{"tunnel, system store", true, false},
                        Case{"forwarded, pool", false, true}, Case{"forwarded, system store", false, false}}) {
    ServiceStandIn::Options options;
    if (c.tls_service) options = {.cert = certs_->proxied.cert, .key = certs_->proxied.key};
    ServiceStandIn service(options);
    ASSERT_FALSE(service.Start()) << c.name;
    service.Answer("GET", "/x", Answer::Status(204));
    moonquill::testing::ConnectProxy proxy({.hosts = {{moonquill::testing::kProxiedServiceHost, service.port()}},
                                            .cert = certs_->leaf.cert,
                                            .key = certs_->leaf.key});
    ASSERT_FALSE(proxy.Start()) << c.name;
    log_.clear();
    auto client = ThroughProxy(service, proxy.url(), c.pool, *certs_, log_.logger());
    Request req;
    req.url = ProxiedUrl(service);
    auto res = client->Do(req);
    ASSERT_TRUE(res.ok()) << c.name << ": " << res.error().message();
    EXPECT_EQ(res->status, 204) << c.name;
    EXPECT_EQ(proxy.Targets().size(), 1u) << c.name;
    EXPECT_EQ(log_.str().find("fallbacking"), std::string::npos) << c.name << log_.str();
    client->Close();
  }
}

// A proxy those roots do not verify fails naming the proxy, without its
// credentials, and not as the service's unknown authority: no fallback is
// tried and nothing reaches the service.
TEST_F(TlsTest, AnHttpsProxysTlsFailureNamesTheProxy) {
  for (bool tls_service : {true, false}) {
    for (bool pool : {true, false}) {
      ServiceStandIn::Options options;
      if (tls_service) options = {.cert = certs_->proxied.cert, .key = certs_->proxied.key};
      ServiceStandIn service(options);
      ASSERT_FALSE(service.Start());
      service.Answer("GET", "/x", Answer::Status(204));
      moonquill::testing::ConnectProxy proxy({.hosts = {{moonquill::testing::kProxiedServiceHost, service.port()}},
                                              .cert = certs_->other_leaf.cert,
                                              .key = certs_->other_leaf.key});
      ASSERT_FALSE(proxy.Start());
      const std::string name = std::string(tls_service ? "tunnel" : "forwarded") + (pool ? ", pool" : ", system");
      log_.clear();
      const std::string shown = "https://127.0.0.1:" + std::to_string(proxy.port());
      auto client = ThroughProxy(service, "https://user:pa55word@127.0.0.1:" + std::to_string(proxy.port()), pool,
                                 *certs_, log_.logger());
      Request req;
      req.url = ProxiedUrl(service);
      auto res = client->Do(req);
      ASSERT_FALSE(res.ok()) << name;
      EXPECT_EQ(res.error().message(), "Get \"" + req.url + "\": proxy \"" + shown +
                                           "\": SSL certificate problem: unable to get local issuer certificate")
          << name;
      EXPECT_FALSE(Is(res.error(), kErrUnknownAuthority)) << name;
      EXPECT_EQ(log_.str().find("pa55word"), std::string::npos) << name << log_.str();
      EXPECT_EQ(log_.str().find("fallbacking"), std::string::npos) << name << log_.str();
      EXPECT_EQ(service.RequestCount(), 0u) << name;
      client->Close();
    }
  }
}

TEST(CertPoolTest, SkipsWhatIsNotACertificate) {
  CertPool pool;
  EXPECT_FALSE(pool.AppendCertsFromPEM(""));
  EXPECT_FALSE(pool.AppendCertsFromPEM("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"));
  EXPECT_EQ(pool.size(), 0u);
}

}  // namespace
}  // namespace moonquill::agent::http
