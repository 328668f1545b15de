#include "agent/probe/service_loop.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <set>
#include <future>
#include <mutex>
#include <thread>

#include "agent/app/spec_config.h"
#include "agent/log/log.h"
#include "agent/probe/agent.h"
#include "testing/temp_dir.h"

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
    auto v = UploadedInOrder();
    std::sort(v.begin(), v.end());
    return v;
  }

  std::vector<std::string> UploadedInOrder() {
    std::lock_guard<std::mutex> lock(mu_);
    return uploaded_;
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

// Uploads held until the test opens them, counting how many run at once.
class HeldUploads {
 public:
  UploadFn Wrap(UploadFn inner) {
    return [this, inner = std::move(inner)](http::ProfileRequest& p) {
      {
        std::unique_lock<std::mutex> lock(mu_);
        ++running_;
        most_ = std::max(most_, running_);
        changed_.notify_all();
        changed_.wait(lock, [&] { return open_; });
        --running_;
      }
      return inner(p);
    };
  }
  // False when `n` uploads were not running at once within a minute.
  bool WaitRunning(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return running_ == n; });
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    changed_.notify_all();
  }
  int most() {
    std::lock_guard<std::mutex> lock(mu_);
    return most_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  int running_ = 0;
  int most_ = 0;
  bool open_ = false;
};

