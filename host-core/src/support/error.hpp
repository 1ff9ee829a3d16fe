#pragma once
// The one domain error type of the host.
//
// A domain failure carries the system's own text ("NOT_FOUND: session not found",
// "AGENT_BUSY"). A lower layer that adds context wraps the error: the phrase becomes the
// outermost message and the old message moves into the cause chain. The RPC layer maps only
// the outermost message; the causes are shown where the host prints a fatal error.
#include <exception>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace kivo {

class Error : public std::exception {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string message, std::vector<std::string> causes)
      : message_(std::move(message)), causes_(std::move(causes)) {}

  template <typename... Args>
  static Error format(fmt::format_string<Args...> f, Args&&... args) {
    return Error(fmt::format(f, std::forward<Args>(args)...));
  }

  // The outermost message: what mappers read and what an RPC error carries.
  const std::string& message() const noexcept { return message_; }
  // Causes from the nearest to the deepest.
  const std::vector<std::string>& causes() const noexcept { return causes_; }
  const char* what() const noexcept override { return message_.c_str(); }

  // A new error whose outermost message is `phrase`, with this error below it.
  Error context(std::string phrase) const&;
  Error context(std::string phrase) &&;

  // "outer: cause: deeper", the plain one-line form.
  std::string chain_text() const;
  // The form a fatal error is printed in: message, then "Caused by:" and the causes.
  std::string report() const;

 private:
  std::string message_;
  std::vector<std::string> causes_;
};

// Runs `fn`; an Error escaping it gets `phrase` as its new outermost message.
template <typename Fn>
auto with_context(std::string_view phrase, Fn&& fn) -> decltype(fn()) {
  try {
    return fn();
  } catch (Error& e) {
    throw std::move(e).context(std::string(phrase));
  }
}

// The text as a quoted literal, so an odd value shows up unambiguously in a message: quotes,
// backslashes and control characters escaped with a backslash ("\n", "\u{1b}").
std::string quoted(std::string_view text);

// An Error from errno, with the operating system's text (as strerror gives it).
Error os_error(int err, std::string_view what = {});

}  // namespace kivo
