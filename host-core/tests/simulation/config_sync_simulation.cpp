#include "config_sync_simulation.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <random>
#include <regex>
#include <sstream>

#include "fake_webdav.hpp"
#include "host_client.hpp"
#include "secrets.hpp"
#include "sync/local_state.hpp"
#include "sync/remote_checks.hpp"
#include "sync/vault.hpp"

namespace kivo::testing::sim {

namespace {

constexpr const char* kPassword = "correct horse battery";
// A settle phase that has not gone idle after this many rounds of every device syncing is stuck.
constexpr int kSettleRounds = 12;
constexpr int kMaxApprovalsPerSync = 64;
// The hosts' cleanup keeps this many revisions, whatever their age: an absence publishes as many
// and more, and the host's own cleanup removes the away device's base.
constexpr int kCleanupKeep = 3;
// Where the vault header lies on the server.
constexpr const char* kHeaderPath = "/dav/header";
const std::string kWrongPasswordText = "CONFIG_SYNC_CRYPTO: authentication failed";

// The items a sequence edits. Names that look like conflict sides are among them on purpose.
struct ItemSpec {
  std::string domain;  // as in a pending item
  std::string id;      // the id the methods take
  std::string label;   // the label a pending item shows, without a side
};

const std::vector<ItemSpec>& items() {
  static const std::vector<ItemSpec> list = {
      {"skills", "greeter", "Greeter"},          {"skills", "notes-local", "Notes local"},
      {"skills", "review-remote", "Review remote"}, {"subagents", "local", "local"},
      {"subagents", "remote", "remote"},         {"subagents", "helper", "helper"},
      {"mcp", "alpha", "Alpha"},                 {"mcp", "beta-local", "Beta local"},
      {"application", "theme", "Application preferences"},
      // A project's memory and instructions (its "AGENTS.md"), and a project group's memory and
      // instructions: the id names the project ("alpha", a folder of that name on each device)
      // or the group ("Pair", over the folders "pair/front" and "pair/back").
      {"memory", "alpha", "alpha"},              {"memory", "Pair", "Pair"},
      {"instructions", "Pair", "Pair"},          {"instructions", "alpha", "alpha"},
  };
  return list;
}

std::vector<int> items_of(std::string_view domain) {
  std::vector<int> out;
  for (size_t i = 0; i < items().size(); ++i) {
    if (items()[i].domain == domain) out.push_back(static_cast<int>(i));
  }
  return out;
}

constexpr std::string_view kDefaultTheme = "dark";
// The application preferences config sync carries.
constexpr const char* kSharedSettings[] = {"theme", "speech", "language", "fontScale", "fontFamily", "enterToSend",
                                           "defaultMode", "keybindings", "defaultModelId", "linkOpenTarget",
                                           "imageGeneration", "imageGenerationModels", "defaultProviderId",
                                           "thinkingDisplayMode", "largePasteThreshold", "contextUsageDisplay",
                                           "chatContentMaxWidth", "infiniteProviderRetry", "promptEnhancementModelId",
                                           "promptEnhancementProviderId", "promptEnhancementUserTemplate",
                                           "promptEnhancementThinkingLevel", "promptEnhancementCustomTemplate"};
constexpr const char* kGroup = "Pair";

bool is_project_item(const ItemSpec& spec) { return spec.domain == "memory" || spec.domain == "instructions"; }

// The device that edits the items of a project when edits are not concurrent: one for the
// project, so that the device that makes it edits all of its items.
int project_owner(const ItemSpec& spec, int devices) { return (spec.id == kGroup ? 1 : 0) % devices; }

std::optional<std::string> initial_value(const ItemSpec& spec) {
  if (spec.domain == "application") return std::string(kDefaultTheme);
  return std::nullopt;
}

// The part of the path whose upload a kill cuts short: a resource, a revision, or in append-only
// mode the device's head.
std::string kill_cut(RemoteMode mode, int pick) {
  static const std::vector<std::string> strict_cuts = {"/objects/", "/revisions/"};
  static const std::vector<std::string> append_cuts = {"/objects/", "/revisions/", "/heads/"};
  const auto& cuts = mode == RemoteMode::strict ? strict_cuts : append_cuts;
  return cuts[static_cast<size_t>(pick) % cuts.size()];
}

std::string device_name(int d) { return std::string(1, static_cast<char>('A' + d)); }

std::string side_text(int side) { return side == 1 ? "a local side" : side == 2 ? "a remote side" : "any item"; }

std::string race_text(bool own_read) {
  return own_read ? "each reads its own write back" : "both read the last write back";
}

std::string shown(const std::optional<std::string>& v) { return v ? "\"" + *v + "\"" : "(absent)"; }

// The label without a conflict side: "Greeter (remote 2)" is "Greeter".
std::string label_stem(const std::string& label) {
  static const std::regex side(R"( \((local|remote( [0-9]+)?)\)$)");
  return std::regex_replace(label, side, "");
}

bool is_local_side(const Json& item) {
  const std::string label = item.value("label", "");
  return item.value("reason", "") == "conflict" && label.ends_with(" (local)");
}

// A value the host may end an open version with, besides its own: what a device without a base
// held and the host cannot tell from an edit (offered as a conflict beside the version, or
// published where the vault lacks the item), or the vault's version over a rejoined device's own.
struct Extra {
  std::optional<std::string> value;
  bool asked = true;  // it stands only by a user's decision after `at`
  int at = -1;
};

// A version of an item: the value it had after an edit, and the version the editing device held.
struct Version {
  int parent = -1;
  std::optional<std::string> value;
  int device = -1;
  int step = -1;
  int at = -1;  // the simulation's clock when it was made
  bool baseless = false;  // made by a device that rejoined before publishing it, or before its first run since
  bool restore = false;
  std::vector<Extra> extras{};
  // The decliners the edit ended: a line of edits its device undid before publishing gives them back.
  std::map<int, std::optional<std::string>> cleared{};
};

struct ItemModel {
  std::vector<Version> versions;
  bool unknown = false;   // an edit whose parent the model cannot tell
  bool declined = false;  // rejected somewhere since its last edit: devices may keep apart
  // The devices that rejected a version since its last edit, and what each held then.
  std::map<int, std::optional<std::string>> decliners;
  std::vector<int> decisions;  // when a conflict of it was decided or a version of it rejected
  int epoch = 0;          // raised by every edit and every decision, on any device
  // Every edit and decision: when (the simulation's clock) and on which device.
  std::vector<std::pair<int, int>> events;
  // Every reject: the device, and how many versions there were then (the rejected one among them).
  std::vector<std::pair<int, size_t>> rejects;
  std::set<int> closed;  // versions a restore wrote over, as if edited on top of
  // Versions a restore wrote over if a sync of two at once published them (strict: one write of
  // the two may be written over): the restore may drop them without asking.
  std::set<int> maybe_closed;
};

// What the runs of one process share: the server (its address is in every device's settings)
// and the prepared devices of each mode.
struct World {
  struct Prepared {
    std::filesystem::path devices;
    FakeWebDav::Contents server;
  };
  TempDir dir;
  FakeWebDav dav;
  std::map<std::string, Prepared> prepared;
};

World& world() {
  static World w;
  return w;
}

class Simulation {
 public:
  explicit Simulation(const Options& options) : options_(options) {
    for (const auto& spec : items()) {
      ItemModel m;
      m.versions.push_back(Version{-1, initial_value(spec), -1, -1});
      model_.push_back(std::move(m));
    }
    decided_.resize(options.devices);
    syncs_.resize(options.devices);
    chosen_.resize(options.devices);
  }

  Outcome run(const std::vector<Step>& steps) {
    if (!start()) return outcome_;
    for (size_t i = 0; i < steps.size() && !outcome_.failed; ++i) {
      run_step(steps[i].number > 0 ? steps[i].number - 1 : static_cast<int>(i), steps[i]);
    }
    if (!outcome_.failed) settle();
    if (!outcome_.failed) check_end();
    if (!outcome_.failed) check_passwords();
    return outcome_;
  }

 private:
  bool fail(const std::string& invariant, const std::string& detail) {
    if (!outcome_.failed) outcome_ = Outcome{true, invariant, detail};
    return false;
  }

  Json setup() const {
    return Json{{"endpoint", world().dav.base_url() + "/dav"},
                {"deviceLabel", "device"},
                {"backupPassword", passwords_.back()},
                {"remoteMode", options_.mode == RemoteMode::strict ? "strict" : "appendOnly"},
                {"includeMemory", true},
                {"automaticSync", false}};
  }

  // The result of a request; any failure answer fails the run.
  std::optional<Json> call(int d, const std::string& method, const Json& params = Json::object()) {
    const Json resp = hosts_[d]->request(method, params, 60s);
    if (!resp.contains("result")) {
      fail("no request fails", fmt::format("{}: {} {} answered {}", device_name(d), method, params.dump(), resp.dump()));
      return std::nullopt;
    }
    return resp["result"];
  }

  // A device's environment: a home of its own, and vaults made with the lowest key derivation
  // costs a header may carry, since the simulation makes many and derives keys often.
  static std::map<std::string, std::optional<std::string>> host_env(const std::filesystem::path& home) {
    return {{"HOME", home.string()}, {"KIVO_DESKTOP_AGENTS_DIR", (home / "agents").string()}, {"KIVO_TEST_SYNC_KDF_MINIMUM", "1"}};
  }

  // The devices of a run start from a copy of prepared ones (configured, joined and synced
  // once, then shut down) and the server from its contents then: configuring derives the vault
  // key, which costs far more than the rest of a run.
  bool start() {
    World& w = world();
    const std::filesystem::path run = w.dir.path() / "run";
    const std::string name = fmt::format("{}-{}", mode_name(options_.mode), options_.devices);
    auto prepared = w.prepared.find(name);
    std::error_code ec;
    std::filesystem::remove_all(run, ec);
    w.dav.set_options({});
    if (prepared == w.prepared.end()) {
      w.dav.set_contents(FakeWebDav().contents());
      for (int d = 0; d < options_.devices; ++d) {
        const std::filesystem::path home = run / device_name(d) / "home";
        std::filesystem::create_directories(home);
        hosts_.push_back(std::make_unique<HostProcess>(host_options(d)));
        hosts_.back()->handshake();
      }
      last_.resize(hosts_.size());
      for (int d = 0; d < options_.devices; ++d) {
        if (!call(d, "configSync.configure", setup())) return false;
        if (!sync(d)) return false;
      }
      for (auto& h : hosts_) h->finish();
      hosts_.clear();
      const std::filesystem::path copy = w.dir.path() / name;
      std::filesystem::copy(run, copy, std::filesystem::copy_options::recursive);
      prepared = w.prepared.emplace(name, World::Prepared{copy, w.dav.contents()}).first;
      std::filesystem::remove_all(run, ec);
    }
    std::filesystem::copy(prepared->second.devices, run, std::filesystem::copy_options::recursive);
    w.dav.set_contents(prepared->second.server);
    w.dav.server().clear_requests();
    for (int d = 0; d < options_.devices; ++d) {
      hosts_.push_back(std::make_unique<HostProcess>(host_options(d)));
    }
    last_.resize(hosts_.size());
    for (int d = 0; d < options_.devices; ++d) {
      hosts_[d]->handshake();
      auto st = state(d);
      if (!st) return false;
      last_[d] = *st;
    }
    note_cleanup();
    // The preferences every device starts with, as a whole record.
    for (size_t i = 0; i < items().size(); ++i) {
      if (items()[i].domain == "application") model_[i].versions.front().value = read(0, static_cast<int>(i));
    }
    return !outcome_.failed;
  }

  // A device's host on its folders of the run, with the hosts' cleanup lowered to what a run can
  // reach.
  static HostOptions host_options(int d) {
    const std::filesystem::path run = world().dir.path() / "run";
    const std::filesystem::path home = run / device_name(d) / "home";
    auto env = host_env(home);
    env["KIVO_TEST_SYNC_CLEANUP_KEEP"] = std::to_string(kCleanupKeep);
    env["KIVO_TEST_SYNC_CLEANUP_MIN_AGE_MS"] = "0";
    return HostOptions{.data_dir = run / device_name(d) / "data", .env = std::move(env)};
  }

  // --- reading what a device holds -------------------------------------------------------

