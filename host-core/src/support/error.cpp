/*
 * Builds and prints the message chain of an Error and makes one from an errno value. Each added
 * context puts the old message at the front of the causes, so they stay ordered from nearest to
 * deepest, as both printed forms expect.
 */
#include "support/error.hpp"

#include <cstring>

namespace kivo {

std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

Error Error::context(std::string phrase) const& {
  std::vector<std::string> causes;
  causes.reserve(causes_.size() + 1);
  causes.push_back(message_);
  causes.insert(causes.end(), causes_.begin(), causes_.end());
  return Error(std::move(phrase), std::move(causes));
}

Error Error::context(std::string phrase) && {
  // Reuses this error's storage, so it must not be read afterwards.
  causes_.insert(causes_.begin(), std::move(message_));
  return Error(std::move(phrase), std::move(causes_));
}

std::string Error::chain_text() const {
  std::string out = message_;
  for (const auto& c : causes_) {
    out += ": ";
    out += c;
  }
  return out;
}

std::string Error::report() const {
  std::string out = message_;
  if (causes_.empty()) return out;
  out += "\n\nCaused by:";
  // A single cause stands without a number; two or more are numbered from 0.
  if (causes_.size() == 1) {
    out += "\n    ";
    out += causes_.front();
    return out;
  }
  for (size_t i = 0; i < causes_.size(); ++i) {
    out += fmt::format("\n    {}: {}", i, causes_[i]);
  }
  return out;
}

Error os_error(int err, std::string_view what) {
  // strerror_r (GNU form) may return a static string instead of filling the buffer.
  char buf[256];
  const char* text = strerror_r(err, buf, sizeof buf);
  std::string msg = fmt::format("{} (os error {})", text, err);
  if (what.empty()) return Error(std::move(msg));
  // With a phrase, the system's text becomes the cause, so message() alone no longer shows it.
  return Error(std::string(what), {std::move(msg)});
}

}  // namespace kivo
