#pragma once
// Reply branches of a user message, kept as numbered revisions of its group.
//
// A group is named by a session and a root user id; a message represents the group when its
// id is the root, or when it is a user message whose "revisionRootId" is the root. The rows
// of `message_revisions` number and flag the revisions; their payloads are lines appended to
// the session's revisions file, the newest line of an index being its payload. A "revision"
// line copies the branch; a "revision_live" line says the branch is the live transcript from
// the group's user message on. The revisions file is written before the table, so a failed
// insert leaves only a line that the next save of that index outdates.
//
// Callers hold the state lock. Failures are kivo::Error with the system's texts.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/database.hpp"
#include "sessions/messages.hpp"
#include "support/json.hpp"

namespace kivo::sessions {

struct MessageRevisionSummary {
  std::string created_at;  // RFC 3339 of the first storing
  int64_t revision_index = 0;
  int64_t message_count = 0;
  bool is_active = false;

  // {"createdAt", "isActive", "messageCount", "revisionIndex"}.
  Json to_json() const;
};

// The group's revisions in ascending index order.
std::vector<MessageRevisionSummary> list_message_revisions(db::Database& db, std::string_view session_id,
                                                           std::string_view root_user_id);

// Stores the messages as the group's next index (highest stored plus one). With make-active
// the new row becomes the group's only active one. Refuses a blank root with "rootUserId
// required" and an empty list with "messages required".
MessageRevisionSummary save_message_revision(db::Database& db, std::string_view session_id,
                                             std::string_view root_user_id, const std::vector<UiMessage>& messages,
                                             bool make_active);

// Replaces the branch and message count of an existing revision; its index, creation time
// and active flag stay. "messages required", "revision not found".
MessageRevisionSummary refresh_message_revision(db::Database& db, std::string_view session_id,
                                                std::string_view root_user_id, int64_t revision_index,
                                                const std::vector<UiMessage>& messages);

// The session's groups that no message of the list represents, preserved roots left out.
std::vector<std::string> dropped_revision_roots(db::Database& db, std::string_view session_id,
                                                const std::vector<UiMessage>& messages,
                                                const std::vector<std::string>& preserved_roots);

// Stores the group's live branch (the list from the group's user message on) under the
// revision that message names, the group's active one, or a new active one. Returns the
// position of that message, or nothing (and stores nothing) when the list lacks it.
std::optional<size_t> archive_live_branch(db::Database& db, std::string_view session_id,
                                          std::string_view root_user_id, const std::vector<UiMessage>& live);

// Stores `branch` under the revision `root` names (when the group has it), else the group's
// active one, else as a new revision with the given active flag.
void store_branch_revision(db::Database& db, std::string_view session_id, std::string_view root_user_id,
                           const UiMessage& root, const std::vector<UiMessage>& branch, bool is_active);

// Archives from the old list the live branch of every group that the new list drops; the
// first failure stops, and what was archived before it stays.
void archive_dropped_live_branches(db::Database& db, std::string_view session_id,
                                   const std::vector<UiMessage>& old_messages,
                                   const std::vector<UiMessage>& new_messages,
                                   const std::vector<std::string>& preserved_roots);

// Records a revision as the live branch with a marker line, creating its row (active, the
// group's others inactive) when it has none, else setting its message count.
MessageRevisionSummary save_live_branch_revision(db::Database& db, std::string_view session_id,
                                                 std::string_view root_user_id, int64_t revision_index,
                                                 int64_t message_count);

struct ActiveRevisionSave {
  UiMessage root;  // the group's user message as rewritten into the transcript
  std::string root_user_id;
  int64_t revision_count = 0;
  int64_t active_revision = 0;
  bool archived = false;  // recorded under a new index rather than the one the message named

  // {"activeRevision", "archived", "revisionCount", "root", "rootUserId"}.
  Json to_json() const;
};

// Records the live branch of the latest group (the last user message with a
// "revisionCount") and writes the group's counters onto that message in the transcript.
// Nothing when there is no session or no such message.
std::optional<ActiveRevisionSave> save_active_branch_revision(db::Database& db, std::string_view session_id);

// Makes revision `revision_index` of the group the live branch: archives the branch live now,
// keeps the messages before the group's user message (or `prefix` when the transcript lacks
// it), appends the revision's branch, rewrites transcript and index and moves the active flag.
// The new list passes the same id and provenance checks as every other rewrite. Returns it.
std::vector<UiMessage> activate_message_revision(db::Database& db, std::string_view session_id,
                                                 std::string_view root_user_id, int64_t revision_index,
                                                 const std::vector<UiMessage>& prefix);

}  // namespace kivo::sessions
