#include "tool_budget.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

namespace kivo {
namespace {

using namespace std::chrono_literals;

// Polls until `pred` holds; the bound only keeps a broken build from hanging.
template <typename Pred>
bool eventually(Pred pred) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Never runs out in a passing run; keeps a broken build from hanging for the full 30 s.
constexpr auto kWait = 5s;

ToolPermit must_acquire(ToolBudget& budget, std::string_view session, std::string_view tool) {
  auto permit = budget.acquire(session, tool);
  EXPECT_TRUE(permit.has_value()) << session << "/" << tool << ": "
                                  << (permit ? "" : permit.error().message());
  return std::move(permit).value();
}

// A tool call on its own thread: acquires, then holds its permit until let_go().
class Call {
 public:
  enum class State { Waiting, Granted, Refused };

  Call(ToolBudget& budget, std::string session, std::string tool)
      : thread_([this, &budget, session = std::move(session), tool = std::move(tool)] {
          auto result = budget.acquire(session, tool);
          if (!result) {
            refusal_ = result.error();
            state_ = State::Refused;
            return;
          }
          state_ = State::Granted;
          release_.acquire();
        }) {}

  ~Call() {
    let_go();
    thread_.join();
  }

  void let_go() {
    if (!released_.exchange(true)) release_.release();
  }
  State state() const { return state_; }
  bool granted() const { return state_ == State::Granted; }
  bool waiting() const { return state_ == State::Waiting; }
  const std::optional<ToolBudgetRefusal>& refusal() const { return refusal_; }