  // A whole record as text, without what is the device's own (where its file lies, when it
  // changed it here): what the vault carries of it is what the devices must agree on.
  static std::string record(Json r) {
    static const std::set<std::string> own = {"path", "projectPath", "file", "sizeBytes", "createdAt", "updatedAt",
                                              "modifiedAt", "mtime"};
    std::function<void(Json&)> strip = [&](Json& j) {
      if (j.is_object()) {
        for (auto it = j.begin(); it != j.end();) {
          if (own.contains(it.key())) {
            it = j.erase(it);
          } else {
            strip(it.value());
            ++it;
          }
        }
      } else if (j.is_array()) {
        for (auto& e : j) strip(e);
      }
    };
    strip(r);
    return r.dump();
  }

  std::optional<std::string> read(int d, int item) {
    const ItemSpec& spec = items()[item];
    if (spec.domain == "skills") {
      auto r = call(d, "skills.read", Json{{"id", spec.id}});
      if (!r || !(*r)["body"].is_string()) return std::nullopt;
      return record(Json{{"skill", (*r)["skill"]}, {"body", (*r)["body"]}});
    }
    if (spec.domain == "subagents") {
      auto r = call(d, "agents.read", Json{{"id", spec.id}});
      if (!r || !(*r)["subagent"].is_object()) return std::nullopt;
      return record(Json{{"subagent", (*r)["subagent"]}, {"body", (*r)["body"]}});
    }
    if (spec.domain == "mcp") {
      auto r = call(d, "mcp.list");
      if (!r) return std::nullopt;
      for (const auto& s : (*r)["servers"]) {
        if (s.value("id", "") == spec.id) return record(s);
      }
      return std::nullopt;
    }
    if (is_project_item(spec)) return read_project_item(d, spec);
    auto r = call(d, "settings.get");
    if (!r) return std::nullopt;
    // The preferences every device shares; one a device never stored reads as its default.
    Json shared{{"theme", kDefaultTheme}, {"defaultMode", "agent"}, {"enterToSend", true}, {"largePasteThreshold", 600}};
    for (const char* key : kSharedSettings) {
      if (r->contains(key)) shared[key] = (*r)[key];
    }
    return record(shared);
  }

  // The ids of the skills, sub-agents and MCP servers a device holds that no user made.
  std::vector<std::string> strangers(int d) {
    std::set<std::string> known;
    for (const auto& spec : items()) known.insert(spec.domain + "/" + spec.id);
    std::vector<std::string> out;
    auto scan = [&](const std::string& method, const char* list, const std::string& domain) {
      auto r = call(d, method);
      if (!r) return;
      for (const auto& e : (*r)[list]) {
        const std::string id = e.value("id", "");
        if (domain == "mcp" && id == "mcp-norquil-default") continue;
        if (!known.contains(domain + "/" + id)) out.push_back(domain + "/" + id);
      }
    };
    scan("skills.list", "skills", "skills");
    scan("agents.list", "subagents", "subagents");
    scan("mcp.list", "servers", "mcp");
    return out;
  }

  // --- projects, groups and their memory -------------------------------------------------

  // A folder of the device's own, made when missing.
  std::string folder(int d, const std::string& relative) const {
    const std::filesystem::path p = world().dir.path() / "run" / device_name(d) / "work" / relative;
    std::filesystem::create_directories(p);
    return std::filesystem::canonical(p).string();
  }

  std::vector<std::string> folders_of(int d, const std::string& project) const {
    if (project == kGroup) return {folder(d, "pair/front"), folder(d, "pair/back")};
    return {folder(d, project)};
  }

  // The id of the one group of that name the device holds, empty when none; several fail.
  std::optional<std::string> group_id(int d, const std::string& name) {
    auto r = call(d, "project.groups.list");
    if (!r) return std::nullopt;
    std::vector<std::string> ids;
    for (const auto& g : (*r)["groups"]) {
      if (!g.value("legacy", false) && g.value("name", "") == name) ids.push_back(g.value("id", ""));
    }
    if (ids.size() > 1) {
      fail("no duplicate under a new id",
           fmt::format("{} holds {} groups named \"{}\": {}", device_name(d), ids.size(), name, (*r)["groups"].dump()));
      return std::nullopt;
    }
    return ids.empty() ? std::string() : ids.front();
  }

  bool holds_project(int d, const std::string& project) {
    if (project == kGroup) {
      const auto id = group_id(d, project);
      return id && !id->empty();
    }
    auto r = call(d, "projects.list");
    if (!r) return false;
    const std::string path = folder(d, project);
    for (const auto& p : (*r)["projects"]) {
      if (p.value("path", "") == path) return true;
    }
    return false;
  }

  static std::optional<std::string> unless_empty(std::string text) {
    if (text.empty()) return std::nullopt;
    return text;
  }

  // What the device holds of a project's item, found by the device's own folders: each device
  // stands for the one logical project with folders of its own.
  std::optional<std::string> read_project_item(int d, const ItemSpec& spec) {
    if (spec.id == kGroup) {
      const auto id = group_id(d, spec.id);
      if (!id || id->empty()) return std::nullopt;
      if (spec.domain == "memory") {
        auto r = call(d, "project.group.memory.get", Json{{"groupId", *id}});
        if (!r || !unless_empty((*r)["memory"].value("content", ""))) return std::nullopt;
        return record((*r)["memory"]);
      }
      auto r = call(d, "project.group.instructions.get", Json{{"groupId", *id}});
      if (!r) return std::nullopt;
      return unless_empty(r->value("content", ""));
    }
    if (!holds_project(d, spec.id)) return std::nullopt;
    if (spec.domain == "instructions") {
      std::ifstream in(std::filesystem::path(folder(d, spec.id)) / "AGENTS.md", std::ios::binary);
      if (!in) return std::nullopt;
      std::stringstream text;
      text << in.rdbuf();
      return unless_empty(text.str());
    }
    auto r = call(d, "project.memory.get", Json{{"path", folder(d, spec.id)}});
    if (!r || !unless_empty((*r)["memory"].value("content", ""))) return std::nullopt;
    return record((*r)["memory"]);
  }

  // An edit of a project's item. The first device to edit an item of a project nobody has
  // made makes it; a device that does not hold a project another device made edits nothing
  // (it takes the project from the vault, mapping it, before it can).
  std::optional<Json> put_project_item(int d, const Step& s) {
    const ItemSpec& spec = items()[s.item];
    const std::string& project = spec.id;
    const bool remove = s.kind == StepKind::remove;
    if (!holds_project(d, project)) {
      if (outcome_.failed || remove || creator_.contains(project)) return std::nullopt;
      const std::optional<Json> made =
          project == kGroup
              ? call(d, "project.group.create", Json{{"name", project}, {"folders", folders_of(d, project)}})
              : call(d, "projects.create", Json{{"path", folder(d, project)}});
      if (!made) return std::nullopt;
      creator_[project] = d;
    }
    if (project == kGroup) {
      const auto id = group_id(d, project);
      if (!id || id->empty()) {
        fail("no request fails", fmt::format("{} made the group \"{}\" and does not list it", device_name(d), project));
        return std::nullopt;
      }
      if (spec.domain == "memory") {
        const Json entries =
            remove ? Json::array() : Json::array({Json{{"id", "1"}, {"title", "Plan"}, {"content", s.value}}});
        return call(d, "project.group.memory.set", Json{{"groupId", *id}, {"entries", entries}});
      }
      return call(d, "project.group.instructions.set", Json{{"groupId", *id}, {"content", remove ? "" : s.value}});
    }
    if (spec.domain == "instructions") {
      // The user edits the project's file; the host reads it at the next capture.
      const std::filesystem::path file = std::filesystem::path(folder(d, project)) / "AGENTS.md";
      if (remove) {
        std::filesystem::remove(file);
      } else {
        std::ofstream(file, std::ios::binary | std::ios::trunc) << s.value;
      }
      return Json::object();
    }
    return call(d, "project.memory.set", Json{{"path", folder(d, project)}, {"content", remove ? "" : s.value}});
  }

  // Before approving an item of a project the device has not mapped, the user maps it to the
  // device's own folders of the project's name.
  bool map_for(int d, const Json& item) {
    const std::string key = item.value("mappingKey", "");
    if (key.empty()) return true;
    auto st = state(d);
    if (!st) return false;
    for (const auto& m : (*st)["mappings"]) {
      if (m.value("logicalId", "") == key) return true;
    }
    const std::string project = label_stem(item.value("label", ""));
    Json params{{"logicalId", key}};
    if (project == kGroup) {
      params["paths"] = folders_of(d, project);
    } else {
      params["path"] = folder(d, project);
    }
    return call(d, "configSync.mapProject", params).has_value();
  }

  // Rejecting a project or group declines every item of it: the device goes on without it.
  void decline_project(int d, const Json& item) {
    if (item.value("domain", "") != "projects") return;
    const std::string project = label_stem(item.value("label", ""));
    for (size_t i = 0; i < items().size(); ++i) {
      if (is_project_item(items()[i]) && items()[i].id == project) {
        model_[i].declined = true;
        model_[i].decliners[d] = read(d, static_cast<int>(i));
      }
    }
  }

  // Every project and group a device holds is one of the projects the users made, on folders
  // of the device's own, once; every mapping names folders of the device's own, and a logical
  // project is mapped under one logical id on every device.
  bool check_projects(std::map<std::string, std::string>& logical_ids) {
    for (int d = 0; d < options_.devices; ++d) {
      auto projects = call(d, "projects.list");
      auto st = state(d);
      if (!projects || !st) return false;
      std::set<std::string> known;
      for (const auto& [project, _] : creator_) {
        for (const auto& f : folders_of(d, project)) known.insert(f);
      }
      for (const auto& p : (*projects)["projects"]) {
        const std::string path = p.value("path", "");
        if (!known.contains(path)) {
          return fail("no duplicate under a new id",
                      fmt::format("{} holds the project {} at {}, which no user made there", device_name(d),
                                  p.value("name", ""), path));
        }
      }
      for (const auto& [project, _] : creator_) {
        bool declined = false;
        for (size_t i = 0; i < items().size(); ++i) {
          declined |= is_project_item(items()[i]) && items()[i].id == project && model_[i].declined;
        }
        const bool holds = holds_project(d, project);
        if (outcome_.failed) return false;
        if (!holds && !declined && !restored_away_.contains(project)) {
          return fail("every device holds the same configuration",
                      fmt::format("{} made \"{}\", {} does not hold it", device_name(creator_.at(project)), project,
                                  device_name(d)));
        }
      }
      for (const auto& m : (*st)["mappings"]) {
        std::vector<std::string> paths;
        if (m.contains("path")) paths.push_back(m.value("path", ""));
        if (m.contains("paths")) {
          for (const auto& p : m["paths"]) paths.push_back(p.get<std::string>());
        }
        std::string project;
        for (const auto& [name, _] : creator_) {
          if (folders_of(d, name) == paths) project = name;
        }
        if (project.empty()) {
          return fail("every device holds the same configuration",
                      fmt::format("{} maps {} to {}, none of its projects", device_name(d), m.value("logicalId", ""),
                                  m.dump()));
        }
        const std::string id = m.value("logicalId", "");
        auto [it, fresh] = logical_ids.emplace(project, id);
        if (!fresh && it->second != id) {
          return fail("no duplicate under a new id",
                      fmt::format("{} maps \"{}\" as {}, another device as {}", device_name(d), project, id,
                                  it->second));
        }
      }
    }
    return true;
  }

  // --- the public state ------------------------------------------------------------------

  int item_of(const Json& pending) const {
    const std::string domain = pending.value("domain", "");
    const std::string stem = label_stem(pending.value("label", ""));
    for (size_t i = 0; i < items().size(); ++i) {
      if (items()[i].domain == domain && items()[i].label == stem) return static_cast<int>(i);
    }
    return -1;
  }

  // The question a pending item asks, within the list it is shown in: the item, this version,
  // whether it is a conflict, and every version a conflict offers. Approving an update and later
  // seeing that version in a conflict with another are two questions.
  std::string decision_key(const Json& pending, const Json& all) const {
    const int item = item_of(pending);
    const std::string who = item >= 0 ? items()[item].domain + "/" + items()[item].id : pending.value("entityId", "");
    const bool conflict = pending.value("reason", "") == "conflict";
    std::set<std::string> offered{pending.value("digest", "")};
    if (conflict && item >= 0) {
      for (const auto& p : all) {
        if (p.value("reason", "") == "conflict" && item_of(p) == item) offered.insert(p.value("digest", ""));
      }
    }
    return fmt::format("{}@{} {} [{}]", who, pending.value("digest", ""), conflict ? "conflict" : "update",
                       fmt::join(offered, " "));
  }

