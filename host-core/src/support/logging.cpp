/*
 * Turns directive text into a level filter, tells whether an event passes it, and writes events as
 * single lines to standard error through spdlog. init builds the logger and loads the filter from
 * the environment; set_filter replaces the filter under an exclusive lock while enabled reads it
 * under a shared one. write does not look at the filter, so a caller asks enabled first, as the
 * inline helpers of the header do.
 */
#include "support/logging.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <vector>

#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/spdlog.h>

namespace kivo::log {
namespace {

struct Directive {
  std::string target;  // empty: the default level
  Level level;
};

struct Filter {
  Level fallback = Level::info;
  std::vector<Directive> directives;  // longest target first
};

// Guards g_filter; g_logger is set once under g_init_once instead.
std::shared_mutex g_filter_mu;
Filter g_filter;
std::once_flag g_init_once;
std::shared_ptr<spdlog::logger> g_logger;

std::optional<Level> parse_level(std::string_view text) {
  std::string t(text);
  std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return std::tolower(c); });
  if (t == "trace") return Level::trace;
  if (t == "debug") return Level::debug;
  if (t == "info") return Level::info;
  if (t == "warn" || t == "warning") return Level::warn;
  if (t == "error" || t == "err") return Level::error;
  if (t == "off") return Level::off;
  return std::nullopt;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// One part that does not parse refuses the whole text, while empty parts are skipped. "warn,
// a::b=debug" gives the fallback warn and one directive for "a::b"; of several bare levels the
// last one stays.
std::optional<Filter> parse_filter(std::string_view text) {
  Filter f;
  bool any = false;
  while (!text.empty()) {
    size_t comma = text.find(',');
    std::string_view part = trim(text.substr(0, comma));
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    if (part.empty()) continue;
    size_t eq = part.find('=');
    if (eq == std::string_view::npos) {
      auto lvl = parse_level(part);
      if (!lvl) return std::nullopt;
      f.fallback = *lvl;
    } else {
      std::string_view target = trim(part.substr(0, eq));
      auto lvl = parse_level(trim(part.substr(eq + 1)));
      if (target.empty() || !lvl) return std::nullopt;
      f.directives.push_back({std::string(target), *lvl});
    }
    any = true;
  }
  if (!any) return std::nullopt;
  // enabled stops at the first match, so the longest target must come first. The stable sort keeps
  // equal lengths in text order: of two directives for one target the first wins.
  std::stable_sort(f.directives.begin(), f.directives.end(),
                   [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  return f;
}

bool target_matches(std::string_view target, std::string_view prefix) {
  // The prefix must end at a path boundary: "a::rpc" covers "a::rpc::io" but not "a::rpcs".
  if (target.size() < prefix.size() || target.compare(0, prefix.size(), prefix) != 0) return false;
  return target.size() == prefix.size() || target.substr(prefix.size()).starts_with("::");
}

spdlog::level::level_enum to_spd(Level l) {
  switch (l) {
    case Level::trace: return spdlog::level::trace;
    case Level::debug: return spdlog::level::debug;
    case Level::info: return spdlog::level::info;
    case Level::warn: return spdlog::level::warn;
    case Level::error: return spdlog::level::err;
    case Level::off: return spdlog::level::off;
  }
  return spdlog::level::info;
}

bool needs_quotes(std::string_view v) {
  if (v.empty()) return true;
  for (unsigned char c : v) {
    // The test c <= ' ' takes in the control characters with the space, so a value cannot break
    // the line or run into the next field.
    if (c <= ' ' || c == '"' || c == '=' || c == '\\') return true;
  }
  return false;
}

void append_value(std::string& out, std::string_view v) {
  if (!needs_quotes(v)) {
    out += v;
    return;
  }
  out += '"';
  // Read as unsigned so that UTF-8 bytes from 0x80 up do not turn negative and fall under the c <
  // 0x20 escape.
  for (unsigned char c : v) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += fmt::format("\\u{:04x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

void ensure_logger() {
  // write calls this too, so logging works before init and from several threads at once.
  std::call_once(g_init_once, [] {
    const char* no_color = std::getenv("NO_COLOR");
    bool color = !(no_color && *no_color);
    auto sink = std::make_shared<spdlog::sinks::ansicolor_stderr_sink_mt>(
        color ? spdlog::color_mode::automatic : spdlog::color_mode::never);
    g_logger = std::make_shared<spdlog::logger>("kivo", std::move(sink));
    g_logger->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%5l%$ %v", spdlog::pattern_time_type::utc);
    // spdlog lets every level through; the choice is left to g_filter.
    g_logger->set_level(spdlog::level::trace);
    g_logger->flush_on(spdlog::level::trace);
  });
}

}  // namespace

void set_filter(std::string_view directives) {
  // Parsed before the lock is taken. Text that does not parse gives the default Filter, info for
  // every target.
  Filter f = parse_filter(directives).value_or(Filter{});
  std::unique_lock lock(g_filter_mu);
  g_filter = std::move(f);
}

void init() {
  ensure_logger();
  const char* env = std::getenv("SPDLOG_LEVEL");
  set_filter(env ? env : "");
}

bool enabled(Level level, std::string_view target) {
  // off is the highest level, so without this test an event of that level would pass the
  // comparisons below.
  if (level == Level::off) return false;
  std::shared_lock lock(g_filter_mu);
  for (const auto& d : g_filter.directives) {
    // The first matching directive decides alone, even where the fallback would say otherwise.
    if (target_matches(target, d.target)) return level >= d.level && d.level != Level::off;
  }
  return level >= g_filter.fallback && g_filter.fallback != Level::off;
}

void write(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields) {
  ensure_logger();
  std::string line;
  line.reserve(target.size() + message.size() + 64);
  line += target;
  line += ": ";
  line += message;
  for (const auto& f : fields) {
    line += ' ';
    line += f.name;
    line += '=';
    append_value(line, f.value);
  }
  // The line goes in as an argument, not as the format, so braces in a message are printed as they
  // are.
  g_logger->log(to_spd(level), "{}", line);
}

}  // namespace kivo::log