 private:
  std::atomic<State> state_{State::Waiting};
  std::optional<ToolBudgetRefusal> refusal_;
  std::binary_semaphore release_{0};
  std::atomic<bool> released_{false};
  std::jthread thread_;  // last: starts after the members it uses exist
};

// Starts a call and returns once it is counted as queued, so arrival order is fixed.
std::unique_ptr<Call> start_waiting(ToolBudget& budget, std::string session, std::string tool) {
  const int before = budget.snapshot().queued;
  auto call = std::make_unique<Call>(budget, std::move(session), std::move(tool));
  EXPECT_TRUE(eventually([&] { return budget.snapshot().queued == before + 1; }));
  EXPECT_TRUE(call->waiting());
  return call;
}

static_assert(ToolBudget::kDefaultWaitTimeout == 30s);

const ToolBudgetSnapshot kIdle{.active = 0, .queued = 0, .total = 16};

TEST(ToolBudgetClassOf, ExactNamesPickTheClass) {
  struct Case {
    std::string_view name;
    ToolClass cls;
  };
  const Case cases[] = {
      {"Read", ToolClass::Reads},          {"Glob", ToolClass::Reads},
      {"Grep", ToolClass::Reads},          {"Edit", ToolClass::Mutations},
      {"Write", ToolClass::Mutations},     {"Bash", ToolClass::Shell},
      {"mcp__github__search", ToolClass::Plugins}, {"ScheduleTask", ToolClass::Plugins},
      {"AskUser", ToolClass::Plugins},     {"read", ToolClass::Plugins},
      {"Bash ", ToolClass::Plugins},       {"NotebookEdit", ToolClass::Plugins},
      {"", ToolClass::Plugins},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToolBudget::class_of(c.name), c.cls) << "'" << c.name << "'";
  }
  EXPECT_EQ(tool_class_name(ToolClass::Mutations), "mutations");
}

TEST(ToolBudgetSnapshot, IdleBudgetAndJsonShape) {
  ToolBudget budget;  // the default, as the host builds it
  EXPECT_EQ(budget.snapshot(), kIdle);
  EXPECT_EQ(budget.snapshot().to_json(),
            (nlohmann::json{{"active", 0}, {"queued", 0}, {"total", 16}, {"shell", 0},
                            {"reads", 0}, {"mutations", 0}, {"plugins", 0}}));

  auto bash = must_acquire(budget, "s1", "Bash");
  auto edit = must_acquire(budget, "s2", "Edit");
  auto mcp = must_acquire(budget, "s3", "mcp__x__y");
  auto read = must_acquire(budget, "s4", "Grep");
  const auto j = budget.snapshot().to_json();
  EXPECT_EQ(j["active"], 4);
  EXPECT_EQ(j["shell"], 1);
  EXPECT_EQ(j["mutations"], 1);
  EXPECT_EQ(j["plugins"], 1);
  EXPECT_EQ(j["reads"], 1);
  EXPECT_EQ(j.size(), 7u);
}

TEST(ToolBudgetRefusal, MessagesAndCode) {
  const auto full = ToolBudgetRefusal::queue_full(65);
  EXPECT_EQ(full.message(), "host tool capacity is exhausted; bounded queue is full (65 queued)");
  EXPECT_EQ(full.code(), "HOST_OVERLOADED");
  const auto late = ToolBudgetRefusal::timed_out();
  EXPECT_EQ(late.message(), "host tool capacity did not become available in time");
  EXPECT_EQ(late.code(), "HOST_OVERLOADED");
}

TEST(ToolBudget, ReadsCapAtEightAndTheRestWait) {
  ToolBudget budget{kWait};
  std::vector<std::unique_ptr<Call>> calls;
  for (int i = 0; i < 17; ++i) {
    calls.push_back(std::make_unique<Call>(budget, "s" + std::to_string(i), "Read"));
  }
  ASSERT_TRUE(eventually([&] {
    auto s = budget.snapshot();
    return s.active == 8 && s.queued == 9;
  }));
  auto s = budget.snapshot();
  EXPECT_EQ(s.reads, 8);
  EXPECT_EQ(std::ranges::count_if(calls, [](auto& c) { return c->granted(); }), 8);

  // Each finished read lets exactly one waiter in.
  for (auto& c : calls) {
    if (c->granted()) {
      c->let_go();
      break;
    }
  }
  ASSERT_TRUE(eventually([&] { return budget.snapshot().queued == 8; }));
  EXPECT_EQ(budget.snapshot().reads, 8);

  for (auto& c : calls) c->let_go();
  ASSERT_TRUE(eventually([&] { return budget.snapshot() == kIdle; }));
  calls.clear();
  EXPECT_EQ(budget.snapshot(), kIdle);
}

TEST(ToolBudget, MutationsAreOnePerSessionAndTwoInTheHost) {
  ToolBudget budget{kWait};
  std::optional<ToolPermit> edit1 = must_acquire(budget, "s1", "Edit");

  // Same session: waits although the mutation class still has a free permit.
  auto write1 = start_waiting(budget, "s1", "Write");
  EXPECT_EQ(budget.snapshot().mutations, 1);

  // Another session's change runs beside the first.
  std::optional<ToolPermit> write2 = must_acquire(budget, "s2", "Write");
  EXPECT_EQ(budget.snapshot().mutations, 2);

  // A third session finds the class full.
  auto edit3 = start_waiting(budget, "s3", "Edit");
  auto s = budget.snapshot();
  EXPECT_EQ(s.active, 2);
  EXPECT_EQ(s.queued, 2);

  // s1's own slot and a class slot come back together: the earlier s1 waiter gets them.
  edit1.reset();
  ASSERT_TRUE(eventually([&] { return write1->granted(); }));
  EXPECT_TRUE(edit3->waiting());
  EXPECT_EQ(budget.snapshot().mutations, 2);

  write2.reset();
  ASSERT_TRUE(eventually([&] { return edit3->granted(); }));

  // Reads of a session with a running edit are not held back by its mutation slot.
  auto read1 = must_acquire(budget, "s1", "Read");
  EXPECT_EQ(budget.snapshot().reads, 1);
}

TEST(ToolBudget, ShellCapsAtFourInOneSession) {
  ToolBudget budget{kWait};
  std::vector<ToolPermit> held;
  for (int i = 0; i < 4; ++i) held.push_back(must_acquire(budget, "s1", "Bash"));
  auto fifth = start_waiting(budget, "s1", "Bash");
  EXPECT_EQ(budget.snapshot().shell, 4);

  // Another session is capped by the shell class too.
  auto other = start_waiting(budget, "s2", "Bash");
  EXPECT_EQ(budget.snapshot().queued, 2);

  held.pop_back();
  ASSERT_TRUE(eventually([&] { return fifth->granted(); }));
  EXPECT_TRUE(other->waiting());
  EXPECT_EQ(budget.snapshot().shell, 4);

  held.clear();
  ASSERT_TRUE(eventually([&] { return other->granted(); }));
}

TEST(ToolBudget, SessionCapCountsEveryClass) {
  ToolBudget budget{kWait};
  std::vector<ToolPermit> held;
  for (auto tool : {"Read", "Bash", "Edit", "mcp__db__query"}) {
    held.push_back(must_acquire(budget, "s1", tool));
  }
  // Reads has seven free permits, but s1 has used its four.
  auto glob = start_waiting(budget, "s1", "Glob");
  auto other = must_acquire(budget, "s2", "Glob");
  EXPECT_EQ(budget.snapshot().reads, 2);

  held.erase(held.begin() + 1);  // the Bash call ends
  ASSERT_TRUE(eventually([&] { return glob->granted(); }));
  EXPECT_EQ(budget.snapshot().reads, 3);
  EXPECT_EQ(budget.snapshot().shell, 0);
}

TEST(ToolBudget, OtherToolNamesCountAgainstPlugins) {
  ToolBudget budget{kWait};
  std::vector<ToolPermit> held;
  for (auto tool : {"mcp__github__pr", "ScheduleTask", "AskUser", "read"}) {
    held.push_back(must_acquire(budget, std::string("s-") + tool, tool));
  }
  EXPECT_EQ(budget.snapshot().plugins, 4);
  auto fifth = start_waiting(budget, "s9", "mcp__other__tool");
  // Built-in classes are unaffected.
  auto read = must_acquire(budget, "s9", "Read");
  auto bash = must_acquire(budget, "s9", "Bash");
  auto s = budget.snapshot();
  EXPECT_EQ(s.plugins, 4);
  EXPECT_EQ(s.active, 6);
  EXPECT_EQ(s.queued, 1);

  held.pop_back();
  ASSERT_TRUE(eventually([&] { return fifth->granted(); }));
}

TEST(ToolBudget, TotalCapsAtSixteenAcrossClasses) {
  ToolBudget budget{kWait};
  std::vector<ToolPermit> held;
  int session = 0;
  auto next = [&] { return "s" + std::to_string(session++); };
  for (int i = 0; i < 8; ++i) held.push_back(must_acquire(budget, next(), "Read"));
  for (int i = 0; i < 4; ++i) held.push_back(must_acquire(budget, next(), "Bash"));
  for (int i = 0; i < 4; ++i) held.push_back(must_acquire(budget, next(), "Task"));
  EXPECT_EQ(budget.snapshot().active, 16);

  // Mutations are all free, but the host is full.
  auto edit = start_waiting(budget, next(), "Edit");
  EXPECT_EQ(budget.snapshot().mutations, 0);

  held.erase(held.begin());  // a read ends
  ASSERT_TRUE(eventually([&] { return edit->granted(); }));
  auto s = budget.snapshot();
  EXPECT_EQ(s.active, 16);
  EXPECT_EQ(s.reads, 7);
  EXPECT_EQ(s.mutations, 1);
}

TEST(ToolBudget, FullQueueRefusesAtOnceWithoutCountingTheCall) {
  ToolBudget budget{kWait};
  std::vector<ToolPermit> held;
  for (int i = 0; i < 8; ++i) held.push_back(must_acquire(budget, "h" + std::to_string(i), "Read"));

  std::vector<std::unique_ptr<Call>> waiting;
  for (int i = 0; i < 64; ++i) {
    waiting.push_back(std::make_unique<Call>(budget, "w" + std::to_string(i), "Read"));
  }
  ASSERT_TRUE(eventually([&] { return budget.snapshot().queued == 64; }));

  for (int attempt = 0; attempt < 2; ++attempt) {
    const auto start = std::chrono::steady_clock::now();
    auto refused = budget.acquire("late", "Grep");
    ASSERT_FALSE(refused.has_value());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);  // not a timed-out wait
    EXPECT_EQ(refused.error().kind, ToolBudgetRefusal::Kind::QueueFull);
    EXPECT_EQ(refused.error().queued, 65u);
    EXPECT_EQ(refused.error().message(),
              "host tool capacity is exhausted; bounded queue is full (65 queued)");
    EXPECT_EQ(budget.snapshot().queued, 64);
    EXPECT_EQ(budget.snapshot().active, 8);
  }
  // A call that can be admitted at once is not refused by a full queue.
  auto bash = must_acquire(budget, "late", "Bash");

