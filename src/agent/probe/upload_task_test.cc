/*
 * Tests SettleAgent against a real agent listening on an ephemeral TCP port with the upload task
 * running on it. A probe sends a signed query and a sample, the test settles the agent, then
 * checks that the events passed to `after` end in the settled mark, with the expected profiles and
 * errors before it. Agents, their recorders and the logger are kept for the process, since the
 * detached accept and upload threads keep using them.
 */
#include "agent/probe/upload_task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "agent/probe/agent.h"
#include "agent/probe/probe_client.h"
#include "agent/probe/protocol_test_helpers.h"
#include "agent/sign/test_keys.h"

namespace moonquill::agent::probe {
namespace {

using namespace std::chrono_literals;

using testing_helpers::kOneCallSample;
using testing_helpers::SignedQuery;

// What the upload task saw, in order: "profile", "settled", or the agent's
// error text.
struct Seen {
  Chan<std::string> events{16};
  std::atomic<int> posted{0};
};

// Kept for the process, as the upload task's users promise.
template <typename T>
T* Lasting(std::unique_ptr<T> p) {
  // Never freed, so everything stored here lives until the process exits.
  static auto* kept = new std::vector<std::shared_ptr<void>>;
  static std::mutex mu;
  std::lock_guard<std::mutex> lock(mu);
  kept->push_back(std::shared_ptr<T>(std::move(p)));
  return static_cast<T*>(kept->back().get());
}

// An agent as the upload command runs it, with its upload task.
struct CommandAgent {
  sign::testing::KeyPair keys = sign::testing::GenerateKeyPair(13);
  log::CaptureLogger* logs = &log::CaptureLogger::Lasting();
  Agent* agent = nullptr;
  Seen* seen = Lasting(std::make_unique<Seen>());

  CommandAgent() {
    KeySet pks;
    pks.Keys.push_back(http::PublicKey{keys.KeyText(), "", ""});
    pks.FetchedAt = std::chrono::system_clock::now();
    pks.MaxAge = std::chrono::hours(24);
    agent = Lasting(NewAgent({"srv"}, std::make_shared<app::SpecConfig>(), pks, logs->logger()));
    // On a failed Listen the constructor returns early, leaving no accept loop and no upload task
    // running.
    if (agent->Listen(Source("tcp://:0"))) return;
    Agent* a = agent;
    std::thread([a] { a->Accept(); }).detach();
    Seen* s = seen;
    StartProfileUploadTask(
        *agent,
        [s](http::ProfileRequest&) {
          ++s->posted;
          return Error();
        },
        logs->logger(), [s](const Error& err) {
          // Maps each event to text: no error is "profile", the settled mark is "settled", any
          // other error is its message.
          s->events.Send(!err ? "profile" : Is(err, kErrAgentSettled) ? "settled" : err.message());
        });
  }

  // The events up to the settled mark (at most 10 s).
  std::vector<std::string> EventsUntilSettled() {
    std::vector<std::string> got;
    while (got.empty() || got.back() != "settled") {
      // A wait that runs out records "(nothing more)" and stops, so a missing mark fails the
      // comparison instead of hanging the test.
      auto e = seen->events.RecvFor(10s);
      if (!e) {
        got.push_back("(nothing more)");
        break;
      }
      got.push_back(*e);
    }
    return got;
  }
};

TEST(SettleAgentTest, TheMarkComesAfterEverythingTheAgentQueued) {
  struct Case {
    const char* name;
    std::string sample;
    int samples;
    std::vector<std::string> events;  // "error" for any agent error
    int posted;
  };
  // Asking for two samples while sending one leaves the agent dropping it without a word, so only
  // the mark arrives; an undecodable or empty sample yields one agent error first.
  const std::vector<Case> cases = {
      {"a whole profile", std::string(kOneCallSample), 1, {"profile", "settled"}, 1},
      {"a sample that is not the last", std::string(kOneCallSample), 2, {"settled"}, 0},
      {"a sample the agent cannot decode", "not a profile\n", 1, {"error", "settled"}, 0},
      {"no sample at all", "", 1, {"error", "settled"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CommandAgent setup;
    ASSERT_NE(setup.agent->Addr(), "");
    Probe probe = NewProbe("tcp", setup.agent->Addr());
    // Send returns an Error, so false means the query and sample went out.
    ASSERT_FALSE(probe.Send(c.sample, SignedQuery(setup.keys, c.samples)));
    SettleAgent(*setup.agent);
    std::vector<std::string> got = setup.EventsUntilSettled();
    // Agent error texts vary, so every one is compared as "error".
    for (std::string& e : got) {
      if (e != "profile" && e != "settled" && e != "(nothing more)") e = "error";
    }
    EXPECT_EQ(got, c.events);
    EXPECT_EQ(setup.seen->posted.load(), c.posted);
    // Every post in the test succeeds, so the agent's Upload count must equal the number of posts.
    EXPECT_EQ(setup.agent->Upload.load(), c.posted);
  }
}

}  // namespace
}  // namespace moonquill::agent::probe
