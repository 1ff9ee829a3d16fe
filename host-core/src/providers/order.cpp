/*
 * Reads the saved id list, sorts providers by it, and moves one provider within the resulting
 * order. Listing and reordering go through the same saved_order and sort_by, so a move starts from
 * the same sequence that a listing shows. A damaged entry falls back to creation order in both,
 * and the reorder also uses the damage flag to decide whether an otherwise needless write is due.
 */
#include "providers/order.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <unordered_map>

#include <fmt/format.h>

#include "db/kv.hpp"
#include "db/settings.hpp"
#include "providers/repository.hpp"
#include "support/error.hpp"
#include "support/logging.hpp"

namespace kivo::providers {
namespace {

constexpr std::string_view kOrderLog = "kivo_desktop_host_core::providers::order";

// The flag separates the two reasons for missing ids: no entry needs no repair, while a damaged
// one is overwritten by the next reorder whose two ids are found.
struct SavedOrder {
  std::optional<std::vector<std::string>> ids;  // nullopt: no entry, or a damaged one
  bool damaged = false;
};

SavedOrder saved_order(db::Connection& conn) {
  std::optional<Json> stored;
  std::string problem;
  try {
    stored = db::kv_get(conn, db::kAppNamespace, kOrderKey);
  } catch (const Error& e) {
    problem = e.message();
  }
  if (stored && !stored->is_array()) {
    problem = fmt::format("invalid type: {}, expected a sequence", json::unexpected_text(*stored));
  } else if (stored) {
    // One element of another type spoils the whole entry: ["a", 3, "b"] yields no ids at all, not
    // "a" and "b".
    for (const auto& id : *stored) {
      if (!id.is_string()) {
        problem = fmt::format("invalid type: {}, expected a string", json::unexpected_text(id));
        break;
      }
    }
  }
  if (!problem.empty()) {
    log::warn(kOrderLog, "saved provider order is unreadable; listing providers in creation order",
              {{"error", problem}});
    return SavedOrder{std::nullopt, true};
  }
  if (!stored) return {};
  std::vector<std::string> ids;
  ids.reserve(stored->size());
  // The loop above has shown each element to be a string, which get_ref requires; the texts are
  // moved out because `stored` is not used again.
  for (auto& id : *stored) ids.push_back(std::move(id.get_ref<std::string&>()));
  return SavedOrder{std::move(ids), false};
}

void sort_by(const std::vector<std::string>& ids, std::vector<ProviderPublic>& providers) {
  // The keys are views into `ids`, which must stay unchanged while the map is in use. For ["b",
  // "a", "b"] the ranks are a = 1 and b = 2, so a comes first.
  std::unordered_map<std::string_view, size_t> position;
  for (size_t i = 0; i < ids.size(); ++i) position.insert_or_assign(ids[i], i);  // the last place counts
  auto rank = [&](const ProviderPublic& p) {
    auto it = position.find(p.id);
    // The largest rank puts unnamed providers after the named ones; as they all tie, the stable
    // sort leaves them in the order they came in.
    return it == position.end() ? SIZE_MAX : it->second;
  };
  std::ranges::stable_sort(providers, {}, rank);
}

}  // namespace

void apply_saved_order(db::Connection& conn, std::vector<ProviderPublic>& providers) {
  auto saved = saved_order(conn);
  if (saved.ids) sort_by(*saved.ids, providers);
}

bool reorder_providers(db::Connection& conn, const SecretStore& secrets, const ProviderReorderInput& input) {
  auto providers = list_providers_by_creation(conn, secrets, true);
  const auto saved = saved_order(conn);
  if (saved.ids) sort_by(*saved.ids, providers);
  std::vector<std::string> ids;
  ids.reserve(providers.size());
  // Empties the id of each provider, so `providers` must not be used after this loop.
  for (auto& p : providers) ids.push_back(std::move(p.id));
  if (ids.empty()) return false;
  auto from_it = std::ranges::find(ids, input.id);
  if (from_it == ids.end()) return false;
  auto to_it = std::ranges::find(ids, input.target_id);
  if (to_it == ids.end()) return false;
  const size_t from = static_cast<size_t>(from_it - ids.begin());
  const size_t to = static_cast<size_t>(to_it - ids.begin());
  // `insert_at` becomes an index into the list without the moved id. In [a, b, c], moving a after
  // c gives from 0, to 2, insert_at 3, then 2, hence [b, c, a]; moving c before a gives 0 with no
  // correction, hence [c, a, b].
  size_t insert_at = to + (input.placement == Placement::after ? 1 : 0);
  if (from < to) --insert_at;  // removing the moved id shifts the target forward
  // The first test covers a provider placed after itself: `insert_at` is then from + 1 with no
  // correction, and without the test it would be moved one place down, or past the end if it is
  // last.
  if (from != to && insert_at != from) {
    std::string moved = std::move(ids[from]);
    ids.erase(ids.begin() + static_cast<std::ptrdiff_t>(from));
    ids.insert(ids.begin() + static_cast<std::ptrdiff_t>(insert_at), std::move(moved));
  } else if (!saved.damaged) {
    return true;  // already in place; a damaged entry is replaced even then
  }
  // Saves the ids of the providers just listed, so ids of deleted providers and repeated ids drop
  // out, and providers that had no saved place gain one.
  db::kv_set(conn, db::kAppNamespace, kOrderKey, Json(ids));
  return true;
}

}  // namespace kivo::providers