  held.clear();
  for (auto& c : waiting) c->let_go();
  waiting.clear();  // joins: every waiter was served
  { ToolPermit drop = std::move(bash); }
  EXPECT_EQ(budget.snapshot(), kIdle);
}

TEST(ToolBudget, TimedOutWaitIsRefusedAndHoldsNothing) {
  ToolBudget budget(150ms);
  std::vector<ToolPermit> held;
  held.push_back(must_acquire(budget, "s1", "Edit"));
  held.push_back(must_acquire(budget, "s2", "Bash"));

  // Blocked only by its own session's mutation slot: total, class and session are free.
  auto blocked = std::make_unique<Call>(budget, "s1", "Write");
  ASSERT_TRUE(eventually([&] { return budget.snapshot().queued == 1; }));
  EXPECT_EQ(budget.snapshot().active, 2);
  EXPECT_EQ(budget.snapshot().mutations, 1);

  const auto start = std::chrono::steady_clock::now();
  auto late = budget.acquire("s1", "Edit");  // on this thread
  EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().kind, ToolBudgetRefusal::Kind::TimedOut);
  EXPECT_EQ(late.error().message(), "host tool capacity did not become available in time");

  ASSERT_TRUE(eventually([&] { return blocked->state() == Call::State::Refused; }));
  EXPECT_EQ(blocked->refusal()->kind, ToolBudgetRefusal::Kind::TimedOut);
  auto s = budget.snapshot();
  EXPECT_EQ(s.queued, 0);
  EXPECT_EQ(s.active, 2);
  EXPECT_EQ(s.mutations, 1);

  held.clear();
  EXPECT_EQ(budget.snapshot(), kIdle);
  // Nothing of the refused calls lingers: s1 can change a file again.
  auto edit = must_acquire(budget, "s1", "Edit");
}