  // What every state a device shows must hold.
  bool check_state(int d, const Json& state) {
    std::set<std::string> ids;
    for (const auto& p : state["pendingApprovals"]) {
      const std::string id = p.value("entityId", "");
      // Entities of two domains may share an id: a group's entity and its instructions' do.
      if (!ids.insert(p.value("domain", "") + " " + id).second) {
        return fail("every pending item has its own entity id",
                    fmt::format("{} shows two items with entityId {}: {}", device_name(d), id,
                                state["pendingApprovals"].dump()));
      }
      auto it = decided_[d].find(decision_key(p, state["pendingApprovals"]));
      const int item = item_of(p);
      if (it != decided_[d].end() && item >= 0 && model_[item].epoch == it->second) {
        return fail("nothing asked twice unchanged",
                    fmt::format("{} is asked again for {} \"{}\" ({}), which it decided and nobody changed since",
                                device_name(d), p.value("entityId", ""), p.value("label", ""),
                                p.value("reason", "")));
      }
    }
    return true;
  }

  bool run_ok(int d, const Json& resp) {
    if (!resp.contains("result")) {
      return fail("no run fails", fmt::format("{}: configSync.syncNow answered {}", device_name(d), resp.dump()));
    }
    // A run that ends at once, items waiting and nothing changed, records nothing: the error of
    // the run that told of a password change written over stays shown until one records.
    const bool told_before = told_.contains(d) && resp["result"].value("lastError", "") == sync::kHeaderChangedText;
    if (!resp["result"].contains("lastError")) told_.erase(d);
    if (resp["result"].contains("lastError") && !told_before) {
      return fail("no run fails",
                  fmt::format("{}: configSync.syncNow recorded {}", device_name(d), resp["result"]["lastError"].dump()));
    }
    last_[d] = resp["result"];
    trace_state(d, "sync");
    joining_.erase(d);
    return check_state(d, resp["result"]);
  }

  void trace_state(int d, const std::string& what) {
    if (!std::getenv("KIVO_SIM_TRACE")) return;
    std::string held;
    for (size_t i = 0; i < items().size(); ++i) {
      Outcome keep = outcome_;
      auto v = read(d, static_cast<int>(i));
      outcome_ = keep;
      held += fmt::format(" {}={}", items()[i].id, shown(v));
    }
    fmt::print(stderr, "TRACE {} {}: status {} rev {} digest {}\n   held{}\n", device_name(d), what,
               last_[d].value("status", "?"), last_[d].value("lastRevisionId", "-").substr(0, 8),
               "", held);
    for (const auto& p : last_[d]["pendingApprovals"]) {
      fmt::print(stderr, "   waiting {} \"{}\" {} {}\n", p.value("entityId", ""), p.value("label", ""),
                 p.value("reason", ""), p.value("digest", "").substr(0, 8));
    }
  }

  bool sync(int d) {
    if (last_.size() < hosts_.size()) last_.resize(hosts_.size());
    if (!unlock_if_locked(d)) return false;
    if (joining_.contains(d) && !forget_cleaned_away(d)) return false;
    const bool joining = joining_.contains(d);
    int previous = -1;  // this device's last run alone
    for (int at : syncs_[d]) {
      if (!racing_syncs_.contains(at)) previous = at;
    }
    Json resp = hosts_[d]->request("configSync.syncNow", Json::object(), 60s);
    if (!told_written_over(d, resp)) return false;
    syncs_[d].push_back(++clock_);
    const bool ok = run_ok(d, resp) && (joining || keeps_promises(d, previous)) && promise_decisions(d) &&
                    note_revision(d);
    note_cleanup();
    return ok;
  }

  // What a device that decided a conflict holds of it after its next run alone, where that run
  // left nothing of the item waiting, is what the revision it ended on holds.
  bool promise_decisions(int d) {
    for (const auto& [item, at] : chosen_[d]) {
      bool waits = false;
      for (const auto& p : last_[d]["pendingApprovals"]) waits |= item_of(p) == item;
      const std::string rev = last_[d].value("lastRevisionId", "");
      if (waits || rev.empty()) continue;
      const auto held = read(d, item);
      if (outcome_.failed) return false;
      promises_.push_back(Promise{d, item, at, rev, held});
    }
    chosen_[d].clear();
    return true;
  }

  // Another device that ends a run on such a revision, and did not edit, decide or decline the
  // item since its run before, takes the decision: it holds it or is asked for it as a change,
  // never shown the conflict again.
  bool keeps_promises(int e, int previous) {
    const std::string rev = last_[e].value("lastRevisionId", "");
    for (const Promise& p : promises_) {
      if (p.device == e || p.revision != rev) continue;
      const ItemModel& m = model_[p.item];
      if (m.decliners.contains(e) || declined_by(e, m, p.value)) continue;
      const bool touched = std::any_of(m.events.begin(), m.events.end(),
                                       [&](const std::pair<int, int>& ev) { return ev.second == e && ev.first > previous; });
      if (touched) continue;
      const ItemSpec& spec = items()[p.item];
      bool asked = false;
      for (const auto& q : last_[e]["pendingApprovals"]) {
        if (item_of(q) != p.item) continue;
        if (q.value("reason", "") == "conflict") {
          return fail("a decision is in the vault after its device's next run",
                      fmt::format("{} decided {}/{} (clock {}) and ran on {}, holding {}; {} on that revision is "
                                  "still shown the conflict: {}",
                                  device_name(p.device), spec.domain, spec.id, p.at, rev.substr(0, 8), shown(p.value),
                                  device_name(e), q.dump()));
        }
        asked = true;
      }
      if (asked) continue;
      const auto held = read(e, p.item);
      if (outcome_.failed) return false;
      if (held != p.value) {
        return fail("a decision is in the vault after its device's next run",
                    fmt::format("{} decided {}/{} (clock {}) and ran on {}, holding {}; {} on that revision holds {}",
                                device_name(p.device), spec.domain, spec.id, p.at, rev.substr(0, 8), shown(p.value),
                                device_name(e), shown(held)));
      }
    }
    return true;
  }

  // Whether a host's cleanup removed a revision since the last look: the versions only those held
  // may be gone from the vault's history.
  void note_cleanup() {
    std::set<std::string> now;
    for (auto& path : dav_.objects_under("/dav/vault")) {
      if (path.find("/revisions/") != std::string::npos) now.insert(std::move(path));
    }
    if (std::ranges::any_of(revision_objects_, [&](const std::string& p) { return !now.contains(p); })) {
      last_cleanup_ = ++clock_;
    }
    revision_objects_ = std::move(now);
  }

  // --- the backup password -----------------------------------------------------------------

  // A device whose vault key is gone is unlocked by its user with the vault's newest password
  // before anything else is done on it.
  bool unlock_if_locked(int d) {
    if (!locked_.contains(d)) return true;
    const Json resp = hosts_[d]->request("configSync.unlock", Json{{"backupPassword", passwords_.back()}}, 60s);
    if (!resp.contains("result") || resp["result"].value("locked", true)) {
      return fail("every device accepts the newest backup password and only it",
                  fmt::format("{} is locked and its unlock with the newest password \"{}\" answered {}", device_name(d),
                              passwords_.back(), resp.dump()));
    }
    locked_.erase(d);
    // The user typed the password that stands: a change of theirs written over is news no more.
    untold_.erase(d);
    last_[d] = resp["result"];
    return true;
  }

  // The run of a device whose password change another one wrote over while both were told
  // success: it says so, once, and the run after it goes on.
  bool told_written_over(int d, Json& resp) {
    if (!untold_.contains(d)) return true;
    untold_.erase(d);
    if (resp.contains("error") && resp["error"].value("message", "") == sync::kHeaderChangedText) {
      told_.insert(d);
      resp = hosts_[d]->request("configSync.syncNow", Json::object(), 60s);
      return true;
    }
    return fail("a password change written over is told",
                fmt::format("{} was told its password change succeeded, another device's change wrote over it, and "
                            "its next run answered {}",
                            device_name(d), resp.dump()));
  }

  // Before a step that syncs or decides on a device, its user catches up with the password: a
  // locked device is unlocked, one whose change was written over hears of it.
  bool catch_up(int d) {
    if (!unlock_if_locked(d)) return false;
    return !untold_.contains(d) || sync(d);
  }

  // The user's secret store loses the vault key while the host is down: the device is locked.
  bool lock(int d) {
    std::string vault_id;
    for (const auto& path : dav_.objects_under("/dav/vault/")) {
      const std::string rest = path.substr(std::string("/dav/vault/").size());
      vault_id = rest.substr(0, rest.find('/'));
      if (!vault_id.empty()) break;
    }
    if (hosts_[d]->finish() != 0) {
      return fail("no request fails", fmt::format("{} exited with an error: {}", device_name(d), hosts_[d]->stderr_text()));
    }
    const std::filesystem::path secrets = world().dir.path() / "run" / device_name(d) / "data" / "secrets";
    std::error_code ec;
    if (vault_id.empty() || !std::filesystem::remove(SecretStore::path_for(secrets, sync::vault_key_ref(vault_id)), ec)) {
      return fail("no request fails", fmt::format("{} holds no vault key of vault \"{}\" to lose", device_name(d), vault_id));
    }
    hosts_[d] = open_host(d);
    locked_.insert(d);
    auto st = state(d);
    if (!st) return false;
    if (!(*st).value("locked", false)) {
      return fail("no request fails", fmt::format("{} lost its vault key and is not locked: {}", device_name(d), st->dump()));
    }
    last_[d] = *st;
    return true;
  }

  // Which of the passwords opens the vault header on the server, if one does.
  std::optional<std::string> opening(const std::vector<std::string>& passwords) const {
    const auto bytes = dav_.object(kHeaderPath);
    if (!bytes) return std::nullopt;
    const auto header = sync::read_vault_header(*bytes);
    if (!header) return std::nullopt;
    for (const auto& p : passwords) {
      try {
        sync::unlock_vault(*header, p);
        return p;
      } catch (const std::exception&) {
      }
    }
    return std::nullopt;
  }

  // A device changes the backup password from the newest one while another device is away (the
  // changing one syncs on), or locked (its vault key lost); or both change it at the same moment.
  void password_step(int index, const Step& s) {
    const int d = s.device;
    const int o = s.other;
    const int variant = s.pick % 3;
    if (variant == 2) {
      race_passwords(index, s);
      return;
    }
    if (!catch_up(d)) return;
    if (variant == 1 && !locked_.contains(o) && !lock(o)) return;
    const std::string next = fmt::format("password of {} {}", device_name(d), index + 1);
    const auto r = call(d, "configSync.changePassword",
                        Json{{"currentPassword", passwords_.back()}, {"newPassword", next}});
    if (!r) return;
    passwords_.push_back(next);
    last_[d] = *r;
    if (variant == 0) sync(d);
  }

  // Two devices change the password from the right one at once, their header writes let through
  // together (strict) or overwriting (append-only). The one whose password opens the header after
  // is the vault's newest; the other was told so, at once or at its next run.
  void race_passwords(int index, const Step& s) {
    const int a = s.device;
    const int b = s.other;
    if (!catch_up(a) || !catch_up(b)) return;
    const std::string next[2] = {fmt::format("password of {} {}", device_name(a), index + 1),
                                 fmt::format("password of {} {}", device_name(b), index + 1)};
    FakeDavOptions racing;
    racing.race_reads_own_write = s.own_read;
    if (options_.mode == RemoteMode::strict) {
      racing.racing_conditional_writes = 2;
    } else {
      racing.racing_unconditional_writes = 2;
      racing.race_path = kHeaderPath;
    }
    dav_.set_options(racing);
    const Json current{{"currentPassword", passwords_.back()}};
    Json pa = current, pb = current;
    pa["newPassword"] = next[0];
    pb["newPassword"] = next[1];
    const int64_t ia = hosts_[a]->send_request("configSync.changePassword", pa);
    const int64_t ib = hosts_[b]->send_request("configSync.changePassword", pb);
    const Json answers[2] = {hosts_[a]->wait_response(Json(ia), 60s), hosts_[b]->wait_response(Json(ib), 60s)};
    dav_.set_options({});
    for (const Json& answer : answers) {
      if (answer.contains("error") && answer["error"].value("message", "") != sync::kHeaderChangedText) {
        fail("two password changes at once leave one password and say which",
             fmt::format("{}+{}: a change answered {}", device_name(a), device_name(b), answer.dump()));
        return;
      }
    }
    const auto standing = opening({next[0], next[1]});
    if (!standing) {
      fail("two password changes at once leave one password and say which",
           fmt::format("{}+{}: the header opens with neither new password; the answers {} {}", device_name(a),
                       device_name(b), answers[0].dump(), answers[1].dump()));
      return;
    }
    const int winner = *standing == next[0] ? 0 : 1;
    const int devices[2] = {a, b};
    if (answers[winner].contains("error")) {
      fail("two password changes at once leave one password and say which",
           fmt::format("{} was told {} and its password \"{}\" opens the vault", device_name(devices[winner]),
                       answers[winner].dump(), next[winner]));
      return;
    }
    passwords_.push_back(next[winner]);
    lost_passwords_.push_back(next[1 - winner]);
    if (answers[1 - winner].contains("result")) untold_.insert(devices[1 - winner]);
  }

