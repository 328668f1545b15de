#include "agent/probe/service_loop.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

#include "agent/app/spec_config.h"
#include "agent/log/log.h"
#include "agent/probe/agent.h"

namespace moonquill::agent::probe {
namespace {

using KeysPtr = std::shared_ptr<const app::PublicKeys>;

// An agent that never listens: profiles are queued by the test the way the
// aggregation queues them (counted on ProfilesWG first).
class ServiceLoopTest : public ::testing::Test {
 protected:
  ServiceLoopTest()
      : agent_({"server-1"}, std::make_shared<const app::SpecConfig>(), app::PublicKeys{}, logs_.logger()) {
    options_.keys = &keys_;
    options_.shutdown = &shutdown_;
  }

  ~ServiceLoopTest() override {
    // Upload tasks refer to the agent and the logger.
    agent_.ProfilesWG.WaitFor(std::chrono::seconds(30));
  }

  void Queue(std::string slot) {
    http::ProfileRequest p;
    p.slot = std::move(slot);
    agent_.ProfilesWG.Add(1);
    agent_.Profiles.Send(std::move(p));
  }

  // Records every upload; answers with the error the test set for a slot.
  UploadFn Recorder() {
    return [this](http::ProfileRequest& p) {
      std::lock_guard<std::mutex> lock(mu_);
      uploaded_.push_back(p.slot);
      auto it = fail_.find(p.slot);
      return it == fail_.end() ? Error() : it->second;
    };
  }

  std::vector<std::string> Uploaded() {
    std::lock_guard<std::mutex> lock(mu_);
    auto v = uploaded_;
    std::sort(v.begin(), v.end());
    return v;
  }

  std::future<app::Exit> RunInBackground(UploadFn upload) {
    return std::async(std::launch::async,
                      [this, upload = std::move(upload)] { return RunServiceLoop(agent_, upload, logs_.logger(), options_); });
  }

  log::CaptureLogger logs_;
  Chan<KeysPtr> keys_{0};
  Chan<bool> shutdown_{0};
  ServiceLoopOptions options_;
  probe::Agent agent_;
  std::mutex mu_;
  std::vector<std::string> uploaded_;
  std::map<std::string, Error> fail_;
};

TEST_F(ServiceLoopTest, UploadsEveryProfileOnceAndGoesOnAfterAFailure) {
  fail_["b"] = Error("The Moonquill API answered with a 500 HTTP error (boom)");
  auto done = RunInBackground(Recorder());
  Queue("a");
  Queue("b");
  Queue("c");
  shutdown_.Send(true);
  app::Exit exit = done.get();
  EXPECT_EQ(exit.Code(), 0);
  EXPECT_FALSE(exit.Err());
  EXPECT_EQ(Uploaded(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_NE(logs_.str().find("ERROR: Error detected during upload: The Moonquill API answered with a 500 HTTP error "
                             "(boom)\n"),
            std::string::npos)
      << logs_.str();
  EXPECT_EQ(agent_.ProfilesWG.count(), 0);
}

TEST_F(ServiceLoopTest, HandsFreshKeysToTheAgent) {
  auto done = RunInBackground(Recorder());
  auto keys = std::make_shared<app::PublicKeys>();
  keys->Keys.resize(2);
  keys->MaxAge = std::chrono::hours(1);
  keys_.Send(keys);
  shutdown_.Send(true);
  EXPECT_EQ(done.get().Code(), 0);
  EXPECT_EQ(agent_.CurrentKeys()->Keys.size(), 2u);
}

// A profile queued when the stop request comes, and one being uploaded,
// both reach the service before the loop returns.
TEST_F(ServiceLoopTest, StopDrainsQueuedAndRunningUploads) {
  std::promise<void> started;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> finished{0};
  auto upload = [&, record = Recorder()](http::ProfileRequest& p) {
    if (p.slot == "slow") {
      started.set_value();
      released.wait();
    }
    Error err = record(p);
    finished.fetch_add(1);
    return err;
  };
  auto done = RunInBackground(upload);
  Queue("slow");
  started.get_future().wait();
  shutdown_.Send(true);
  // Queued after the stop request was taken: still the agent's, still
  // counted, so still uploaded.
  Queue("queued");
  release.set_value();
  EXPECT_EQ(done.get().Code(), 0);
  EXPECT_EQ(finished.load(), 2);
  EXPECT_EQ(Uploaded(), (std::vector<std::string>{"queued", "slow"}));
  EXPECT_EQ(logs_.str().find("not uploaded"), std::string::npos) << logs_.str();
}

TEST_F(ServiceLoopTest, DrainIsBoundedAndLogsWhatItDrops) {
  options_.drain_limit = std::chrono::milliseconds(50);
  // Shared with the upload task, which outlives the loop here.
  auto started = std::make_shared<std::promise<void>>();
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  auto upload = [started, released](http::ProfileRequest&) {
    started->set_value();
    released.wait();
    return Error();
  };
  auto done = RunInBackground(upload);
  Queue("stuck");
  started->get_future().wait();
  shutdown_.Send(true);
  EXPECT_EQ(done.get().Code(), 0);
  EXPECT_NE(logs_.str().find("ERROR: Shutting down with 1 finished profile(s) not uploaded: they were dropped after "
                             "waiting 50ms\n"),
            std::string::npos)
      << logs_.str();
  release->set_value();
  EXPECT_TRUE(agent_.ProfilesWG.WaitFor(std::chrono::seconds(30)));
}

TEST_F(ServiceLoopTest, StartServiceLoopPostsTheExit) {
  // The loop's task may still be leaving Send when Recv returns: like the
  // programs' queues, this one is never destroyed.
  static auto* exit_chan = new Chan<app::Exit>(0);
  options_.exit = exit_chan;
  StartServiceLoop(agent_, Recorder(), logs_.logger(), options_);
  Queue("x");
  shutdown_.Send(true);
  auto exit = exit_chan->Recv();
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->Code(), 0);
  EXPECT_EQ(Uploaded(), std::vector<std::string>{"x"});
}

}  // namespace
}  // namespace moonquill::agent::probe
