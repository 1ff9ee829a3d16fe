/*
 * Counts running tool calls against several caps at once and queues a call that does not fit.
 * acquire() gathers pointers to the counters the call needs into a Claim, then takes them together
 * or parks a Waiter from its own stack frame in the list; an admitted call gets a ToolPermit. When
 * the permit goes, release() lowers the same counters and passes the freed room straight to
 * waiters. One mutex guards the counters and the list, so a waiter never sees a half-made grant.
 */
#include "tool_budget.hpp"

#include <utility>

namespace kivo {

std::string_view tool_class_name(ToolClass c) noexcept {
  switch (c) {
    case ToolClass::Reads: return "reads";
    case ToolClass::Mutations: return "mutations";
    case ToolClass::Shell: return "shell";
    case ToolClass::Plugins: return "plugins";
  }
  return "plugins";
}

std::string ToolBudgetRefusal::message() const {
  if (kind == Kind::Stopped) return "tool call stopped while waiting for capacity";
  if (kind == Kind::QueueFull) {
    return "host tool capacity is exhausted; bounded queue is full (" + std::to_string(queued) +
           " queued)";
  }
  return "host tool capacity did not become available in time";
}

nlohmann::json ToolBudgetSnapshot::to_json() const {
  return nlohmann::json{{"active", active}, {"queued", queued},       {"total", total},
                        {"shell", shell},   {"reads", reads},         {"mutations", mutations},
                        {"plugins", plugins}};
}

// --- ToolPermit ---

ToolPermit::ToolPermit(ToolPermit&& other) noexcept
    : budget_(std::exchange(other.budget_, nullptr)), class_(other.class_), claim_(other.claim_) {}

ToolPermit& ToolPermit::operator=(ToolPermit&& other) noexcept {
  // The permits already held are given back before the others are taken over; without this check,
  // moving a permit onto itself would release it.
  if (this != &other) {
    release();
    budget_ = std::exchange(other.budget_, nullptr);
    class_ = other.class_;
    claim_ = other.claim_;
  }
  return *this;
}

ToolPermit::~ToolPermit() { release(); }

void ToolPermit::release() noexcept {
  // Clearing the pointer first makes a second release, or one on a moved-from permit, do nothing.
  if (budget_ != nullptr) std::exchange(budget_, nullptr)->release(claim_);
}

// --- ToolBudget ---

ToolBudget::ToolBudget(std::chrono::milliseconds wait_timeout) : wait_timeout_(wait_timeout) {}

ToolClass ToolBudget::class_of(std::string_view tool_name) noexcept {
  if (tool_name == "Read" || tool_name == "Glob" || tool_name == "Grep") return ToolClass::Reads;
  if (tool_name == "Edit" || tool_name == "Write") return ToolClass::Mutations;
  if (tool_name == "Bash") return ToolClass::Shell;
  return ToolClass::Plugins;
}

ToolBudget::Counter& ToolBudget::class_counter(ToolClass c) noexcept {
  switch (c) {
    case ToolClass::Reads: return reads_;
    case ToolClass::Mutations: return mutations_;
    case ToolClass::Shell: return shell_;
    case ToolClass::Plugins: return plugins_;
  }
  return plugins_;
}

ToolBudget::Counter& ToolBudget::session_counter(SessionCounters& map, std::string_view session_id,
                                                 int capacity) {
  if (auto it = map.find(session_id); it != map.end()) return it->second;
  return map.try_emplace(std::string(session_id), capacity).first->second;
}

bool ToolBudget::is_free(const Claim& claim) noexcept {
  for (const Counter* c : claim.counters) {
    if (c != nullptr && c->used >= c->capacity) return false;
  }
  return true;
}

void ToolBudget::take(const Claim& claim) noexcept {
  for (Counter* c : claim.counters) {
    if (c != nullptr) ++c->used;
  }
}

std::expected<ToolPermit, ToolBudgetRefusal> ToolBudget::acquire(std::string_view session_id,
                                                                 std::string_view tool_name, std::stop_token stop) {
  const ToolClass cls = class_of(tool_name);
  std::unique_lock lock(mu_);

  Claim claim;
  claim.counters[0] = &total_;
  claim.counters[1] = &class_counter(cls);
  claim.counters[2] = &session_counter(sessions_, session_id, kSessionLimit);
  if (cls == ToolClass::Mutations) {
    // A second Edit in the same session waits even with mutations_ at 1 of 2, because the
    // session's own cap is 1.
    claim.counters[3] = &session_counter(session_mutations_, session_id, kSessionMutationLimit);
  }

  // A newcomer may pass waiting calls, but takes nothing one of them could use now: release() has
  // already served every waiter whose counters were all free.
  if (is_free(claim)) {
    take(claim);
    return ToolPermit(this, cls, claim);
  }

  // Counts the refused call itself: with 64 waiting, n is 65, and that is the number the message
  // reports.
  const std::size_t n = waiters_.size() + 1;
  if (n > kQueueCapacity) return std::unexpected(ToolBudgetRefusal::queue_full(n));

  Waiter self;
  self.claim = claim;
  self.pos = waiters_.insert(waiters_.end(), &self);

  const auto deadline = std::chrono::steady_clock::now() + wait_timeout_;
  self.cv.wait_until(lock, stop, deadline, [&] { return self.granted; });
  // A grant that lands right at the deadline (or the stop) still counts: the permits are
  // already taken.
  if (self.granted) return ToolPermit(this, cls, claim);

  // Not granted means release() has not unlinked this waiter, so it is still in the list and must
  // leave before its stack frame ends.
  waiters_.erase(self.pos);
  if (stop.stop_requested()) return std::unexpected(ToolBudgetRefusal::stopped());
  return std::unexpected(ToolBudgetRefusal::timed_out());
}

void ToolBudget::release(const Claim& claim) noexcept {
  std::lock_guard lock(mu_);
  for (Counter* c : claim.counters) {
    if (c != nullptr) --c->used;
  }
  // Arrival order, but a waiter that still cannot be served does not hold up a later one.
  for (auto it = waiters_.begin(); it != waiters_.end();) {
    Waiter* w = *it;
    if (!is_free(w->claim)) {
      ++it;
      continue;
    }
    // Taken before the next waiter is tested, so one freed slot is not granted twice: if shell_
    // drops from 4 to 3, the first Bash waiter brings it back to 4 and the next one stays queued.
    take(w->claim);
    w->granted = true;
    it = waiters_.erase(it);
    // Under the lock: the waiter's stack frame (and its cv) may vanish once we let go.
    w->cv.notify_one();
  }
}

ToolBudgetSnapshot ToolBudget::snapshot() const {
  std::lock_guard lock(mu_);
  return ToolBudgetSnapshot{
      .active = total_.used,
      .queued = static_cast<int>(waiters_.size()),
      .total = total_.capacity,
      .shell = shell_.used,
      .reads = reads_.used,
      .mutations = mutations_.used,
      .plugins = plugins_.used,
  };
}

}  // namespace kivo
