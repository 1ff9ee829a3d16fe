/*
 * Fills in a whole message from an id alone, so a test spells out just the fields it checks;
 * messages built with the default time tie on created_at.
 */
#pragma once
// Interface messages for engine tests.
#include <string>

#include "sessions/messages.hpp"

namespace kivo::testing {

inline sessions::UiMessage ui_message(const std::string& id, const std::string& role = "user",
                                      const std::string& content = "c",
                                      const std::string& created_at = "2026-01-01T00:00:00.000Z") {
  sessions::UiMessage m;
  m.id = id;
  m.role = role;
  m.content = content;
  m.created_at = created_at;
  return m;
}

}  // namespace kivo::testing
