#pragma once
// Frees what a caller no longer needs on a thread of its own, so that tearing down a large
// structure (a sync run's lists of thousands of entities) does not delay an answer. What is
// handed over is freed in order; whatever is left when the process ends is freed then.
#include <memory>
#include <tuple>
#include <utility>

namespace kivo::release {

void later(std::shared_ptr<void> held);

// Moves the values into one block that the release thread frees.
template <class... T>
void later(T&&... values) {
  later(std::static_pointer_cast<void>(std::make_shared<std::tuple<std::decay_t<T>...>>(std::forward<T>(values)...)));
}

}  // namespace kivo::release
