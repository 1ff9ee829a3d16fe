#pragma once
// A seeded, randomized simulation of several config sync devices, each a real host process on
// its own data folder and home, all on one in-memory WebDAV server. A seed draws a sequence of
// user actions (edits of skills, sub-agents, MCP servers, settings, and the memory and
// instructions of a project and a project group; syncs, some of them racing
// on the server; approvals and rejections on random devices, sometimes two devices deciding one
// conflict at once); then every device syncs until idle, approving what waits by a rule the
// seed fixes, and the invariants are checked. A failing sequence is shrunk to the fewest steps
// that still fail the same invariant, and printed so that it can be replayed.
//
// The model of the user's intent is a tree of versions per item: an edit's parent is the
// version the device held when the user edited. The versions nobody edited on top of are the
// open ones: one open version must be what every device ends with; of several (edits made
// concurrently) the end state is one of them. A restore is an edit of every item by the
// restoring device, on top of every version the vault held and of what that device held; edits
// other devices had not published yet are concurrent with it. A device that disconnects forgets
// its base: what it changed since its last run, and before its first run after configuring
// again, must be there at the end, or the version the vault held beside it if a user chose that
// when the host offered both (a removal, or a value the vault once held, gives way to the
// vault's version); a version it keeps whose revisions cleanup may have removed may stand beside
// each open version the same way, since only the vault's history tells such a device which
// versions the vault held. A device that declined a version since the item's last edit may keep
// apart, holding an open version or what it held when it declined. The vault's backup passwords are
// modelled as a list: the newest is the one every device must take, and the only one.
//
// Extension points for the runs over time (absences long enough for cleanup, restores,
// disconnect and rejoin, groups with memory, kills mid-upload): add a StepKind, its draw in
// draw_step, its text in describe, its effect in Simulation::run_step, and an ActionKind that
// switches it; the settle phase and the invariants hold for them as they are.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kivo::testing::sim {

// The kinds of action a sequence may draw; each can be switched off.
enum class ActionKind {
  skills,          // create, edit and remove global skills
  subagents,       // create, edit and remove sub-agents (ids "local" and "remote" among them)
  mcp,             // add, change and remove MCP servers
  settings,        // change the theme
  sync,            // one device syncs
  race_both_win,   // two devices sync at once; both conditional head writes pass, both read the last
  race_own_read,   // the same, each reading its own write back
  approve,         // a device approves a waiting item
  reject,          // a device rejects a waiting item
  decide_together, // two devices approve their own side of one conflict, then sync at once
  concurrent_edits, // any device edits any item; off, each item is edited by one device only
  projects,        // edit a project's memory and instructions and a project group's memory and
                   // instructions; the first edit makes the project, the others map it to folders
                   // of their own when they approve it
  restore,         // a device restores an earlier revision of the history it lists
  rejoin,          // a device disconnects, then configures the same vault again
  absence,         // a device stays away while another makes revisions; strict: the hosts' cleanup removes its base
  kill_upload,     // a device's host is killed during a sync's upload, the server keeps half; it restarts
  password,        // a device changes the backup password while another is away or locked, or two at once
};

std::string_view action_name(ActionKind k);
const std::vector<ActionKind>& all_actions();
// The kinds the CI seeds draw.
std::set<ActionKind> ci_actions();

enum class RemoteMode { strict, append_only };
std::string_view mode_name(RemoteMode m);

enum class StepKind {
  put, remove, sync, race, approve, reject, decide_together, restore, rejoin, absence, kill_upload, password
};

struct Step {
  StepKind kind = StepKind::sync;
  int device = 0;
  int other = 0;          // race, decide_together
  int item = 0;           // put, remove; decide_together: which conflict (index among those open)
  std::string value;      // put: the text written
  int pick = 0;           // approve, reject: which waiting item (index, modulo their number); restore: which
                          // earlier revision; absence: how many revisions; kill_upload: which upload;
                          // password: the other device away, locked, or changing at once
  int side = 0;           // approve: 0 any item, 1 a "(local)" side, 2 a remote side
  bool own_read = false;  // race, decide_together, password
  int number = 0;         // its number in the drawn sequence (1-based), kept through --keep and shrinking
};

struct Options {
  uint64_t seed = 1;
  RemoteMode mode = RemoteMode::strict;
  int devices = 3;
  int steps = 24;
  std::set<ActionKind> actions;
  bool shrink = true;  // off: a failure reports the seed's whole sequence
  std::vector<int> keep;  // when set, only these steps (1-based) of the drawn sequence run
  std::string program = "build/host-core/tests/config_sync_simulation";  // for the replay command a report prints
};

struct Outcome {
  bool failed = false;
  std::string invariant;  // the name of the invariant that failed
  std::string detail;
};

// The steps a seed draws.
std::vector<Step> draw_steps(const Options& options);
// One run of the steps from scratch: fresh devices and server.
Outcome run_steps(const Options& options, const std::vector<Step>& steps);
// The fewest steps (by delta debugging) that still fail the same invariant.
std::vector<Step> shrink(const Options& options, std::vector<Step> steps, const Outcome& first);
// The steps as lines a reader can replay.
std::string describe(const Options& options, const std::vector<Step>& steps);
// Runs a seed; on a failure shrinks it and answers the report (empty when it passed).
std::string check_seed(const Options& options);

}  // namespace kivo::testing::sim