  // Every device takes the vault's newest password and no older one: unlock with it succeeds,
  // with an older one fails, and a change from an older one is refused.
  void check_passwords() {
    if (passwords_.size() < 2) return;
    // The previous password and one written over: each derivation costs a good part of a second.
    std::vector<std::string> older{passwords_[passwords_.size() - 2]};
    if (!lost_passwords_.empty()) older.push_back(lost_passwords_.back());
    const std::string invariant = "every device accepts the newest backup password and only it";
    for (int d = 0; d < options_.devices; ++d) {
      const Json newest = hosts_[d]->request("configSync.unlock", Json{{"backupPassword", passwords_.back()}}, 60s);
      if (!newest.contains("result") || newest["result"].value("locked", true)) {
        fail(invariant, fmt::format("{}: unlock with the newest password \"{}\" answered {}", device_name(d),
                                    passwords_.back(), newest.dump()));
        return;
      }
      for (const auto& old : older) {
        const Json r = hosts_[d]->request("configSync.unlock", Json{{"backupPassword", old}}, 60s);
        if (!r.contains("error") || r["error"].value("message", "") != kWrongPasswordText) {
          fail(invariant, fmt::format("{}: unlock with the older password \"{}\" (the newest is \"{}\") answered {}",
                                      device_name(d), old, passwords_.back(), r.dump()));
          return;
        }
      }
      const Json change = hosts_[d]->request(
          "configSync.changePassword", Json{{"currentPassword", older.front()}, {"newPassword", "never set 12345"}}, 60s);
      if (!change.contains("error")) {
        fail(invariant, fmt::format("{}: a change from the older password \"{}\" (the newest is \"{}\") answered {}",
                                    device_name(d), older.front(), passwords_.back(), change.dump()));
        return;
      }
    }
  }

  // What the revision a device synced with holds, when nothing waits there and nobody declined
  // anything: the restores draw only among the revisions known so. Two readings of one revision
  // that differ leave it unknown.
  bool note_revision(int d) {
    if (!options_.actions.contains(ActionKind::restore) || !last_[d]["pendingApprovals"].empty()) return true;
    for (const auto& m : model_) {
      if (m.declined) return true;
    }
    const std::string id = last_[d].value("lastRevisionId", "");
    if (id.empty() || unsure_revisions_.contains(id)) return true;
    std::vector<std::optional<std::string>> held;
    for (size_t i = 0; i < items().size(); ++i) held.push_back(read(d, static_cast<int>(i)));
    if (outcome_.failed) return false;
    // A device that still holds what it held when it rejected a version of an item may be on
    // a revision that holds that version (a later edit elsewhere ends the model's declines, not
    // the device's): its reading says nothing of the revision.
    auto& apart = apart_[d];
    std::erase_if(apart, [&](const auto& item) { return held[item.first] != item.second; });
    if (!apart.empty()) return true;
    auto [it, fresh] = revisions_.emplace(id, held);
    if (!fresh && it->second != held) {
      revisions_.erase(it);
      unsure_revisions_.insert(id);
    }
    // Which of the projects made so far the revision holds: a group can be there with nothing
    // in its memory or instructions.
    std::set<std::string> projects;
    for (const auto& [project, _] : creator_) {
      if (holds_project(d, project)) projects.insert(project);
    }
    if (outcome_.failed) return false;
    if (!fresh) {
      if (auto known = revision_projects_.find(id); known != revision_projects_.end() && known->second != projects) {
        revisions_.erase(id);
        unsure_revisions_.insert(id);
      }
    }
    revision_projects_[id] = std::move(projects);
    return true;
  }

  bool race(int a, int b, bool own_read) {
    if (options_.mode == RemoteMode::strict) {
      FakeDavOptions racing;
      racing.racing_conditional_writes = 2;
      racing.race_reads_own_write = own_read;
      // Two syncs started together reach their head writes well within this; a device with
      // nothing to publish leaves the other's write alone for no longer.
      racing.race_wait = std::chrono::milliseconds(1000);
      dav_.set_options(racing);
    }
    // Two syncs at once: neither can have read what the other publishes.
    syncs_[a].push_back(++clock_);
    syncs_[b].push_back(clock_);
    racing_syncs_.insert(clock_);
    const int64_t ia = hosts_[a]->send_request("configSync.syncNow");
    const int64_t ib = hosts_[b]->send_request("configSync.syncNow");
    const Json ra = hosts_[a]->wait_response(Json(ia), 60s);
    const Json rb = hosts_[b]->wait_response(Json(ib), 60s);
    dav_.set_options({});
    const bool ok = run_ok(a, ra) && run_ok(b, rb);
    note_cleanup();
    return ok;
  }

  std::optional<Json> state(int d) { return call(d, "configSync.getState"); }

  // Approves or rejects an item and records the decision (for a conflict side: of its siblings
  // too). False on a failure; `applied` false when the item must wait (a dependency).
  bool decide(int d, const Json& item, const Json& all, bool approve, bool* applied = nullptr) {
    if (applied) *applied = false;
    if (approve && !map_for(d, item)) return false;
    // Rejecting the one other side of a conflict whose other item is this device's own side
    // keeps that side: a choice as an approval of it is.
    const bool keeps_own = !approve && item.value("reason", "") == "conflict" && [&] {
      int others = 0;
      bool own = false;
      for (const auto& p : all) {
        if (p["id"] == item["id"] || p.value("reason", "") != "conflict" || item_of(p) != item_of(item)) continue;
        ++others;
        own = p.value("entityId", "").ends_with(":local");
      }
      return others == 1 && own;
    }();
    // Approving reads what the device holds of the item before and after.
    const int held_item = approve || keeps_own ? item_of(item) : -1;
    const std::optional<std::string> held_before = held_item >= 0 ? read(d, held_item) : std::nullopt;
    if (outcome_.failed) return false;
    const Json params{{"approvalId", item["id"]}, {"digest", item["digest"]}};
    const Json resp = hosts_[d]->request(approve ? "configSync.approve" : "configSync.reject", params, 60s);
    if (!resp.contains("result")) {
      const std::string text = resp.dump();
      if (approve && text.find("CONFIG_SYNC_DEPENDENCY") != std::string::npos) return true;
      return fail("no approval fails", fmt::format("{}: {} of {} answered {}", device_name(d),
                                                    approve ? "approve" : "reject", item.dump(), text));
    }
    const Json& after = resp["result"];
    for (const auto& p : after["pendingApprovals"]) {
      if (p["id"] == item["id"] && p["digest"] == item["digest"] && p.value("reason", "") != "mapping") {
        return fail("a decision takes effect or says why not",
                    fmt::format("{}: {} of {} answered success and the item still waits", device_name(d),
                                approve ? "approve" : "reject", item.dump()));
      }
    }
    if (!approve) decline_project(d, item);
    const int logical = item_of(item);
    if (held_item >= 0) {
      // The user chose a version over an edit of its own that no run has published yet: the
      // choice of a side is made over that edit, as a later edit on the device would be. An
      // incoming version approved over it (no conflict) is the vault's, which the device then
      // holds as its base holds it: the edit is dropped, and the vault's line goes on.
      const std::optional<std::string> now = read(d, held_item);
      if (outcome_.failed) return false;
      ItemModel& m = model_[held_item];
      const int last_sync = syncs_[d].empty() ? -1 : syncs_[d].back();
      const bool side = item.value("reason", "") == "conflict";
      if (now != held_before) {
        const bool the_vaults = std::any_of(m.versions.begin(), m.versions.end(), [&](const Version& x) {
          return x.device != d && x.value == now && published(x);
        });
        for (int v = static_cast<int>(m.versions.size()) - 1; v >= 0; --v) {
          const Version& own = m.versions[v];
          if (own.value != held_before) continue;
          const bool open = std::none_of(m.versions.begin(), m.versions.end(),
                                         [&](const Version& x) { return x.parent == v; });
          if (own.device == d && own.at > last_sync && open) {
            if (!side && the_vaults) {
              m.closed.insert(v);
            } else {
              m.versions.push_back(Version{v, now, d, own.step, ++clock_});
            }
          }
          break;
        }
      }
      // A side of a conflict chosen over a later version, which the conflict offered beside it,
      // or over a restore this device has not met yet (it wrote over every side): the choice is
      // the user's, and the older version stands again. The host asks again between the two.
      if (item.value("reason", "") == "conflict") {
        std::vector<bool> has_child(m.versions.size(), false);
        for (const auto& v : m.versions) {
          if (v.parent >= 0) has_child[v.parent] = true;
        }
        if (unseen_elsewhere(d, m)) {
          for (int v : m.closed) has_child[v] = true;
        }
        bool open = false, older = false;
        for (size_t v = 0; v < m.versions.size(); ++v) {
          if (m.versions[v].value != now) continue;
          (has_child[v] ? older : open) = true;
        }
        if (older && !open) m.versions.push_back(Version{-1, now, d, -1, ++clock_});
        choices_[held_item].push_back(Choice{d, now, clock_});
      }
    }
    if (logical >= 0) {
      ItemModel& m = model_[logical];
      // A device that declined a version before it met the conflict counts as having decided
      // against it: at its next run it may publish its own version as decided, at the same time
      // as this decision.
      const bool declined_elsewhere = std::any_of(m.rejects.begin(), m.rejects.end(),
                                                  [&](const std::pair<int, size_t>& r) { return r.first != d; });
      const bool concurrent = unseen_elsewhere(d, m) || declined_elsewhere;
      ++m.epoch;
      m.events.emplace_back(++clock_, d);
      // A reject of an incoming version is the user's choice against it as well.
      if (item.value("reason", "") == "conflict" || !approve) m.decisions.push_back(clock_);
      if (!approve) {
        m.declined = true;
        m.rejects.emplace_back(d, m.versions.size());
        m.decliners[d] = read(d, logical);
        if (outcome_.failed) return false;
        apart_[d][logical] = m.decliners[d];
        for (const Version& v : m.versions) rejected_among_[logical][d].insert(v.value);
      }
      // A side chosen here is what the vault holds after this device's next run.
      if (approve && item.value("reason", "") == "conflict") chosen_[d][logical] = clock_;
      // A decision made while another device's edit or decision of the item had not reached
      // this one may meet it later: the two versions are then offered again, a new question.
      if (!concurrent) decided_[d][decision_key(item, all)] = m.epoch;
      // Approving one side declines the others; rejecting one leaves them waiting.
      if (!concurrent && approve && item.value("reason", "") == "conflict") {
        for (const auto& p : all) {
          if (p.value("reason", "") == "conflict" && item_of(p) == logical) decided_[d][decision_key(p, all)] = m.epoch;
        }
      }
    }
    if (applied) *applied = true;
    last_[d] = after;
    trace_state(d, (approve ? "approved " : "rejected ") + item.value("entityId", "") + " " + item.value("digest", "").substr(0, 8));
    return check_state(d, after);
  }

