/*
 * Compares how freely a session may act with what the sender was allowed, so that a stricter
 * sender cannot get work done through a more permissive session.
 */
#include "session_collaboration/targets.hpp"

#include "db/settings.hpp"
#include "sessions/records.hpp"
#include "support/error.hpp"

namespace kivo::session_collaboration {
namespace {

// A higher rank means fewer restrictions; "ask" and any unlisted mode rank 0.
int rank(std::string_view mode) {
  if (mode == "auto") return 2;
  if (mode == "accept-edits") return 1;
  return 0;
}

}  // namespace

std::string effective_mode(db::Connection& conn, std::string_view session_id) {
  auto mode = sessions::session_permission_mode(conn, session_id);
  if (!mode) throw Error("NOT_FOUND: session " + std::string(session_id));
  if (*mode != "inherit") return *mode;
  auto settings = db::get_setting(conn, db::kAppSettingsKey);
  // Missing settings or a null default mean "auto", while a default that is present but not one of
  // the two names below means "ask".
  if (!settings || !settings->is_object()) return "auto";
  auto it = settings->find("defaultPermissionMode");
  if (it == settings->end() || it->is_null()) return "auto";
  if (it->is_string() && (*it == "accept-edits" || *it == "auto")) return it->get<std::string>();
  return "ask";
}

void check_target(db::Connection& conn, std::string_view target_session_id, std::string_view ceiling) {
  // A target in "auto" (2) is refused under an "accept-edits" ceiling (1); equal ranks pass.
  if (rank(effective_mode(conn, target_session_id)) > rank(ceiling))
    throw Error("PERMISSION_DENIED: target permission mode exceeds the sending session's authorization");
  if (sessions::session_mode(conn, target_session_id).value_or("") != "agent")
    throw Error("PERMISSION_DENIED: session communication requires Agent mode");
}

}  // namespace kivo::session_collaboration
