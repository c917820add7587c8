// The action runner: the table's claims end on every path, a cancel reaches
// the engine's safe points once, quiescing waits for what runs, and a burst
// of work never makes more threads than the pool has.
#include "launcher/runner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <chrono>
#include <filesystem>
#include <latch>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "engine/disk.h"
#include "engine/stop.h"
#include "support/support.h"

namespace pg::launcher {
namespace {

using namespace std::chrono_literals;

size_t threadsOfThisProcess() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST(RunnerTest, AClaimEndsOnEveryPathAndReportsEachChange) {
  std::atomic<int> changes{0};
  Runner r(2, [&] { ++changes; });

  Runner::Refusal why;
  {
    auto c = r.claim("pg-1", "backup", &why);
    ASSERT_TRUE(c);
    EXPECT_EQ(r.snapshot(), (std::map<std::string, std::string>{{"pg-1", "backup"}}));
    // The second claim on the key names the action under way and runs nothing.
    EXPECT_FALSE(r.claim("pg-1", "stop", &why));
    EXPECT_EQ(why.busyWith, "backup");
    // Another key is free.
    EXPECT_TRUE(r.claim("pg-2", "stop", &why));
  }
  EXPECT_TRUE(r.snapshot().empty());
  EXPECT_EQ(changes.load(), 4);  // two entered, two left

  // An exception inside the body: the claim is gone all the same, and the
  // handler turns it into the fault's answer.
  std::string answered = Runner::guarded(
      [&]() -> std::string {
        auto c = r.claim("pg-1", "restore", &why);
        EXPECT_TRUE(c);
        throw std::runtime_error("library fault");
      },
      [](const std::string& message) { return "failed: " + message; });
  EXPECT_EQ(answered, "failed: library fault");
  EXPECT_TRUE(r.snapshot().empty());
  EXPECT_TRUE(r.claim("pg-1", "stop", &why));

  // Something thrown that is no std::exception is caught as well.
  answered = Runner::guarded([]() -> std::string { throw 42; },
                             [](const std::string& message) { return message; });
  EXPECT_EQ(answered, "an unexpected fault");
}

TEST(RunnerTest, ACancelFailsTheNextSafePointOnceThenTheFailurePathRuns) {
  Runner r(1);
  Runner::Refusal why;
  auto c = r.claim("pg-1", "backup", &why);
  ASSERT_TRUE(c);
  EXPECT_FALSE(r.cancel("pg-2"));  // nothing runs there

  StopScope scope(c->stop());
  EXPECT_TRUE(interruption());  // no stop asked yet
  ASSERT_TRUE(r.cancel("pg-1"));
  Status first = interruption();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().text(), "cancelled");
  // The failure path that follows is not stopped again.
  EXPECT_TRUE(interruption());
  EXPECT_TRUE(c->stop().requested());

  // A thread that runs no operation of the claim's sees no stop.
  bool elsewhere = false;
  std::thread([&] { elsewhere = static_cast<bool>(interruption()); }).join();
  EXPECT_TRUE(elsewhere);
}

TEST(RunnerTest, ASignalStopReadsAsTheCommandLineSaysIt) {
  struct Case {
    int reason;
    const char* text;
  };
  for (const Case& k : {Case{SIGINT, "interrupted by Ctrl-C (SIGINT)"},
                        Case{SIGTERM, "interrupted by SIGTERM"},
                        Case{SIGHUP, "interrupted by the closed terminal (SIGHUP)"},
                        Case{kStopCancelled, "cancelled"}}) {
    StopSource src;
    StopScope scope(src.token());
    ASSERT_TRUE(src.request(k.reason));
    EXPECT_FALSE(src.request(SIGKILL));  // the first reason stays
    Status s = interruption();
    ASSERT_FALSE(s) << k.text;
    EXPECT_EQ(s.error().text(), k.text);
  }
}

TEST(RunnerTest, AChainedClaimTakesOverTheStopOfThePartBefore) {
  Runner r(1);
  Runner::Refusal why;
  StopToken first;
  {
    auto c = r.claim("(new)", "create", &why);
    ASSERT_TRUE(c);
    first = c->stop();
    ASSERT_TRUE(r.cancel("(new)"));
  }
  auto next = r.claim("pg-1", "start", &why, &first);
  ASSERT_TRUE(next);
  EXPECT_TRUE(next->stop().requested());
  auto unrelated = r.claim("pg-2", "start", &why);
  ASSERT_TRUE(unrelated);
  EXPECT_FALSE(unrelated->stop().requested());
}

TEST(RunnerTest, QuiescingCancelsWaitsReportsAndRefusesNewClaims) {
  Runner r(2);
  Runner::Refusal why;
  std::atomic<bool> stopped{false};
  std::latch claimed(1);
  // An action that reaches its safe point only after a while.
  ASSERT_TRUE(r.post(Runner::Lane::kAction, [&] {
    auto c = r.claim("pg-1", "restore", &why);
    claimed.count_down();
    while (!c->stop().requested()) std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(150ms);
    stopped = true;
  }));
  claimed.wait();

  std::vector<std::map<std::string, std::string>> reports;
  bool empty = r.quiesce(10s, 40ms, [&](const auto& left) { reports.push_back(left); });
  EXPECT_TRUE(empty);
  EXPECT_TRUE(stopped.load());
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.front(), (std::map<std::string, std::string>{{"pg-1", "restore"}}));
  EXPECT_TRUE(r.snapshot().empty());

  // From now on nothing new is claimed; the refusal names no action.
  why.busyWith = "x";
  EXPECT_FALSE(r.claim("pg-2", "start", &why));
  EXPECT_EQ(why.busyWith, "");
  EXPECT_TRUE(r.closed());
}

TEST(RunnerTest, QuiescingGivesUpAtItsLimit) {
  Runner r(1);
  Runner::Refusal why;
  auto held = r.claim("pg-1", "export", &why);  // never reaches a safe point
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(r.quiesce(200ms, 1s, {}));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 200ms);
  EXPECT_TRUE(held->stop().requested());
}

TEST(RunnerTest, ABurstOfWorkRunsOnThePoolsThreadsOnly) {
  const size_t before = threadsOfThisProcess();
  Runner r(4);
  EXPECT_EQ(threadsOfThisProcess(), before + r.threads());

  constexpr int kJobs = 50;
  std::atomic<int> done{0};
  std::atomic<size_t> most{0};
  for (int i = 0; i < kJobs; ++i) {
    auto lane = i % 5 == 0 ? Runner::Lane::kLight : Runner::Lane::kAction;
    ASSERT_TRUE(r.post(lane, [&] {
      size_t n = threadsOfThisProcess();
      size_t seen = most.load();
      while (n > seen && !most.compare_exchange_weak(seen, n)) {
      }
      std::this_thread::sleep_for(2ms);
      // A job's fault ends neither the worker nor the others.
      if (done.fetch_add(1) % 7 == 0) throw std::runtime_error("fault");
    }));
  }
  r.join();
  EXPECT_EQ(done.load(), kJobs);
  EXPECT_LE(most.load(), before + r.threads());
  EXPECT_EQ(threadsOfThisProcess(), before);
  // A joined runner takes no more work.
  EXPECT_FALSE(r.post(Runner::Lane::kAction, [] {}));
}

}  // namespace
}  // namespace pg::launcher