  // Whether another device edited or decided the item in a way device d cannot have read yet:
  // that device has not synced alone since (a racing write may be written over, and published
  // later), or d has not synced after it did.
  bool unseen_elsewhere(int d, const ItemModel& m) const {
    for (const auto& [at, device] : m.events) {
      if (device == d) continue;
      const auto& theirs = syncs_[device];
      auto published = std::upper_bound(theirs.begin(), theirs.end(), at);
      while (published != theirs.end() && written_over_maybe(*published)) ++published;
      if (published == theirs.end()) return true;
      const auto& mine = syncs_[d];
      if (std::upper_bound(mine.begin(), mine.end(), *published) == mine.end()) return true;
    }
    return false;
  }

  static std::vector<Json> sorted_by(const Json& list, const char* key) {
    std::vector<Json> out(list.begin(), list.end());
    std::sort(out.begin(), out.end(), [&](const Json& x, const Json& y) { return x.value(key, "") < y.value(key, ""); });
    return out;
  }

  // --- steps -------------------------------------------------------------------------------

  void edit(int index, const Step& s) {
    const ItemSpec& spec = items()[s.item];
    const int d = s.device;
    const std::optional<std::string> held = read(d, s.item);
    if (outcome_.failed) return;
    if (s.kind == StepKind::remove && !held) return;
    std::optional<Json> r;
    if (spec.domain == "skills") {
      if (s.kind == StepKind::remove) {
        r = call(d, "skills.remove", Json{{"id", spec.id}});
      } else if (!held) {
        r = call(d, "skills.create", Json{{"id", spec.id}, {"name", spec.label}, {"body", s.value}});
      } else {
        r = call(d, "skills.update", Json{{"id", spec.id}, {"body", s.value}});
      }
    } else if (spec.domain == "subagents") {
      if (s.kind == StepKind::remove) {
        r = call(d, "agents.remove", Json{{"id", spec.id}});
      } else if (!held) {
        r = call(d, "agents.create", Json{{"id", spec.id}, {"description", s.value}});
      } else {
        r = call(d, "agents.update", Json{{"id", spec.id}, {"description", s.value}});
      }
    } else if (is_project_item(spec)) {
      r = put_project_item(d, s);
    } else if (spec.domain == "mcp") {
      if (s.kind == StepKind::remove) {
        r = call(d, "mcp.remove", Json{{"id", spec.id}});
      } else {
        r = call(d, "mcp.upsert",
                 Json{{"id", spec.id}, {"label", spec.label}, {"transport", "stdio"}, {"command", s.value}});
      }
    } else {
      r = call(d, "settings.set", Json{{"theme", s.value}});
    }
    if (!r) return;
    const std::optional<std::string> now = read(d, s.item);
    if (outcome_.failed) return;
    ItemModel& m = model_[s.item];
    // The version edited over: the last one with the value held that this device can have read
    // (its own, or one another device published before this one synced), else the last one with
    // that value. Two versions may hold one value: a removal and the absence before a creation.
    int parent = -1;
    for (int v = static_cast<int>(m.versions.size()) - 1; v >= 0 && parent < 0; --v) {
      if (m.versions[v].value == held && could_have_read(d, m.versions[v])) parent = v;
    }
    for (int v = static_cast<int>(m.versions.size()) - 1; v >= 0 && parent < 0; --v) {
      if (m.versions[v].value == held) parent = v;
    }
    if (parent < 0) m.unknown = true;
    // A later version with the value held that this device may have read in a sync of two at once
    // may be the one edited over: the edit may then drop it without asking.
    for (int v = parent + 1; v < static_cast<int>(m.versions.size()); ++v) {
      if (m.versions[v].value == held && read_in_race_maybe(d, m.versions[v])) m.maybe_closed.insert(v);
    }
    const int at = ++clock_;
    m.versions.push_back(Version{parent, now, d, index, at});
    // What a device without a base may still meet beside the version edited over goes on beside
    // this one, until a user decides.
    if (parent >= 0) {
      for (const Extra& x : m.versions[parent].extras) {
        const bool decided = std::any_of(m.decisions.begin(), m.decisions.end(), [&](int t) { return t > x.at; });
        if (x.asked && !decided) m.versions.back().extras.push_back(x);
      }
    }
    m.versions.back().cleared = std::move(m.decliners);
    m.declined = false;
    m.decliners.clear();
    ++m.epoch;
    m.events.emplace_back(at, d);
    // Before its first run a device that joined has no base: its edits are its own state at
    // joining, which the vault's version is offered over.
    if (joining_.contains(d)) make_baseless(s.item, static_cast<int>(m.versions.size()) - 1);
  }

  // A version a device made that no run of its published before it lost its base: the host
  // tells it from the vault's versions by the history only. One the vault never held is the
  // device's own change, published or offered as a conflict beside the vault's version; a
  // removal, or a value the vault once held, gives way to the vault's version.
  void make_baseless(int item, int v) {
    ItemModel& m = model_[item];
    m.versions[v].baseless = true;
    const auto& value = m.versions[v].value;
    bool vault_held = !value.has_value();
    for (const auto& other : m.versions) {
      vault_held |= !other.baseless && other.value == value && published(other);
    }
    // The vault's version is the one it was made over, or one of its own line without a base
    // that a run published since (the device published its own change after joining before).
    int p = m.versions[v].parent;
    while (p >= 0 && m.versions[p].baseless) {
      if (published(m.versions[p])) m.versions[v].extras.push_back(Extra{m.versions[p].value, !vault_held, clock_});
      p = m.versions[p].parent;
    }
    if (p < 0) {
      m.unknown = true;
      return;
    }
    m.versions[v].extras.push_back(Extra{m.versions[p].value, !vault_held, clock_});
  }

  // Whether device d may have read the version in a sync of two at once with its device: in
  // append-only mode nothing holds the two together, so either may read the head the other
  // wrote first. (Strict devices both read the head before either writes.)
  bool read_in_race_maybe(int d, const Version& v) const {
    if (options_.mode != RemoteMode::append_only || v.device < 0 || v.device == d) return false;
    const auto& theirs = syncs_[v.device];
    const auto published = std::upper_bound(theirs.begin(), theirs.end(), v.at);
    return published != theirs.end() && racing_syncs_.contains(*published) &&
           std::ranges::find(syncs_[d], *published) != syncs_[d].end();
  }

  // Whether device d can have read the version: it is the initial one or d's own, or its device
  // synced after making it and d synced after that.
  bool could_have_read(int d, const Version& v) const {
    if (v.device < 0 || v.device == d) return true;
    const auto& theirs = syncs_[v.device];
    const auto published = std::upper_bound(theirs.begin(), theirs.end(), v.at);
    if (published == theirs.end()) return false;
    const auto& mine = syncs_[d];
    return std::upper_bound(mine.begin(), mine.end(), *published) != mine.end();
  }

  // Whether device d rejected an item of the key when a version with that value already
  // existed: the version it declined may be the one the others end with, and d keeps apart.
  bool declined_by(int d, const ItemModel& m, const std::optional<std::string>& value) const {
    for (const auto& [device, count] : m.rejects) {
      if (device != d) continue;
      for (size_t v = 0; v < count && v < m.versions.size(); ++v) {
        if (m.versions[v].value == value) return true;
      }
    }
    return false;
  }

  void approve_step(const Step& s, bool approve) {
    auto st = state(s.device);
    if (!st) return;
    std::vector<Json> candidates;
    for (const auto& p : sorted_by((*st)["pendingApprovals"], "entityId")) {
      const bool conflict = p.value("reason", "") == "conflict";
      if (s.side == 1 && !is_local_side(p)) continue;
      if (s.side == 2 && (!conflict || is_local_side(p))) continue;
      candidates.push_back(p);
    }
    if (candidates.empty()) return;
    decide(s.device, candidates[static_cast<size_t>(s.pick) % candidates.size()], (*st)["pendingApprovals"], approve);
  }

  void decide_together(const Step& s) {
    auto sa = state(s.device);
    auto sb = state(s.other);
    if (!sa || !sb) return;
    auto conflicts = [&](const Json& st) {
      std::map<int, std::vector<Json>> out;
      for (const auto& p : sorted_by(st["pendingApprovals"], "label")) {
        if (p.value("reason", "") == "conflict" && item_of(p) >= 0) out[item_of(p)].push_back(p);
      }
      return out;
    };
    const auto ca = conflicts(*sa);
    const auto cb = conflicts(*sb);
    std::vector<int> both;
    for (const auto& [item, _] : ca) {
      if (cb.contains(item)) both.push_back(item);
    }
    if (both.empty()) return;
    const int item = both[static_cast<size_t>(s.pick) % both.size()];
    auto own_side = [](const std::vector<Json>& sides) {
      for (const auto& p : sides) {
        if (is_local_side(p)) return p;
      }
      return sides.front();
    };
    if (!decide(s.device, own_side(ca.at(item)), (*sa)["pendingApprovals"], true)) return;
    if (!decide(s.other, own_side(cb.at(item)), (*sb)["pendingApprovals"], true)) return;
    race(s.device, s.other, s.own_read);
  }

  void run_step(int index, const Step& s) {
    if (std::getenv("KIVO_SIM_TRACE")) fmt::print(stderr, "STEP {}", describe(options_, {s}));
    const bool edits = s.kind == StepKind::put || s.kind == StepKind::remove;
    if (!edits && s.kind != StepKind::password) {
      if (!catch_up(s.device)) return;
      if ((s.kind == StepKind::race || s.kind == StepKind::decide_together || s.kind == StepKind::absence) &&
          !catch_up(s.other)) {
        return;
      }
    }
    switch (s.kind) {
      case StepKind::put:
      case StepKind::remove: edit(index, s); break;
      case StepKind::sync: sync(s.device); break;
      case StepKind::race: race(s.device, s.other, s.own_read); break;
      case StepKind::approve: approve_step(s, true); break;
      case StepKind::reject: approve_step(s, false); break;
      case StepKind::decide_together: decide_together(s); break;
      case StepKind::restore: restore_step(index, s); break;
      case StepKind::rejoin: rejoin_step(s); break;
      case StepKind::absence: absence_step(index, s); break;
      case StepKind::kill_upload: kill_upload_step(s); break;
      case StepKind::password: password_step(index, s); break;
    }
    note_cleanup();
  }

  // --- steps over time ---------------------------------------------------------------------

  std::unique_ptr<HostProcess> open_host(int d) {
    auto host = std::make_unique<HostProcess>(host_options(d));
    host->handshake();
    return host;
  }

  // The version of an item whose value device d held: the latest with that value that d made or
  // that had reached the vault (another device's edit not published yet cannot be it).
  int version_held(int item, const std::optional<std::string>& held, int d) const {
    const ItemModel& m = model_[item];
    for (int v = static_cast<int>(m.versions.size()) - 1; v >= 0; --v) {
      const Version& version = m.versions[v];
      if (version.value == held && (version.device == d || published(version))) return v;
    }
    return -1;
  }

  // A device that joined again has no base: it tells the versions the vault held from its own
  // changes by the vault's history, and cleanup may have removed every revision that held the
  // one it keeps. Such an item is left to the host's join, as its own changes are.
  bool forget_cleaned_away(int d) {
    if (last_cleanup_ < 0) return true;
    for (size_t i = 0; i < items().size(); ++i) {
      const auto held = read(d, static_cast<int>(i));
      if (outcome_.failed) return false;
      if (!held) continue;
      const int v = version_held(static_cast<int>(i), held, d);
      if (v >= 0 && model_[i].versions[v].at >= last_cleanup_) continue;
      // The host may take what it holds for its own change: one more side beside each open
      // version, or the item where the vault lacks it.
      ItemModel& m = model_[i];
      for (int o : open_versions(m)) {
        Version& open = m.versions[o];
        if (open.value != held) open.extras.push_back(Extra{held, open.value.has_value(), clock_});
      }
    }
    return true;
  }

  // The versions nobody edited on top of (a restore wrote over the ones it closed).
  static std::vector<int> open_versions(const ItemModel& m) {
    std::vector<bool> has_child(m.versions.size(), false);
    for (const auto& v : m.versions) {
      if (v.parent >= 0) has_child[v.parent] = true;
    }
    for (int v : m.closed) has_child[v] = true;
    std::vector<int> out;
    for (size_t v = 0; v < m.versions.size(); ++v) {
      if (!has_child[v]) out.push_back(static_cast<int>(v));
    }
    return out;
  }

  // Whether device d synced alone between two readings of the clock.
  bool ran_alone_between(int d, int from, int to) const {
    for (int at : syncs_[d]) {
      if (at > from && at < to && !racing_syncs_.contains(at)) return true;
    }
    return false;
  }

