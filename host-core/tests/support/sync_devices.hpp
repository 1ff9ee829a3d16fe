#pragma once
// What the config sync tests with several devices do to each device's host: sync and require
// success, start two syncs at once, approve what waits as a user who takes the others' changes,
// and read what the device holds.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "fake_webdav.hpp"
#include "host_client.hpp"

namespace kivo::testing {

// A sync that must succeed and leave no error behind.
inline Json sync_ok(HostProcess& host) {
  const Json state = host.call("configSync.syncNow");
  EXPECT_FALSE(state.contains("lastError")) << state.dump();
  return state;
}

// Both devices start a sync before either answers; both must succeed.
inline void sync_together(HostProcess& a, HostProcess& b) {
  const int64_t ia = a.send_request("configSync.syncNow");
  const int64_t ib = b.send_request("configSync.syncNow");
  for (auto [host, id] : {std::pair{&a, ia}, std::pair{&b, ib}}) {
    const Json answer = host->wait_response(id, 60s);
    ASSERT_TRUE(answer.contains("result")) << answer.dump();
    EXPECT_FALSE(answer["result"].contains("lastError")) << answer.dump();
  }
}

// Both devices sync at once on a strict server that lets both conditional head writes through;
// each then reads back the head the server kept, or its own write.
inline void sync_racing_heads(FakeWebDav& dav, HostProcess& a, HostProcess& b, bool reads_own_write) {
  FakeDavOptions race;
  race.racing_conditional_writes = 2;
  race.race_reads_own_write = reads_own_write;
  dav.set_options(race);
  sync_together(a, b);
  dav.set_options({});
}

// The open items of a state in one domain.
inline std::vector<Json> pending_items(const Json& state, const std::string& domain) {
  std::vector<Json> out;
  for (const auto& a : state["pendingApprovals"]) {
    if (a["domain"] == domain) out.push_back(a);
  }
  return out;
}

// The params that approve or reject an item.
inline Json decision(const Json& item) { return Json{{"approvalId", item["id"]}, {"digest", item["digest"]}}; }

// A sync, then every waiting item approved (none may be a conflict).
inline Json settle(HostProcess& host) {
  Json state = sync_ok(host);
  while (!state["pendingApprovals"].empty()) {
    const Json& item = state["pendingApprovals"][0];
    EXPECT_NE(item["reason"], "conflict") << state.dump();
    state = host.call("configSync.approve", decision(item));
  }
  return state;
}

inline std::set<std::string> skill_names(HostProcess& host) {
  std::set<std::string> out;
  const Json listed = host.call("skills.list");
  for (const auto& s : listed["skills"]) out.insert(s["name"].get<std::string>());
  return out;
}

inline void add_skill(HostProcess& host, const std::string& name) {
  host.call("skills.create", Json{{"name", name}, {"body", "Do " + name + "."}});
}

// Two more syncs of each device, approving what they bring, then one plain sync each (an
// approval is a decision the next run publishes, so a device that approved in the second round
// shows "localChangesPending" until then); then they agree: up to date on one revision, with
// the same skills and theme.
inline void converge(const std::vector<HostProcess*>& devices) {
  for (int round = 0; round < 2; ++round) {
    for (HostProcess* d : devices) settle(*d);
  }
  for (HostProcess* d : devices) sync_ok(*d);
  const Json first = devices.front()->call("configSync.getState");
  const std::string theme = devices.front()->call("settings.get").value("theme", "");
  for (HostProcess* d : devices) {
    const Json state = d->call("configSync.getState");
    EXPECT_EQ(state["status"], "upToDate") << state.dump();
    EXPECT_EQ(state["lastRevisionId"], first["lastRevisionId"]) << state.dump();
    EXPECT_EQ(skill_names(*d), skill_names(*devices.front()));
    EXPECT_EQ(d->call("settings.get").value("theme", ""), theme);
  }
}

// A whole history as `configSync.listHistory` gives it: newest first by `createdAt` (this host
// writes UTC times as "+00:00" with 0, 3, 6 or 9 fraction digits, whose texts sort as the
// instants do), equal times by ascending revision id, the first revision last; and the same list
// at a second call.
inline void expect_newest_first(HostProcess& host) {
  const Json history = host.call("configSync.listHistory");
  ASSERT_FALSE(history.empty());
  for (size_t i = 1; i < history.size(); ++i) {
    const std::string before = history[i - 1]["createdAt"], after = history[i]["createdAt"];
    EXPECT_TRUE(before > after || (before == after && history[i - 1]["revisionId"] < history[i]["revisionId"]))
        << "entries " << i - 1 << " and " << i << " out of order: " << history.dump();
  }
  EXPECT_TRUE(history.back()["parentRevisionIds"].empty()) << history.dump();
  EXPECT_EQ(host.call("configSync.listHistory"), history);
}

// What a device that joins now is offered: the labels of its skill items (each must be a
// "newDevice" item) and the theme it then holds. The device is configured with `setup` and
// finished.
inline std::pair<std::set<std::string>, std::string> offered_to_a_new_device(std::unique_ptr<HostProcess> fresh,
                                                                             const Json& setup) {
  fresh->call("configSync.configure", setup);
  const Json state = sync_ok(*fresh);
  std::set<std::string> labels;
  for (const auto& item : state["pendingApprovals"]) {
    if (item["domain"] == "skills") {
      EXPECT_EQ(item["reason"], "newDevice") << state.dump();
      labels.insert(item["label"].get<std::string>());
    }
  }
  const std::string theme = fresh->call("settings.get").value("theme", "");
  EXPECT_EQ(fresh->finish(), 0) << fresh->stderr_text();
  return {labels, theme};
}

}  // namespace kivo::testing