TEST(ToolBudget, WaitersHoldNothingAndDoNotBlockLaterOnes) {
  ToolBudget budget{kWait};
  std::optional<ToolPermit> edit1 = must_acquire(budget, "s1", "Edit");
  std::optional<ToolPermit> write2 = must_acquire(budget, "s2", "Write");

  // a needs s1's mutation slot and a class slot; b needs only a class slot.
  auto a = start_waiting(budget, "s1", "Edit");
  auto b = start_waiting(budget, "s3", "Write");
  auto s = budget.snapshot();
  EXPECT_EQ(s.active, 2);  // waiters have taken no total permit
  EXPECT_EQ(s.mutations, 2);

  // A class slot frees up: a still lacks its session slot, so b, behind it, goes first.
  write2.reset();
  ASSERT_TRUE(eventually([&] { return b->granted(); }));
  EXPECT_TRUE(a->waiting());
  s = budget.snapshot();
  EXPECT_EQ(s.active, 2);
  EXPECT_EQ(s.queued, 1);
  EXPECT_EQ(s.mutations, 2);

  // While a waits, it holds none of s1's session slots: s1 can still run three more calls.
  std::vector<ToolPermit> more;
  for (int i = 0; i < 3; ++i) more.push_back(must_acquire(budget, "s1", "Read"));
  EXPECT_EQ(budget.snapshot().active, 5);
  more.clear();

  edit1.reset();
  ASSERT_TRUE(eventually([&] { return a->granted(); }));
  a.reset();
  b.reset();
  EXPECT_EQ(budget.snapshot(), kIdle);
}

TEST(ToolBudget, WaitersAreServedInArrivalOrder) {
  ToolBudget budget{kWait};
  std::vector<ToolPermit> held;
  for (int i = 0; i < 8; ++i) held.push_back(must_acquire(budget, "h" + std::to_string(i), "Read"));
  std::vector<std::unique_ptr<Call>> waiting;
  for (int i = 0; i < 3; ++i) waiting.push_back(start_waiting(budget, "w" + std::to_string(i), "Grep"));

  for (int i = 0; i < 3; ++i) {
    held.pop_back();
    ASSERT_TRUE(eventually([&] { return waiting[i]->granted(); })) << i;
    for (int j = i + 1; j < 3; ++j) EXPECT_TRUE(waiting[j]->waiting()) << i << " " << j;
  }
}