  // Whether device d synced alone after the clock read `at`.
  bool published_since(int d, int at) const {
    const auto& theirs = syncs_[d];
    for (auto it = std::upper_bound(theirs.begin(), theirs.end(), at); it != theirs.end(); ++it) {
      if (!written_over_maybe(*it)) return true;
    }
    return false;
  }

  // Whether a sync at that clock may have had its publish written over: two strict devices at
  // once. In append-only mode each device writes a head of its own, so both publish.
  bool written_over_maybe(int at) const {
    return options_.mode == RemoteMode::strict && racing_syncs_.contains(at);
  }

  // Whether a version had reached the vault by the simulation's clock now: its device synced after
  // making it, alone (of two writes that race, one may be written over, and published later).
  bool published(const Version& v) const {
    if (v.device < 0) return true;
    return v.at >= 0 && published_since(v.device, v.at);
  }

  // A restore is the user's choice of a whole configuration, written over the vault's: every item
  // gets the restored value as an edit of the restoring device on top of every version the vault
  // holds or held and of what the device holds. Edits of other devices not yet published are
  // concurrent with it. The restoring device then approves what the restore asks.
  void restore_step(int index, const Step& s) {
    const int d = s.device;
    auto history = call(d, "configSync.listHistory");
    if (!history) return;
    std::vector<std::string> earlier;
    for (const auto& e : *history) {
      const std::string id = e.value("revisionId", "");
      if (!e.value("current", false) && revisions_.contains(id)) earlier.push_back(id);
    }
    if (earlier.empty()) return;
    const std::string target = earlier[static_cast<size_t>(s.pick) % earlier.size()];
    const std::vector<std::optional<std::string>> restored = revisions_.at(target);
    // A project the restored revision does not hold is the user's choice too: it goes with the
    // rest of what the revision lacks, from the device that made it as well.
    for (const auto& [project, _] : creator_) {
      const auto held_then = revision_projects_.find(target);
      if (held_then == revision_projects_.end()) continue;
      if (held_then->second.contains(project)) {
        restored_away_.erase(project);
      } else {
        restored_away_.insert(project);
      }
    }
    std::vector<std::optional<std::string>> held;
    for (size_t i = 0; i < items().size(); ++i) held.push_back(read(d, static_cast<int>(i)));
    if (outcome_.failed) return;
    for (size_t i = 0; i < items().size(); ++i) {
      ItemModel& m = model_[i];
      // Restoring the absence of an item the vault never held, nor this device, deletes nothing
      // (a sync of two at once may have published a version too).
      const bool never_held = std::none_of(m.versions.begin(), m.versions.end(), [&](const Version& v) {
        if (!v.value) return false;
        if (v.device < 0) return true;
        const auto& theirs = syncs_[v.device];
        return std::upper_bound(theirs.begin(), theirs.end(), v.at) != theirs.end();
      });
      if (!restored[i] && !held[i] && never_held) continue;
      const int parent = version_held(static_cast<int>(i), held[i], d);
      if (parent < 0) m.unknown = true;
      for (size_t v = 0; v < m.versions.size(); ++v) {
        const Version& version = m.versions[v];
        if (published(version)) {
          m.closed.insert(static_cast<int>(v));
        } else if (version.device >= 0) {
          const auto& theirs = syncs_[version.device];
          if (std::upper_bound(theirs.begin(), theirs.end(), version.at) != theirs.end()) {
            m.maybe_closed.insert(static_cast<int>(v));
          }
        }
      }
      if (parent >= 0) m.closed.insert(parent);
      // A version some device declined stays declined there when the restore brings it back;
      // the restoring device is asked again.
      m.decliners.erase(d);
      m.declined = !m.decliners.empty();
      m.versions.push_back(Version{parent, restored[i], d, index});
      m.versions.back().restore = true;
      ++m.epoch;
      m.events.emplace_back(++clock_, d);
      m.versions.back().at = clock_;
      // A conflict another device decided and has not published yet: its choice crosses the
      // restore, and the host asks again between the two (a choice of the value the restore
      // brings crosses nothing).
      for (const Choice& c : choices_[static_cast<int>(i)]) {
        if (c.device == d || published_since(c.device, c.at) || c.value == restored[i]) continue;
        m.versions.push_back(Version{-1, c.value, c.device, -1, ++clock_});
      }
    }
    auto r = call(d, "configSync.restore", Json{{"acknowledgePropagation", true}, {"revisionId", target}});
    if (!r) return;
    syncs_[d].push_back(++clock_);  // the restore publishes
    last_[d] = *r;
    for (const auto& p : (*r)["pendingApprovals"]) {
      const int item = item_of(p);
      if (item >= 0 && restored[item] == held[item]) {
        fail("a restored item equal to what a device holds is not asked for",
             fmt::format("{} restored {} and is asked for {} \"{}\" ({}), which it holds as restored: {}",
                         device_name(d), target, p.value("entityId", ""), p.value("label", ""),
                         p.value("reason", ""), shown(held[item])));
        return;
      }
    }
    if (!check_state(d, *r)) return;
    std::set<std::string> round;
    approve_all(d, round);
    if (outcome_.failed) return;
    std::set<int> waiting;
    for (const auto& p : last_[d]["pendingApprovals"]) waiting.insert(item_of(p));
    for (size_t i = 0; i < items().size(); ++i) {
      // A version declined somewhere is not asked for again, so it may not come.
      if (waiting.contains(static_cast<int>(i)) || model_[i].declined) continue;
      const auto now = read(d, static_cast<int>(i));
      if (outcome_.failed) return;
      if (now != restored[i]) {
        const ItemSpec& spec = items()[i];
        fail("a restore leaves the restoring device with the restored set",
             fmt::format("{} restored {} and approved what it asked: {}/{} is {}, the revision holds {}", device_name(d),
                         target, spec.domain, spec.id, shown(now), shown(restored[i])));
        return;
      }
    }
  }

  // Disconnecting forgets the base: what the device changed since it last synced has nothing
  // to be told apart from, so the model does not say which version of those items wins.
  void rejoin_step(const Step& s) {
    const int d = s.device;
    const int since = syncs_[d].empty() ? 0 : syncs_[d].back();
    ++clock_;
    for (size_t i = 0; i < model_.size(); ++i) {
      ItemModel& m = model_[i];
      for (size_t v = 0; v < m.versions.size(); ++v) {
        if (m.versions[v].device == d && m.versions[v].at > since && !m.versions[v].baseless) {
          make_baseless(static_cast<int>(i), static_cast<int>(v));
        }
      }
      // Its declines go with its configuration.
      m.decliners.erase(d);
      m.declined = !m.decliners.empty();
    }
    chosen_[d].clear();
    if (!call(d, "configSync.disconnect")) return;
    if (!call(d, "configSync.configure", setup())) return;
    // A device that joins is asked anew.
    decided_[d].clear();
    joining_.insert(d);
    auto st = state(d);
    if (st) last_[d] = *st;
  }

  // Device `device` stays away while `other` edits an item of its own and syncs, several times:
  // in strict mode more often than the hosts' cleanup keeps revisions, so that the host's own
  // cleanup removes the away device's base.
  void absence_step(int index, const Step& s) {
    const int e = s.other;
    int item = -1;
    for (size_t i = 0; i < items().size() && item < 0; ++i) {
      const bool mine = options_.actions.contains(ActionKind::concurrent_edits) ||
                        static_cast<int>(i) % options_.devices == e;
      if (mine) item = static_cast<int>(i);
    }
    if (item < 0) return;
    const int edits = kCleanupKeep + s.pick % 2;
    for (int k = 0; k < edits; ++k) {
      Step put;
      put.kind = StepKind::put;
      put.device = e;
      put.item = item;
      put.value = fmt::format("{}{}w{}", device_name(e), index + 1, k + 1);
      edit(index, put);
      if (outcome_.failed || !sync(e)) return;
    }
  }

  // The host is killed while a sync uploads, and the server keeps half of what arrived under the
  // object's name; the host starts again on its data folder and syncs. A sync with nothing to
  // upload simply ends.
  void kill_upload_step(const Step& s) {
    const int d = s.device;
    FakeDavOptions cut;
    cut.keep_half_of_cut_put = kill_cut(options_.mode, s.pick);
    dav_.set_options(cut);
    const int64_t id = hosts_[d]->send_request("configSync.syncNow");
    bool held = false;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (dav_.held_put(20ms)) {
        held = true;
        break;
      }
      if (hosts_[d]->answered(Json(id))) break;
      hosts_[d]->notification_arrives("(none)", 20ms);
    }
    if (!held) {
      dav_.set_options({});
      syncs_[d].push_back(++clock_);
      if (run_ok(d, hosts_[d]->wait_response(Json(id), 60s))) note_revision(d);
      return;
    }
    hosts_[d]->kill_now(9);
    hosts_[d]->wait_exit();
    const bool kept = dav_.kept_cut_put(20s).has_value();
    dav_.set_options({});
    if (!kept) {
      fail("a killed upload leaves half an object", fmt::format("{}: the cut upload was never stored", device_name(d)));
      return;
    }
    hosts_[d] = open_host(d);
    sync(d);
  }

  // --- settling ---------------------------------------------------------------------------

  // The seed's rule for a conflict: the side whose digest sorts first, or last. Every device
  // that shows the conflict picks the same version by it, as users who agree would; a rule by
  // side ("(local)", say) has devices that decide before they see each other's decision pick
  // different versions for good.
  bool lowest_digest() const { return options_.seed % 2 == 0; }

  // Approves everything that waits on the device after a sync, but a conflict another device
  // decided earlier in the round: a user who decides on one device and syncs, then looks at
  // the others. (Two devices deciding one conflict differently at once is a step of its own.)
  // The number of decisions made.
  int approve_all(int d, std::set<std::string>& decided_in_round) {
    int decisions = 0;
    std::set<std::string> waiting;  // items that wait for a dependency
    for (int n = 0; n < kMaxApprovalsPerSync && !outcome_.failed; ++n) {
      const Json pending = last_[d]["pendingApprovals"];
      std::optional<Json> pick;
      for (const auto& p : sorted_by(pending, "entityId")) {
        if (waiting.contains(p.value("id", "")) || p.value("reason", "") == "conflict") continue;
        pick = p;
        break;
      }
      if (!pick) {
        std::map<std::string, std::vector<Json>> conflicts;
        for (const auto& p : sorted_by(pending, "label")) {
          const std::string key = p.value("domain", "") + "/" + label_stem(p.value("label", ""));
          if (p.value("reason", "") == "conflict" && !waiting.contains(p.value("id", "")) &&
              !decided_in_round.contains(key)) {
            conflicts[key].push_back(p);
          }
        }
        if (conflicts.empty()) return decisions;
        decided_in_round.insert(conflicts.begin()->first);
        std::vector<Json> sides = conflicts.begin()->second;
        std::sort(sides.begin(), sides.end(),
                  [](const Json& x, const Json& y) { return x.value("digest", "") < y.value("digest", ""); });
        pick = lowest_digest() ? sides.front() : sides.back();
      }
      bool applied = false;
      if (!decide(d, *pick, pending, true, &applied)) return decisions;
      if (!applied) {
        waiting.insert(pick->value("id", ""));
        continue;
      }
      ++decisions;
    }
    if (!outcome_.failed) {
      fail("nothing stays stuck", fmt::format("{} still shows items after {} approvals: {}", device_name(d),
                                              kMaxApprovalsPerSync, last_[d]["pendingApprovals"].dump()));
    }
    return decisions;
  }

  size_t puts() {
    size_t n = 0;
    for (const auto& r : dav_.server().requests()) n += r.method == "PUT";
    return n;
  }

  std::string summary() {
    std::string out;
    for (int d = 0; d < options_.devices; ++d) {
      out += fmt::format("\n  {}: status {}, revision {}, waiting [", device_name(d), last_[d].value("status", "?"),
                         last_[d].value("lastRevisionId", "-"));
      for (const auto& p : last_[d]["pendingApprovals"]) {
        out += fmt::format(" {} \"{}\" ({});", p.value("entityId", ""), p.value("label", ""), p.value("reason", ""));
      }
      out += " ]";
    }
    return out;
  }

