#pragma once
// Importing sessions for a plugin, one at a time or in batches of up to 100.
//
// An imported session is an ordinary session (row, transcript, index rows) tied to its plugin
// by one `session_import_origins` row keyed by (plugin, source, external id). The key makes an
// import idempotent: an origin that already exists is answered with its session and nothing is
// written. The plugin id is taken as given: the caller is trusted to name itself.
//
// Writing order: the transcript goes to its ".tmp" sibling first, then the rows are committed,
// then the sibling is renamed into place. A stop before the commit leaves only the sibling,
// which start-up removes (settle_staged_imports); a stop after it leaves committed rows with a
// complete sibling, which start-up renames into place. No import ever leaves a transcript that
// orphan recovery would adopt as a session of its own.
//
// Callers hold the state lock. Failures are kivo::Error with the texts of payload.hpp, "CONFLICT: …"
// and database or file errors as they come.
#include <optional>
#include <string>
#include <string_view>

#include "db/database.hpp"
#include "support/error.hpp"
#include "support/json.hpp"

namespace kivo::plugin_sessions {

// plugin.session.import: the envelope and one session at the top level of `params`.
// {"imported", "sessionId", "skipped"}.
Json import(db::Database& db, std::string_view plugin_id, const Json& params);

// plugin.session.importBatch: "sessions" (at most 100) and "mode" ("skip", the default, imports
// each item on its own; "fail" imports all or nothing). {"failed", "imported", "results", "skipped"}.
Json import_batch(db::Database& db, std::string_view plugin_id, const Json& params);

// One session in its own transaction; used by import and the skip mode of import_batch.
Json import_one(db::Database& db, std::string_view plugin_id, std::string_view source,
                const std::optional<std::string>& source_label, const Json& session);

// The session imported under the origin key, if any.
std::optional<std::string> find_origin(db::Connection& conn, std::string_view plugin_id, std::string_view source,
                                       std::string_view external_id);

// A failed batch item: "errorCode" and "errorMessage" split at the first ": " of the error's
// text (else "INTERNAL" and the whole text), "sessionId" null, "status" "failed".
Json failure_result(std::string_view external_id, const Error& error);

// Start-up: finishes or removes what an import cut off left in the sessions folder. A staged
// transcript whose session row is committed with an import origin, and that has no transcript
// yet, is renamed into place; one whose session has no row is removed. Returns how many were
// published. Failures of single files are logged and skipped.
size_t settle_staged_imports(db::Database& db);

}  // namespace kivo::plugin_sessions
