#pragma once
// How many tool calls may run at once: in the whole host, per class of tool, per session,
// and one file change at a time per session.
//
// The tool-call pipeline takes a ToolPermit before a tool runs and drops it when the call is
// done. A call that cannot be admitted at once waits in a bounded queue; a full queue or a
// wait that runs out refuses the call with HOST_OVERLOADED.
//
// A grant is all-or-nothing: a waiting call holds no permit until every permit it needs is
// free, so a waiter never sits on a slot it cannot use while blocking someone who could.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <expected>
#include <functional>
#include <list>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>

#include <nlohmann/json.hpp>

namespace kivo {

enum class ToolClass { Reads, Mutations, Shell, Plugins };

// "reads", "mutations", "shell", "plugins": the names app.health uses.
std::string_view tool_class_name(ToolClass c) noexcept;

struct ToolBudgetRefusal {
  // Stopped: the wait was called off (the call aborted, the host shutting down).
  enum class Kind { QueueFull, TimedOut, Stopped };

  Kind kind = Kind::TimedOut;
  // For QueueFull: the queue length the refused call would have made (always > the cap).
  std::size_t queued = 0;

  static ToolBudgetRefusal queue_full(std::size_t n) { return {Kind::QueueFull, n}; }
  static ToolBudgetRefusal timed_out() { return {Kind::TimedOut, 0}; }
  static ToolBudgetRefusal stopped() { return {Kind::Stopped, 0}; }

  static constexpr std::string_view kCode = "HOST_OVERLOADED";
  std::string_view code() const noexcept { return kCode; }
  std::string message() const;
};

struct ToolBudgetSnapshot {
  int active = 0;  // tool calls running now, over every class
  int queued = 0;  // calls waiting for their permits
  int total = 0;   // the host-wide cap
  int shell = 0;
  int reads = 0;
  int mutations = 0;
  int plugins = 0;

  nlohmann::json to_json() const;
  bool operator==(const ToolBudgetSnapshot&) const = default;
};

class ToolBudget;

namespace tool_budget_detail {
struct Counter {
  int capacity;
  int used = 0;
  explicit Counter(int cap) : capacity(cap) {}
};
// total, class, session and (Edit/Write only) session-mutation; unused slots are null.
struct Claim {
  Counter* counters[4] = {};
};
}  // namespace tool_budget_detail

// The permits of one admitted tool call. Move-only; gives everything back when destroyed.
// The budget must outlive its permits (in the host it lives for the whole process).
class ToolPermit {
 public:
  ToolPermit(ToolPermit&& other) noexcept;
  ToolPermit& operator=(ToolPermit&& other) noexcept;
  ToolPermit(const ToolPermit&) = delete;
  ToolPermit& operator=(const ToolPermit&) = delete;
  ~ToolPermit();

  // False only for a permit that was moved from.
  explicit operator bool() const noexcept { return budget_ != nullptr; }
  ToolClass tool_class() const noexcept { return class_; }

 private:
  friend class ToolBudget;
  using Claim = tool_budget_detail::Claim;
  ToolPermit(ToolBudget* budget, ToolClass c, Claim claim) noexcept
      : budget_(budget), class_(c), claim_(claim) {}
  void release() noexcept;

  ToolBudget* budget_ = nullptr;
  ToolClass class_ = ToolClass::Plugins;
  Claim claim_;
};

class ToolBudget {
 public:
  static constexpr int kTotalLimit = 16;
  static constexpr int kReadsLimit = 8;
  static constexpr int kMutationsLimit = 2;
  static constexpr int kShellLimit = 4;
  static constexpr int kPluginsLimit = 4;
  static constexpr int kSessionLimit = 4;
  static constexpr int kSessionMutationLimit = 1;
  static constexpr std::size_t kQueueCapacity = 64;
  static constexpr std::chrono::milliseconds kDefaultWaitTimeout{30'000};

  explicit ToolBudget(std::chrono::milliseconds wait_timeout = kDefaultWaitTimeout);
  ToolBudget(const ToolBudget&) = delete;
  ToolBudget& operator=(const ToolBudget&) = delete;

  // Admits the call at once if every permit it needs is free, otherwise waits (bounded, and
  // called off at once when `stop` is requested) for all of them together. A refused call
  // holds nothing and is no longer counted as queued.
  std::expected<ToolPermit, ToolBudgetRefusal> acquire(std::string_view session_id, std::string_view tool_name,
                                                       std::stop_token stop = {});

  ToolBudgetSnapshot snapshot() const;

  static ToolClass class_of(std::string_view tool_name) noexcept;

 private:
  friend class ToolPermit;

  using Counter = tool_budget_detail::Counter;
  using Claim = tool_budget_detail::Claim;

  struct Waiter {
    Claim claim;
    std::condition_variable_any cv;
    bool granted = false;
    std::list<Waiter*>::iterator pos;
  };

  // Transparent hashing so lookups by string_view do not allocate.
  struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept {
      return std::hash<std::string_view>{}(s);
    }
  };
  // Node-based: a Counter's address stays valid for the life of the budget.
  using SessionCounters = std::unordered_map<std::string, Counter, StringHash, std::equal_to<>>;

  static bool is_free(const Claim& claim) noexcept;
  static void take(const Claim& claim) noexcept;
  Counter& session_counter(SessionCounters& map, std::string_view session_id, int capacity);
  Counter& class_counter(ToolClass c) noexcept;
  void release(const Claim& claim) noexcept;

  const std::chrono::milliseconds wait_timeout_;

  mutable std::mutex mu_;
  Counter total_{kTotalLimit};
  Counter reads_{kReadsLimit};
  Counter mutations_{kMutationsLimit};
  Counter shell_{kShellLimit};
  Counter plugins_{kPluginsLimit};
  SessionCounters sessions_;
  SessionCounters session_mutations_;
  // Waiting calls in arrival order; each is granted by whoever frees its last missing permit.
  std::list<Waiter*> waiters_;
};

}  // namespace kivo