  void settle() {
    for (int round = 0; round < kSettleRounds; ++round) {
      dav_.server().clear_requests();
      int decisions = 0;
      std::set<std::string> decided_in_round;
      for (int d = 0; d < options_.devices; ++d) {
        if (!sync(d)) return;
        decisions += approve_all(d, decided_in_round);
        if (outcome_.failed) return;
      }
      bool waiting = false;
      for (int d = 0; d < options_.devices; ++d) waiting |= !last_[d]["pendingApprovals"].empty();
      if (puts() == 0 && decisions == 0 && !waiting) return;
    }
    fail("nothing stays stuck",
         fmt::format("still not idle after {} rounds of every device syncing and approving:{}", kSettleRounds,
                     summary()));
  }

  // --- the end state ----------------------------------------------------------------------

  void check_end() {
    // The round that ended the settle uploaded nothing; so must one more.
    dav_.server().clear_requests();
    for (int d = 0; d < options_.devices; ++d) {
      if (!sync(d)) return;
    }
    if (puts() != 0) {
      fail("an idle run after convergence uploads nothing",
           fmt::format("{} PUT requests in a round after the devices went idle", puts()));
      return;
    }
    for (int d = 0; d < options_.devices; ++d) {
      if (last_[d].value("status", "") != "upToDate" ||
          last_[d].value("lastRevisionId", "") != last_[0].value("lastRevisionId", "")) {
        fail("every device holds the same configuration",
             fmt::format("the devices went idle on different revisions or states:{}", summary()));
        return;
      }
    }
    for (int d = 0; d < options_.devices; ++d) {
      const auto extra = strangers(d);
      if (!extra.empty()) {
        fail("no duplicate under a new id", fmt::format("{} holds {}, which no user made", device_name(d),
                                                        fmt::join(extra, ", ")));
        return;
      }
    }
    std::map<std::string, std::string> logical_ids;
    if (!check_projects(logical_ids)) return;
    std::vector<std::vector<std::optional<std::string>>> held(options_.devices);
    for (int d = 0; d < options_.devices; ++d) {
      for (size_t i = 0; i < items().size(); ++i) held[d].push_back(read(d, static_cast<int>(i)));
      if (outcome_.failed) return;
    }
    for (size_t i = 0; i < items().size(); ++i) {
      if (!check_item(static_cast<int>(i), held)) return;
    }
  }

  // Whether w ends a line of edits by one device that no run of its published and that returns
  // to the value the line began on (the device undid them); `cleared` collects the decliners
  // the line's edits ended.
  bool undone_line(const ItemModel& m, const Version& w, std::map<int, std::optional<std::string>>* cleared) const {
    if (cleared) cleared->insert(w.cleared.begin(), w.cleared.end());
    for (int a = w.parent; a >= 0; a = m.versions[a].parent) {
      const Version& own = m.versions[a];
      if (own.device != w.device || ran_alone_between(w.device, own.at, w.at)) return own.value == w.value;
      if (cleared) cleared->insert(own.cleared.begin(), own.cleared.end());
    }
    return false;
  }

  // The end state of one item. The devices that declined a version since its last edit may keep
  // apart: each holds an open version or what it held when it declined. The others agree on an
  // open version; where several are open (concurrent edits), or a device without a base met the
  // kept one with another, every version dropped was dropped by a user's decision.
  bool check_item(int i, const std::vector<std::vector<std::optional<std::string>>>& held) {
    const ItemModel& m = model_[i];
    const ItemSpec& spec = items()[i];
    const std::string name = spec.domain + "/" + spec.id;
    // A line of edits its device undid before publishing changed nothing: whoever declined
    // before it still keeps apart.
    std::map<int, std::optional<std::string>> decliners = m.decliners;
    for (int v : open_versions(m)) {
      std::map<int, std::optional<std::string>> cleared;
      if (undone_line(m, m.versions[v], &cleared)) decliners.insert(cleared.begin(), cleared.end());
    }
    // A device that rejected a version before the item's last edit keeps apart too when it still
    // holds what it held then and the others end on a version there was then (a decision dropped
    // the edits since): the version it declined may be the one the vault settled on.
    std::map<int, std::optional<std::string>> earlier;
    for (int d = 0; d < options_.devices; ++d) {
      const auto it = apart_[d].find(i);
      if (!decliners.contains(d) && it != apart_[d].end() && held[d][i] == it->second) earlier[d] = it->second;
    }
    for (int d = 0; d < options_.devices; ++d) {
      if (decliners.contains(d) || earlier.contains(d)) continue;
      for (const auto& [e, then] : earlier) {
        if (held[e][i] != held[d][i] && rejected_among_[i][e].contains(held[d][i])) decliners.emplace(e, then);
      }
      break;
    }
    int first = -1;
    for (int d = 0; d < options_.devices; ++d) {
      if (decliners.contains(d)) continue;
      if (first < 0) {
        first = d;
      } else if (held[d][i] != held[first][i]) {
        return fail("every device holds the same configuration",
                    fmt::format("{}: {} holds {}, {} holds {}", name, device_name(first), shown(held[first][i]),
                                device_name(d), shown(held[d][i])));
      }
    }
    if (m.unknown) return true;
    const std::vector<int> open = open_versions(m);
    auto decided_after = [&](int at) {
      return std::any_of(m.decisions.begin(), m.decisions.end(), [&](int t) { return t > at; });
    };
    // Whether the value is one the open versions allow; `by_decision` is set when it stands
    // only as a user's choice (an extra the host offers as a conflict).
    auto allowed = [&](const std::optional<std::string>& value, bool* by_decision) {
      bool own = false, extra = false, asked = true;
      for (int v : open) {
        own |= m.versions[v].value == value;
        for (const Extra& x : m.versions[v].extras) {
          if (x.value != value) continue;
          extra = true;
          if (!x.asked || decided_after(x.at)) asked = false;
        }
      }
      if (by_decision) *by_decision = !own && extra && asked;
      return own || extra;
    };
    for (const auto& [d, then] : decliners) {
      if (!allowed(held[d][i], nullptr) && held[d][i] != then) {
        return fail("a device that declined holds an open version or what it held",
                    fmt::format("{}: {} declined it holding {}, and ends with {}, none of the open versions", name,
                                device_name(d), shown(then), shown(held[d][i])));
      }
    }
    if (first < 0) return true;
    const auto& end = held[first][i];
    bool undecided = false;
    if (allowed(end, &undecided)) {
      if (undecided) {
        return fail("a concurrent edit is there or offered until decided",
                    fmt::format("{}: every device holds {}, which a device without a base held beside the open "
                                "version, and no user chose it",
                                name, shown(end)));
      }
      // Of concurrent versions, each one dropped was dropped by a decision made after it.
      for (int v : open) {
        const Version& w = m.versions[v];
        if (w.value == end || decided_after(w.at) || m.maybe_closed.contains(v)) continue;
        // A version of a device without a base that gives way to the vault's, or was asked about.
        const bool gave_way = std::any_of(w.extras.begin(), w.extras.end(), [&](const Extra& x) {
          return x.value == end && (!x.asked || decided_after(x.at));
        });
        if (gave_way) continue;
        // A restore of a value the kept version's line held before is no change against the
        // base of the devices that edited it (they held that value): the merge keeps the edit.
        const bool unchanged = w.restore && std::any_of(open.begin(), open.end(), [&](int k) {
          const Version& kept = m.versions[k];
          if (kept.value != end) return false;
          for (int a = kept.parent; a >= 0; a = m.versions[a].parent) {
            if (m.versions[a].value == w.value) return true;
          }
          return false;
        });
        if (unchanged) continue;
        // An edit that makes the change a restore on the kept version's line made over the same
        // version (published, the restore wrote over it) agrees with the restore: the merge of
        // the two finds the same value on both sides, and the kept edit was made over it.
        const bool agreed = w.parent >= 0 && m.closed.contains(w.parent) &&
                            std::any_of(open.begin(), open.end(), [&](int k) {
                              const Version& kept = m.versions[k];
                              if (kept.value != end) return false;
                              for (int a = kept.parent; a >= 0; a = m.versions[a].parent) {
                                const Version& r = m.versions[a];
                                if (r.restore && r.value == w.value && r.at > m.versions[w.parent].at) return true;
                              }
                              return false;
                            });
        if (agreed) continue;
        // An edit its device undid before any run of its published it changed nothing.
        if (undone_line(m, w, nullptr)) continue;
        const std::string who = w.device >= 0 ? fmt::format("{} at step {}", device_name(w.device), w.step + 1) : "nobody";
        return fail("a concurrent edit is there or offered until decided",
                    fmt::format("{}: every device holds {}; the concurrent version {} ({}) is gone and no user "
                                "decided the item after it",
                                name, shown(end), shown(w.value), who));
      }
      return true;
    }
    if (open.size() == 1) {
      const Version& v = m.versions[open.front()];
      const std::string who = v.device >= 0 ? fmt::format("{} at step {}", device_name(v.device), v.step + 1) : "nobody";
      if (!v.value && end) {
        return fail("nothing deleted without a concurrent edit comes back",
                    fmt::format("{} was removed by {} and no device edited it since, yet every device holds {}", name,
                                who, shown(end)));
      }
      return fail("every edit no other device changed concurrently is there",
                  fmt::format("{}: the last edit ({} by {}) was edited over by nobody, yet every device holds {}", name,
                              shown(v.value), who, shown(end)));
    }
    std::string versions;
    for (int v : open) versions += " " + shown(m.versions[v].value);
    return fail("a concurrent edit is there or offered until decided",
                fmt::format("{}: every device holds {}, none of the concurrent versions{}", name, shown(end), versions));
  }

  Options options_;
  FakeWebDav& dav_ = world().dav;
  std::vector<std::unique_ptr<HostProcess>> hosts_;
  std::vector<Json> last_;  // the last state each device showed
  std::vector<ItemModel> model_;
  std::vector<std::map<std::string, int>> decided_;  // per device: decision key -> item epoch
  int clock_ = 0;                                     // counts syncs, edits and decisions
  std::vector<std::vector<int>> syncs_;               // per device: when it synced, ascending
  std::map<std::string, int> creator_;                // project or group name -> the device that made it
  // What a revision holds, by revision id, as read on a device that synced with it.
  std::map<std::string, std::vector<std::optional<std::string>>> revisions_;
  std::set<std::string> unsure_revisions_;
  // By device, the items it rejected a version of and what it held then.
  std::map<int, std::map<int, std::optional<std::string>>> apart_;
  // By item and device, the values of every version there was when the device rejected one.
  std::map<int, std::map<int, std::set<std::optional<std::string>>>> rejected_among_;
  // The projects each known revision holds, and those a restore of a revision without them took
  // away: no device need hold those any more.
  std::map<std::string, std::set<std::string>> revision_projects_;
  std::set<std::string> restored_away_;
  std::set<int> joining_;  // devices that joined again and have not run since
  int last_cleanup_ = -1;  // when a host's cleanup last removed revisions
  std::set<std::string> revision_objects_;  // the revisions the server held at the last look
  // The vault's backup passwords, oldest first: the last is the newest, the one every device must
  // take. Those of changes another change wrote over, and the devices whose vault key is lost.
  std::vector<std::string> passwords_{kPassword};
  std::vector<std::string> lost_passwords_;
  std::set<int> locked_;
  std::set<int> untold_;  // told success for a change written over, not yet told otherwise
  std::set<int> told_;         // told of it since by a run, and no run recorded since
  // The sides chosen in conflicts, by item: which device chose which value, and when.
  struct Choice {
    int device;
    std::optional<std::string> value;
    int at;
  };
  std::map<int, std::vector<Choice>> choices_;
  std::set<int> racing_syncs_;  // the clock of every sync of two devices at once
  // Per device: the conflicts it decided since its last run alone, item -> when.
  std::vector<std::map<int, int>> chosen_;
  // What a revision holds of a decided item, by the device that decided it and ran on it.
  struct Promise {
    int device;
    int item;
    int at;
    std::string revision;
    std::optional<std::string> value;
  };
  std::vector<Promise> promises_;
  Outcome outcome_;
};

}  // namespace

