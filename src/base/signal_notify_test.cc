/*
 * Tests signal subscription end to end by raising real signals in the test process. It checks that
 * a signal reaches every subscribed queue, that the earlier disposition comes back, the nohup rule
 * for SIGHUP, the sender flag on events, and what AllSignals returns. Dispositions and
 * subscriptions are process-wide, so each test unsubscribes its queues and puts back any
 * disposition it changed.
 */
#include "base/signal_notify.h"

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include <gtest/gtest.h>

namespace moonquill {
namespace {

using namespace std::chrono_literals;

TEST(SignalNotify, EveryQueueOfASignalGetsIt) {
  // One slot per queue is enough, because each queue expects at most one signal here.
  SignalChan a(1), b(1), other(1);
  NotifySignals(&a, {SIGUSR1});
  NotifySignals(&b, {SIGUSR1, SIGUSR2});
  NotifySignals(&other, {SIGUSR2});
  ASSERT_EQ(raise(SIGUSR1), 0);
  EXPECT_EQ(a.RecvFor(10s), SIGUSR1);
  EXPECT_EQ(b.RecvFor(10s), SIGUSR1);
  // other listens only to SIGUSR2, so the SIGUSR1 delivered to a and b must leave it empty.
  EXPECT_EQ(other.TryRecv(), std::nullopt);
  StopSignals(&a);
  StopSignals(&b);
  StopSignals(&other);
}

TEST(SignalNotify, TheLastUnsubscriberRestoresTheDisposition) {
  struct sigaction ign = {};
  ign.sa_handler = SIG_IGN;
  struct sigaction before = {};
  // Starting from SIG_IGN makes the restored disposition easy to recognize, since the handler
  // installed at subscription is not SIG_IGN.
  ASSERT_EQ(sigaction(SIGUSR2, &ign, &before), 0);

  SignalChan a(1), b(1);
  NotifySignals(&a, {SIGUSR2});
  NotifySignals(&b, {SIGUSR2});
  struct sigaction now = {};
  sigaction(SIGUSR2, nullptr, &now);
  EXPECT_NE(now.sa_handler, SIG_IGN);
  StopSignals(&a);
  sigaction(SIGUSR2, nullptr, &now);
  EXPECT_NE(now.sa_handler, SIG_IGN) << "b still listens";
  StopSignals(&b);
  sigaction(SIGUSR2, nullptr, &now);
  EXPECT_EQ(now.sa_handler, SIG_IGN);
  sigaction(SIGUSR2, &before, nullptr);
}

// nohup's SIGHUP stays ignored; the SIGINT that a shell without job
// control ignores for every background job is caught as usual.
TEST(SignalNotify, AHangupIgnoredAtStartStaysIgnored) {
  struct sigaction ign = {}, hup_before = {}, int_before = {};
  ign.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGHUP, &ign, &hup_before), 0);
  ASSERT_EQ(sigaction(SIGINT, &ign, &int_before), 0);
  // Recorded after SIGHUP is set to ignored, so SIGHUP now counts as ignored at start while SIGINT
  // does not.
  RecordStartDispositions();
  EXPECT_TRUE(IgnoredAtStart(SIGHUP));
  EXPECT_FALSE(IgnoredAtStart(SIGINT));

  SignalChan a(1);
  NotifySignals(&a, {SIGHUP, SIGINT});
  struct sigaction now = {};
  sigaction(SIGHUP, nullptr, &now);
  EXPECT_EQ(now.sa_handler, SIG_IGN);
  sigaction(SIGINT, nullptr, &now);
  EXPECT_NE(now.sa_handler, SIG_IGN);
  // Ignored, the first signal never reaches the queue; the second does.
  ASSERT_EQ(raise(SIGHUP), 0);
  ASSERT_EQ(raise(SIGINT), 0);
  EXPECT_EQ(a.RecvFor(10s), SIGINT);
  // Only SIGINT was queued, so nothing is left after it.
  EXPECT_EQ(a.TryRecv(), std::nullopt);
  StopSignals(&a);

  sigaction(SIGHUP, &hup_before, nullptr);
  sigaction(SIGINT, &int_before, nullptr);
  // Recording again after both dispositions are restored clears the flag, so later tests can
  // subscribe to SIGHUP.
  RecordStartDispositions();
  EXPECT_FALSE(IgnoredAtStart(SIGHUP));
}

TEST(SignalNotify, AnEventTellsWhetherAnotherProcessSentTheSignal) {
  // Two slots hold both the raised signal and the one sent by the shell if they arrive close
  // together.
  SignalEventChan events(2);
  SignalChan numbers(2);
  NotifySignals(&events, {SIGUSR1});
  NotifySignals(&numbers, {SIGUSR1});

  ASSERT_EQ(raise(SIGUSR1), 0);
  auto own = events.RecvFor(10s);
  ASSERT_TRUE(own.has_value());
  EXPECT_EQ(own->number, SIGUSR1);
  // raise signals from this very process, so the event is not marked as sent by another process.
  EXPECT_FALSE(own->from_other_process);
  EXPECT_EQ(numbers.RecvFor(10s), SIGUSR1);

  // The shell is another process; it signals its parent.
  ASSERT_EQ(std::system("kill -USR1 $PPID"), 0);
  auto sent = events.RecvFor(10s);
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(sent->number, SIGUSR1);
  EXPECT_TRUE(sent->from_other_process);
  EXPECT_EQ(numbers.RecvFor(10s), SIGUSR1);

  StopSignals(&events);
  StopSignals(&numbers);
}

TEST(SignalNotify, AllSignalsLeavesOutTheUncatchableAndTheFaults) {
  auto all = AllSignals();
  for (int sig : {SIGKILL, SIGSTOP, SIGSEGV, SIGBUS, SIGFPE, SIGILL}) {
    EXPECT_EQ(std::count(all.begin(), all.end(), sig), 0) << sig;
  }
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGCHLD, SIGTSTP, SIGRTMIN}) {
    EXPECT_EQ(std::count(all.begin(), all.end(), sig), 1) << sig;
  }
}

}  // namespace
}  // namespace moonquill
