#pragma once
// Error values of the connector. An error is a text that carries its causes inline
// ("weixin: getUpdates: context deadline exceeded") and a kind, which survives wrapping so a
// caller can still ask whether a deep cause was a cancellation or a timeout.
#include <expected>
#include <string>
#include <utility>

namespace kivo::phone {

enum class ErrKind {
  Other,
  Canceled,          // the context was cancelled
  DeadlineExceeded,  // the context's deadline passed
  Timeout,           // a network operation reported a timeout of its own
};

struct Err {
  std::string text;
  ErrKind kind = ErrKind::Other;

  Err() = default;
  explicit Err(std::string t, ErrKind k = ErrKind::Other) : text(std::move(t)), kind(k) {}

  // A new error with `text` (which already holds this error's text where the format asks for
  // it) that keeps this error's kind.
  Err rewrap(std::string new_text) const { return Err(std::move(new_text), kind); }
  // "prefix: <this text>", keeping the kind.
  Err wrap(std::string_view prefix) const {
    return Err(std::string(prefix) + ": " + text, kind);
  }

  bool is_context_end() const { return kind == ErrKind::Canceled || kind == ErrKind::DeadlineExceeded; }
  bool is_timeout() const { return kind == ErrKind::DeadlineExceeded || kind == ErrKind::Timeout; }
};

template <typename T>
using Result = std::expected<T, Err>;
using Status = std::expected<void, Err>;

inline std::unexpected<Err> fail(std::string text) { return std::unexpected(Err(std::move(text))); }
inline std::unexpected<Err> fail(Err e) { return std::unexpected(std::move(e)); }

}  // namespace kivo::phone