std::string_view action_name(ActionKind k) {
  switch (k) {
    case ActionKind::skills: return "skills";
    case ActionKind::subagents: return "subagents";
    case ActionKind::mcp: return "mcp";
    case ActionKind::settings: return "settings";
    case ActionKind::sync: return "sync";
    case ActionKind::race_both_win: return "raceBothWin";
    case ActionKind::race_own_read: return "raceOwnRead";
    case ActionKind::approve: return "approve";
    case ActionKind::reject: return "reject";
    case ActionKind::decide_together: return "decideTogether";
    case ActionKind::concurrent_edits: return "concurrentEdits";
    case ActionKind::projects: return "projects";
    case ActionKind::restore: return "restore";
    case ActionKind::rejoin: return "rejoin";
    case ActionKind::absence: return "absence";
    case ActionKind::kill_upload: return "killUpload";
    case ActionKind::password: return "password";
  }
  return "?";
}

const std::vector<ActionKind>& all_actions() {
  static const std::vector<ActionKind> all = {
      ActionKind::skills,        ActionKind::subagents,     ActionKind::mcp,     ActionKind::settings,
      ActionKind::sync,          ActionKind::race_both_win, ActionKind::race_own_read, ActionKind::approve,
      ActionKind::reject,        ActionKind::decide_together, ActionKind::concurrent_edits,
      ActionKind::projects,      ActionKind::restore,       ActionKind::rejoin,        ActionKind::absence,
      ActionKind::kill_upload,   ActionKind::password};
  return all;
}

std::set<ActionKind> ci_actions() {
  // Every action; one goes off here only while a known fault keeps it off, with the reason.
  return {all_actions().begin(), all_actions().end()};
}

std::string_view mode_name(RemoteMode m) { return m == RemoteMode::strict ? "strict" : "appendOnly"; }

std::vector<Step> draw_steps(const Options& options) {
  std::mt19937_64 rng(options.seed * 2 + (options.mode == RemoteMode::strict ? 0 : 1));
  auto below = [&](int n) { return static_cast<int>(rng() % static_cast<uint64_t>(n)); };
  auto weight = [](ActionKind k) {
    switch (k) {
      case ActionKind::skills: return 4;
      case ActionKind::subagents: return 3;
      case ActionKind::mcp: return 2;
      case ActionKind::settings: return 2;
      case ActionKind::sync: return 6;
      case ActionKind::race_both_win: return 1;
      case ActionKind::race_own_read: return 1;
      case ActionKind::approve: return 4;
      case ActionKind::reject: return 1;
      case ActionKind::decide_together: return 1;
      case ActionKind::concurrent_edits: return 0;
      case ActionKind::projects: return 3;
      case ActionKind::restore: return 1;
      case ActionKind::rejoin: return 1;
      case ActionKind::absence: return 1;
      case ActionKind::kill_upload: return 1;
      case ActionKind::password: return 1;
    }
    return 0;
  };
  std::vector<ActionKind> table;
  for (ActionKind k : all_actions()) {
    if (options.actions.contains(k)) table.insert(table.end(), weight(k), k);
  }
  std::vector<Step> steps;
  if (table.empty()) return steps;
  for (int i = 0; i < options.steps; ++i) {
    const ActionKind k = table[below(static_cast<int>(table.size()))];
    Step s;
    s.device = below(options.devices);
    s.other = (s.device + 1 + below(options.devices - 1)) % options.devices;
    s.pick = below(8);
    switch (k) {
      case ActionKind::skills:
      case ActionKind::subagents:
      case ActionKind::mcp:
      case ActionKind::settings: {
        const auto choices = items_of(k == ActionKind::settings ? "application" : action_name(k));
        s.item = choices[below(static_cast<int>(choices.size()))];
        if (!options.actions.contains(ActionKind::concurrent_edits)) s.device = s.item % options.devices;
        s.kind = k != ActionKind::settings && below(4) == 0 ? StepKind::remove : StepKind::put;
        s.value = device_name(s.device) + std::to_string(i + 1);
        break;
      }
      case ActionKind::sync: s.kind = StepKind::sync; break;
      case ActionKind::race_both_win:
      case ActionKind::race_own_read:
        s.kind = StepKind::race;
        s.own_read = k == ActionKind::race_own_read;
        break;
      case ActionKind::approve:
        s.kind = StepKind::approve;
        s.side = below(3);
        break;
      case ActionKind::reject: s.kind = StepKind::reject; break;
      case ActionKind::decide_together:
        s.kind = StepKind::decide_together;
        s.own_read = below(2) == 1;
        break;
      case ActionKind::concurrent_edits: break;
      case ActionKind::projects: {
        std::vector<int> choices = items_of("memory");
        for (int i : items_of("instructions")) choices.push_back(i);
        s.item = choices[below(static_cast<int>(choices.size()))];
        if (!options.actions.contains(ActionKind::concurrent_edits)) {
          s.device = project_owner(items()[s.item], options.devices);
        }
        s.kind = below(4) == 0 ? StepKind::remove : StepKind::put;
        s.value = device_name(s.device) + std::to_string(i + 1);
        break;
      }
      case ActionKind::restore: s.kind = StepKind::restore; break;
      case ActionKind::rejoin: s.kind = StepKind::rejoin; break;
      case ActionKind::absence: s.kind = StepKind::absence; break;
      case ActionKind::kill_upload: s.kind = StepKind::kill_upload; break;
      case ActionKind::password:
        s.kind = StepKind::password;
        s.own_read = below(2) == 1;
        break;
    }
    s.number = i + 1;
    steps.push_back(std::move(s));
  }
  return steps;
}

Outcome run_steps(const Options& options, const std::vector<Step>& steps) { return Simulation(options).run(steps); }

std::vector<Step> shrink(const Options& options, std::vector<Step> steps, const Outcome& first) {
  auto still_fails = [&](const std::vector<Step>& candidate) {
    const Outcome o = run_steps(options, candidate);
    return o.failed && o.invariant == first.invariant;
  };
  // Delta debugging: drop chunks, halving their size down to single steps, while the same
  // invariant still fails.
  size_t chunk = std::max<size_t>(1, steps.size() / 2);
  while (!steps.empty()) {
    bool removed = false;
    for (size_t start = 0; start < steps.size();) {
      std::vector<Step> candidate;
      candidate.insert(candidate.end(), steps.begin(), steps.begin() + static_cast<std::ptrdiff_t>(start));
      const size_t end = std::min(steps.size(), start + chunk);
      candidate.insert(candidate.end(), steps.begin() + static_cast<std::ptrdiff_t>(end), steps.end());
      if (still_fails(candidate)) {
        steps = std::move(candidate);
        removed = true;
      } else {
        start += chunk;
      }
    }
    if (chunk == 1 && !removed) break;
    if (!removed) chunk = std::max<size_t>(1, chunk / 2);
  }
  return steps;
}

std::string describe(const Options& options, const std::vector<Step>& steps) {
  std::ostringstream out;
  out << "  (" << options.devices << " devices on one vault in " << mode_name(options.mode)
      << " mode, each configured and synced once)\n";
  int n = 0;
  for (const Step& s : steps) {
    ++n;
    out << fmt::format("  {:2}. ", s.number > 0 ? s.number : n);
    const std::string d = device_name(s.device);
    const std::string pair = d + "+" + device_name(s.other);
    switch (s.kind) {
      case StepKind::put: {
        const ItemSpec& spec = items()[s.item];
        out << fmt::format("{}: {} put {} \"{}\"", d, spec.domain, spec.id, s.value);
        break;
      }
      case StepKind::remove: out << fmt::format("{}: {} remove {}", d, items()[s.item].domain, items()[s.item].id); break;
      case StepKind::sync: out << d << ": syncNow"; break;
      case StepKind::race: out << fmt::format("{}: syncNow together ({})", pair, race_text(s.own_read)); break;
      case StepKind::approve: out << fmt::format("{}: approve waiting item #{} ({})", d, s.pick, side_text(s.side)); break;
      case StepKind::reject: out << fmt::format("{}: reject waiting item #{}", d, s.pick); break;
      case StepKind::decide_together:
        out << fmt::format("{}: each approves its own side of open conflict #{}, then syncNow together ({})", pair,
                           s.pick, race_text(s.own_read));
        break;
      case StepKind::restore:
        out << fmt::format("{}: restore earlier revision #{} of those whose content is known, approving what it asks", d,
                           s.pick);
        break;
      case StepKind::rejoin: out << d << ": disconnect, then configure the same vault again"; break;
      case StepKind::absence:
        out << fmt::format("{} away: {} edits an item of its own and syncs, {} times{}", d, device_name(s.other),
                           kCleanupKeep + s.pick % 2,
                           options.mode == RemoteMode::strict
                               ? fmt::format("; the hosts' cleanup keeps the newest {} revisions", kCleanupKeep)
                               : "");
        break;
      case StepKind::kill_upload:
        out << fmt::format("{}: syncNow, killed during its first upload under \"{}\" (the server keeps half), restarts and "
                           "syncs",
                           d, kill_cut(options.mode, s.pick));
        break;
      case StepKind::password:
        if (s.pick % 3 == 0) {
          out << fmt::format("{}: change the backup password while {} is away, then syncNow", d, device_name(s.other));
        } else if (s.pick % 3 == 1) {
          out << fmt::format("{} locked (its vault key lost while its host was down), then {}: change the backup "
                             "password",
                             device_name(s.other), d);
        } else {
          out << fmt::format("{}: change the backup password at the same moment ({})", pair, race_text(s.own_read));
        }
        break;
    }
    out << "\n";
  }
  out << "  (a locked device is unlocked with the newest password before it is used; the hosts' cleanup keeps the\n"
      << "  newest " << kCleanupKeep << " revisions in strict mode)\n";
  out << "  then every device syncs until idle, approving what waits (a conflict, on the first device of a round\n"
      << "  that shows it: the side whose digest sorts " << (options.seed % 2 == 0 ? "first" : "last") << ")\n";
  return out.str();
}

std::string check_seed(const Options& options) {
  std::vector<Step> steps = draw_steps(options);
  if (!options.keep.empty()) {
    std::vector<Step> kept;
    for (int i : options.keep) {
      if (i >= 1 && i <= static_cast<int>(steps.size())) kept.push_back(steps[i - 1]);
    }
    steps = std::move(kept);
  }
  const Outcome first = run_steps(options, steps);
  if (!first.failed) return "";
  const std::vector<Step> small = options.shrink ? shrink(options, steps, first) : steps;
  const Outcome last = options.shrink ? run_steps(options, small) : first;
  std::string actions;
  for (ActionKind k : all_actions()) {
    if (options.actions.contains(k)) actions += std::string(actions.empty() ? "" : ",") + std::string(action_name(k));
  }
  std::string report = fmt::format("seed {} ({} mode, actions {}) fails \"{}\": {}\n", options.seed,
                                   mode_name(options.mode), actions, first.invariant, first.detail);
  // The flags that draw the same sequence and run these steps of it.
  const std::set<ActionKind> ci = ci_actions();
  const bool beyond_ci = std::any_of(options.actions.begin(), options.actions.end(),
                                     [&](ActionKind k) { return !ci.contains(k); });
  std::vector<std::string> without;
  for (ActionKind k : all_actions()) {
    if ((beyond_ci || ci.contains(k)) && !options.actions.contains(k)) without.emplace_back(action_name(k));
  }
  std::vector<int> numbers;
  for (const Step& s : small) numbers.push_back(s.number);
  std::string replay = fmt::format("{} --gtest_filter=ConfigSyncSimulation.SeedsFromTheCommandLine --seed {} --mode {}",
                                   options.program, options.seed, mode_name(options.mode));
  if (options.steps != 24) replay += fmt::format(" --steps {}", options.steps);
  if (options.devices != 3) replay += fmt::format(" --devices {}", options.devices);
  if (beyond_ci) replay += " --all-actions";
  if (!without.empty()) replay += fmt::format(" --without {}", fmt::join(without, ","));
  replay += fmt::format(" --no-shrink --keep {}", numbers.empty() ? "0" : fmt::format("{}", fmt::join(numbers, ",")));
  report += options.shrink ? fmt::format("shrunk from {} to {} steps:\n", steps.size(), small.size())
                           : fmt::format("{} steps:\n", steps.size());
  report += describe(options, small);
  if (last.failed) {
    report += fmt::format("  which fails \"{}\": {}\n", last.invariant, last.detail);
  } else {
    report += "  (the shrunk steps passed when run once more: the fault depends on timing)\n";
  }
  report += fmt::format("replay (KIVO_SIM_TRACE=1 to trace): {}\n", replay);
  return report;
}

}  // namespace kivo::testing::sim