// True once the loop has taken every queued profile; false after a minute.
bool AllTaken(Agent& agent) {
  for (int i = 0; i < 60000 && agent.Profiles.size() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return agent.Profiles.size() == 0;
}

TEST_F(ServiceLoopTest, UploadsRunOnABoundedNumberOfWorkersAndAllAreCounted) {
  options_.upload_workers = 3;
  HeldUploads held;
  auto done = RunInBackground(held.Wrap(Recorder()));
  std::vector<std::string> want;
  for (int i = 0; i < 20; ++i) {
    want.push_back("p" + std::to_string(100 + i));
    Queue(want.back());
  }
  ASSERT_TRUE(held.WaitRunning(3));
  // Every upload is held, yet the loop has taken every profile: no
  // aggregation waits on a full queue behind the uploads.
  ASSERT_TRUE(AllTaken(agent_));
  EXPECT_EQ(agent_.ProfilesWG.count(), 20);
  // And it still serves: fresh keys reach the agent.
  auto keys = std::make_shared<app::PublicKeys>();
  keys->Keys.resize(3);
  keys_.Send(keys);
  held.Open();
  shutdown_.Send(true);
  EXPECT_EQ(done.get().Code(), 0);
  EXPECT_EQ(agent_.CurrentKeys()->Keys.size(), 3u);
  EXPECT_EQ(held.most(), 3);
  EXPECT_EQ(Uploaded(), want);
  EXPECT_EQ(agent_.ProfilesWG.count(), 0);
}

TEST_F(ServiceLoopTest, OneWorkerUploadsInTheOrderTheProfilesCame) {
  options_.upload_workers = 1;
  HeldUploads held;
  auto done = RunInBackground(held.Wrap(Recorder()));
  std::vector<std::string> want;
  for (const char* slot : {"m", "c", "x", "a", "q", "b"}) {
    want.emplace_back(slot);
    Queue(slot);
  }
  ASSERT_TRUE(held.WaitRunning(1));
  ASSERT_TRUE(AllTaken(agent_));
  held.Open();
  shutdown_.Send(true);
  EXPECT_EQ(done.get().Code(), 0);
  EXPECT_EQ(held.most(), 1);
  EXPECT_EQ(UploadedInOrder(), want);
}

TEST_F(ServiceLoopTest, WithoutWorkersTheLoopUploadsOnItsOwnTask) {
  options_.upload_workers = 0;
  std::mutex mu;
  std::set<std::thread::id> posted_on;
  auto record = Recorder();
  auto upload = [&](http::ProfileRequest& p) {
    {
      std::lock_guard<std::mutex> lock(mu);
      posted_on.insert(std::this_thread::get_id());
    }
    return record(p);
  };
  std::promise<std::thread::id> loop_task;
  auto done = std::async(std::launch::async, [&] {
    loop_task.set_value(std::this_thread::get_id());
    return RunServiceLoop(agent_, upload, logs_.logger(), options_);
  });
  Queue("a");
  Queue("b");
  shutdown_.Send(true);
  EXPECT_EQ(done.get().Code(), 0);
  EXPECT_EQ(Uploaded(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(posted_on, std::set<std::thread::id>{loop_task.get_future().get()});
  EXPECT_EQ(agent_.ProfilesWG.count(), 0);
}

// Profiles still waiting for a worker when the stop request comes are
// uploaded before the loop returns.
TEST_F(ServiceLoopTest, StopDrainsProfilesWaitingForAWorker) {
  options_.upload_workers = 2;
  HeldUploads held;
  auto done = RunInBackground(held.Wrap(Recorder()));
  for (const char* slot : {"a", "b", "c", "d", "e"}) Queue(slot);
  ASSERT_TRUE(held.WaitRunning(2));
  ASSERT_TRUE(AllTaken(agent_));
  shutdown_.Send(true);
  held.Open();
  EXPECT_EQ(done.get().Code(), 0);
  EXPECT_EQ(Uploaded(), (std::vector<std::string>{"a", "b", "c", "d", "e"}));
  EXPECT_EQ(agent_.ProfilesWG.count(), 0);
  EXPECT_EQ(logs_.str().find("not uploaded"), std::string::npos) << logs_.str();
}

// At the drain's end the profiles no worker took are given up, and
// counted as handled: none of them is posted afterwards.
TEST_F(ServiceLoopTest, DrainGivesUpTheProfilesNoWorkerTook) {
  options_.upload_workers = 1;
  options_.drain_limit = std::chrono::milliseconds(50);
  // Shared with the worker, which outlives the loop here.
  auto held = std::make_shared<HeldUploads>();
  auto done = RunInBackground(held->Wrap([this, held, record = Recorder()](http::ProfileRequest& p) {
    return record(p);
  }));
  for (const char* slot : {"stuck", "waiting-1", "waiting-2"}) Queue(slot);
  ASSERT_TRUE(held->WaitRunning(1));
  ASSERT_TRUE(AllTaken(agent_));
  shutdown_.Send(true);
  EXPECT_EQ(done.get().Code(), 0);
  EXPECT_NE(logs_.str().find("ERROR: Shutting down with 3 finished profile(s) not uploaded: they were dropped after "
                             "waiting 50ms\n"),
            std::string::npos)
      << logs_.str();
  EXPECT_EQ(agent_.ProfilesWG.count(), 1);
  held->Open();
  EXPECT_TRUE(agent_.ProfilesWG.WaitFor(std::chrono::seconds(30)));
  EXPECT_EQ(Uploaded(), std::vector<std::string>{"stuck"});
}

// Workers come for a burst and go once idle: an idle agent holds no
// thread for uploads.
TEST_F(ServiceLoopTest, IdleWorkersEnd) {
  options_.upload_workers = 3;
  HeldUploads held;
  auto done = RunInBackground(held.Wrap(Recorder()));
  Queue("first");
  ASSERT_TRUE(held.WaitRunning(1));
  const int with_one = moonquill::testing::ThreadCount();
  for (int i = 0; i < 9; ++i) Queue("more-" + std::to_string(i));
  ASSERT_TRUE(held.WaitRunning(3));
  EXPECT_EQ(moonquill::testing::ThreadCount(), with_one + 2);
  held.Open();
  ASSERT_TRUE(agent_.ProfilesWG.WaitFor(std::chrono::seconds(30)));
  bool gone = false;
  for (int i = 0; i < 3000 && !gone; ++i) {
    gone = moonquill::testing::ThreadCount() == with_one - 1;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone) << moonquill::testing::ThreadCount() << " threads, " << with_one - 1 << " before the uploads";
  shutdown_.Send(true);
  EXPECT_EQ(done.get().Code(), 0);
  EXPECT_EQ(Uploaded().size(), 10u);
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