TEST(ToolBudgetPermit, MovesCarryThePermitsAndReleaseOnce) {
  ToolBudget budget{kWait};
  {
    auto first = must_acquire(budget, "s1", "Edit");
    ToolPermit moved(std::move(first));
    EXPECT_FALSE(first);  // NOLINT(bugprone-use-after-move): moved-from is empty by contract
    EXPECT_TRUE(moved);
    EXPECT_EQ(moved.tool_class(), ToolClass::Mutations);
    EXPECT_EQ(budget.snapshot().active, 1);

    // Assigning over a live permit gives the old one back.
    auto bash = must_acquire(budget, "s2", "Bash");
    EXPECT_EQ(budget.snapshot().active, 2);
    moved = std::move(bash);
    auto s = budget.snapshot();
    EXPECT_EQ(s.active, 1);
    EXPECT_EQ(s.mutations, 0);
    EXPECT_EQ(s.shell, 1);

    // s1's mutation slot came back with it.
    auto again = must_acquire(budget, "s1", "Write");
    EXPECT_EQ(budget.snapshot().active, 2);
  }
  EXPECT_EQ(budget.snapshot(), kIdle);

  // Permits kept in containers and results are given back when those go.
  {
    std::vector<std::expected<ToolPermit, ToolBudgetRefusal>> results;
    for (int i = 0; i < 5; ++i) results.push_back(budget.acquire("s" + std::to_string(i), "Read"));
    EXPECT_EQ(budget.snapshot().reads, 5);
  }
  EXPECT_EQ(budget.snapshot(), kIdle);
}

// Many threads hammering the budget: no class is ever over its cap and all comes back.
TEST(ToolBudget, ConcurrentCallsNeverExceedTheCaps) {
  ToolBudget budget{kWait};
  constexpr int kThreads = 32;
  constexpr int kRounds = 150;
  const char* tools[] = {"Read", "Grep", "Edit", "Write", "Bash", "mcp__a__b", "Task"};
  struct Live {
    std::atomic<int> now{0};
    std::atomic<int> peak{0};
    void enter() {
      int v = ++now;
      int p = peak.load();
      while (v > p && !peak.compare_exchange_weak(p, v)) {
      }
    }
    void leave() { --now; }
  };
  Live total, reads, mutations, shell, plugins;
  Live session_all[4], session_mut[4];
  std::atomic<int> refused{0};

  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        const int sid = t % 4;
        const std::string session = "s" + std::to_string(sid);
        for (int r = 0; r < kRounds; ++r) {
          std::string_view tool = tools[(t + r) % std::size(tools)];
          auto permit = budget.acquire(session, tool);
          if (!permit) {
            ++refused;
            continue;
          }
          const ToolClass cls = ToolBudget::class_of(tool);
          Live& c = cls == ToolClass::Reads       ? reads
                    : cls == ToolClass::Mutations ? mutations
                    : cls == ToolClass::Shell     ? shell
                                                  : plugins;
          total.enter();
          c.enter();
          session_all[sid].enter();
          if (cls == ToolClass::Mutations) session_mut[sid].enter();
          std::this_thread::yield();
          if (cls == ToolClass::Mutations) session_mut[sid].leave();
          session_all[sid].leave();
          c.leave();
          total.leave();
        }
      });
    }
  }
  EXPECT_EQ(refused.load(), 0);
  EXPECT_LE(total.peak.load(), 16);
  EXPECT_LE(reads.peak.load(), 8);
  EXPECT_LE(mutations.peak.load(), 2);
  EXPECT_LE(shell.peak.load(), 4);
  EXPECT_LE(plugins.peak.load(), 4);
  for (auto& a : session_all) EXPECT_LE(a.peak.load(), 4);
  for (auto& m : session_mut) EXPECT_LE(m.peak.load(), 1);
  EXPECT_EQ(budget.snapshot(), kIdle);
}

}  // namespace
}  // namespace kivo

namespace kivo {
namespace {

TEST(ToolBudget, AStoppedWaitEndsAtOnceAndLeavesTheQueue) {
  ToolBudget budget{std::chrono::milliseconds(30'000)};
  std::vector<ToolPermit> held;
  for (int i = 0; i < 4; ++i) held.push_back(must_acquire(budget, "s1", "Bash"));
  std::stop_source stop;
  std::optional<std::expected<ToolPermit, ToolBudgetRefusal>> outcome;
  std::thread waiter([&] { outcome.emplace(budget.acquire("s1", "Bash", stop.get_token())); });
  ASSERT_TRUE(eventually([&] { return budget.snapshot().queued == 1; }));
  const auto start = std::chrono::steady_clock::now();
  stop.request_stop();
  waiter.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ASSERT_TRUE(outcome && !*outcome);
  EXPECT_EQ(outcome->error().kind, ToolBudgetRefusal::Kind::Stopped);
  EXPECT_EQ(budget.snapshot().queued, 0);
  EXPECT_EQ(budget.snapshot().shell, 4);
  // Free capacity is granted even to a call whose stop was requested: the caller decides.
  held.pop_back();
  EXPECT_TRUE(budget.acquire("s1", "Bash", stop.get_token()));
}

}  // namespace
}  // namespace kivo
