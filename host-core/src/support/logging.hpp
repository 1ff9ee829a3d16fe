#pragma once
// Structured logging to standard error.
//
// Every event names its target (the module path, "kivo_desktop_host_core::rpc"), a message
// and snake_case fields. The filter comes from SPDLOG_LEVEL: "level" or "target=level"
// directives separated by commas; a value that does not parse means "info".
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace kivo::log {

enum class Level { trace = 0, debug, info, warn, error, off };

struct Field {
  std::string_view name;
  std::string value;
  Field(std::string_view n, std::string v) : name(n), value(std::move(v)) {}
  Field(std::string_view n, std::string_view v) : name(n), value(v) {}
  Field(std::string_view n, const char* v) : name(n), value(v) {}
  template <typename T>
    requires std::is_arithmetic_v<T>
  Field(std::string_view n, T v) : name(n), value(std::to_string(v)) {}
};

// Installs the process-wide logger (idempotent). Reads SPDLOG_LEVEL and NO_COLOR.
void init();
// Installs a filter from directive text; used by init and by tests.
void set_filter(std::string_view directives);
bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields = {});

inline void debug(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
  if (enabled(Level::debug, target)) write(Level::debug, target, message, fields);
}
inline void info(std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields = {}) {
  if (enabled(Level::info, target)) write(Level::info, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields = {}) {
  if (enabled(Level::warn, target)) write(Level::warn, target, message, fields);
}
inline void error(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
  if (enabled(Level::error, target)) write(Level::error, target, message, fields);
}

}  // namespace kivo::log
