/*
 * Holds the rules for the app settings object: checking a change, merging it into the stored
 * object, repairing what is stored and dropping image bindings whose provider is gone. Validation
 * is strict and throws at the first bad value, while normalisation is lenient and replaces or
 * removes it. A change is validated, merged, normalised and pruned in that order, since the merge
 * brings back stored values that validation has not seen. A separate gate asks the database
 * whether the host is idle before the command shell may change.
 */
#include "rpc/settings_rules.hpp"

#include "plans/approval.hpp"

#include <fmt/format.h>

#include "network_proxy.hpp"
#include "providers/repository.hpp"
#include "rpc/errors.hpp"
#include "support/unicode.hpp"
#include "tools/shell.hpp"

namespace kivo::rpc {
namespace {

constexpr int64_t kMinPasteThreshold = 1;
constexpr int64_t kMaxPasteThreshold = 1'000'000;
constexpr int64_t kDefaultPasteThreshold = 600;
constexpr size_t kMaxImageModels = 128;
// The limits named Bytes are compared with the size of the text; the template limit counts
// characters through scalar_count.
constexpr size_t kMaxProviderIdBytes = 128;
constexpr size_t kMaxModelIdBytes = 256;
constexpr size_t kMaxTemplateChars = 8000;
constexpr size_t kMaxVersionBytes = 128;
constexpr std::string_view kTemplateKey = "promptEnhancementUserTemplate";
constexpr std::string_view kDraftPlaceholder = "{{draft}}";

// Being marked noreturn lets the checks below go straight on to use a value after refusing the
// wrong type.
[[noreturn]] void refuse(std::string message) { throw RpcFailure(invalid_params(std::move(message))); }

bool blank(std::string_view s) { return unicode::trim_whitespace(s).empty(); }

size_t scalar_count(std::string_view s) {
  size_t n = 0;
  // Counts the bytes that start a UTF-8 character and skips continuation bytes, whose top bits are
  // 10. "é" is C3 A9: C3 counts, A9 masks to 80 and does not, giving 1.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

bool valid_text_field(const Json& object, std::string_view key, size_t max_bytes) {
  const Json* v = json::member(object, key);
  if (!v || !v->is_string()) return false;
  const auto& s = v->get_ref<const std::string&>();
  return s.size() <= max_bytes && !blank(s);
}

bool valid_image_binding(const Json& v) {
  return valid_text_field(v, "providerId", kMaxProviderIdBytes) && valid_text_field(v, "modelId", kMaxModelIdBytes);
}

// Both ends are allowed. Validation uses this to refuse a number and normalisation uses it to fall
// back to the default, so the two cannot disagree on the range.
bool valid_paste_threshold(const Json& v) {
  auto n = json::as_i64(v);
  return n && *n >= kMinPasteThreshold && *n <= kMaxPasteThreshold;
}

void check_network_policy(const Json& v) {
  // Null is accepted, and normalisation leaves it in place too. A policy without a mode also
  // passes, because normalisation fills one in.
  if (v.is_null()) return;
  if (!v.is_object()) refuse("networkPolicy must be an object");
  if (const Json* mode = json::member(v, "mode")) {
    if (!mode->is_string() || (*mode != "relaxed" && *mode != "strict")) {
      refuse("networkPolicy.mode must be relaxed or strict");
    }
  }
  if (const Json* ack = json::member(v, "insecureNoticeAcknowledged"); ack && !ack->is_boolean()) {
    refuse("insecureNoticeAcknowledged must be a boolean");
  }
}

void check_image_models(const Json& v) {
  if (v.is_null()) return;
  if (!v.is_array()) refuse("imageGenerationModels must be an array");
  if (v.size() > kMaxImageModels) refuse("imageGenerationModels contains too many models");
  for (const auto& item : v) {
    // One bad candidate refuses the whole change; nothing is dropped silently here.
    if (!valid_image_binding(item)) refuse("invalid image generation candidate");
  }
}

void check_last_notified_version(const Json& v) {
  if (!v.is_string()) refuse("lastNotifiedUpdateVersion must be a non-empty string");
  const auto& s = v.get_ref<const std::string&>();
  if (blank(s) || s.size() > kMaxVersionBytes) refuse("lastNotifiedUpdateVersion must contain 1 to 128 characters");
}

void check_paste_threshold(const Json& v) {
  // Tested apart from the range so that 2.5 is told it is no integer, while 0 is told the limits.
  if (!json::as_i64(v)) refuse("largePasteThreshold must be an integer");
  if (!valid_paste_threshold(v)) {
    refuse(fmt::format("largePasteThreshold must be between {} and {}", kMinPasteThreshold, kMaxPasteThreshold));
  }
}

void check_command_shell(const Json& v) {
  // Shell refusals carry their own code name, so they do not go through refuse. The lambda throws
  // each time, so the order below holds: text first, then a known ID, then one this platform
  // offers.
  auto fail = [](std::string message) { throw RpcFailure(1002, std::move(message), "COMMAND_SHELL_INVALID"); };
  if (!v.is_string()) fail("defaultCommandShell must be a supported command shell ID");
  const auto& id = v.get_ref<const std::string&>();
  if (!tools::shell::is_known_shell_id(id)) fail("unknown command shell ID '" + id + "'");
  if (!tools::shell::catalog(id).offers(id)) fail("command shell ID '" + id + "' is unavailable on this platform");
}

void check_bool(const Json& params, std::string_view key) {
  // A missing key passes but null does not, since null is no boolean.
  if (const Json* v = json::member(params, key); v && !v->is_boolean()) refuse(std::string(key) + " must be a boolean");
}

Json normalized_network_policy(const Json& old) {
  if (!old.is_object()) return Json{{"mode", "relaxed"}};
  std::string mode;
  if (auto m = json::string_member(old, "mode"); m && (*m == "relaxed" || *m == "strict")) {
    mode = *m;
  } else {
    // The older flag is read only when there is no valid mode, and only a literal false gives
    // strict. {"allowInsecureUserEndpoints": false} becomes strict; with "mode": "relaxed" beside
    // it the result stays relaxed.
    const Json* legacy = json::member(old, "allowInsecureUserEndpoints");
    mode = legacy && *legacy == false ? "strict" : "relaxed";
  }
  // Built afresh, so the older flag and any unknown keys disappear. The acknowledgement is carried
  // over only when true; false and missing end up the same.
  Json out{{"mode", mode}};
  if (const Json* ack = json::member(old, "insecureNoticeAcknowledged"); ack && *ack == true) {
    out["insecureNoticeAcknowledged"] = true;
  }
  return out;
}

}  // namespace

// settings_get falls back on these when nothing is stored. settings_set merges into an empty
// object instead, so a first save writes only what was sent plus the shell and paste threshold
// that normalisation fills in.
Json default_settings() {
  return Json{{"contextCompaction", {{"enabled", true}, {"keepRecentTokens", 20000}, {"reserveTokens", 16384}}},
              {"defaultCommandShell", "bash"},
              {"defaultMode", "agent"},
              {"enterToSend", true},
              {"largePasteThreshold", kDefaultPasteThreshold},
              {"onboardingDismissed", false},
              {"theme", "dark"}};
}

// Returns the text of the error instead of throwing, because validation refuses with it while
// normalisation just removes the template.
std::optional<std::string> prompt_enhancement_template_error(const Json& value) {
  if (!value.is_string()) return fmt::format("{} must be a string", kTemplateKey);
  const auto& s = value.get_ref<const std::string&>();
  // Blank is valid and is how a template is cleared: validation lets it through, then
  // normalisation erases the key.
  if (blank(s)) return std::nullopt;
  if (scalar_count(s) > kMaxTemplateChars) {
    return fmt::format("{} must not exceed {} characters", kTemplateKey, kMaxTemplateChars);
  }
  if (s.find(kDraftPlaceholder) == std::string::npos) {
    return fmt::format("promptEnhancementUserTemplate must contain {}", kDraftPlaceholder);
  }
  return std::nullopt;
}

void validate_settings_params(const Json& params) {
  if (!params.is_object()) refuse("settings must be an object");
  if (const Json* v = json::member(params, "networkPolicy")) check_network_policy(*v);
  if (const Json* v = json::member(params, "imageGeneration"); v && !v->is_null() && !valid_image_binding(*v)) {
    refuse("invalid image generation binding");
  }
  if (const Json* v = json::member(params, "imageGenerationModels")) check_image_models(*v);
  if (const Json* v = json::member(params, kTemplateKey)) {
    if (auto err = prompt_enhancement_template_error(*v)) refuse(std::move(*err));
  }
  // Null is refused here, unlike for the image settings and the network policy, because it equals
  // neither word.
  if (const Json* v = json::member(params, "updatePreference"); v && *v != "automatic" && *v != "manual") {
    refuse("updatePreference must be automatic or manual");
  }
  if (const Json* v = json::member(params, "lastNotifiedUpdateVersion")) check_last_notified_version(*v);
  check_bool(params, "infiniteProviderRetry");
  check_bool(params, "keepAwakeWhileRunning");
  if (const Json* v = json::member(params, "largePasteThreshold")) check_paste_threshold(*v);
  if (auto proxy = network_proxy::validate_network_proxy(params); !proxy) refuse(std::move(proxy.error()));
  if (const Json* v = json::member(params, "defaultCommandShell")) check_command_shell(*v);
}

Json merge_settings_value(const Json* stored, const Json& params) {
  Json out = stored && stored->is_object() ? *stored : Json::object();
  if (params.is_object()) {
    // The merge is shallow: a sent key replaces the whole stored value. Sending networkPolicy with
    // only a mode loses a stored acknowledgement. Null is stored as a value and does not delete
    // the key.
    for (auto it = params.begin(); it != params.end(); ++it) out[it.key()] = it.value();
  }
  return out;
}

Json normalize_settings_value(Json value) {
  if (!value.is_object()) return value;
  value.erase("planApprovalPermissionMode");
  if (auto it = value.find("defaultMode"); it != value.end() && *it == "chat") *it = "plan";
  // A missing, non-text or unknown ID becomes "bash". Whether the platform offers the shell is
  // checked only when it is set.
  if (auto shell = json::string_member(value, "defaultCommandShell"); !shell || !tools::shell::is_known_shell_id(*shell)) {
    value["defaultCommandShell"] = "bash";
  }
  if (const Json* v = json::member(value, "largePasteThreshold"); !v || !valid_paste_threshold(*v)) {
    value["largePasteThreshold"] = kDefaultPasteThreshold;
  }
  // A missing or null policy is left alone, so this step never adds the key.
  if (auto it = value.find("networkPolicy"); it != value.end() && !it->is_null()) *it = normalized_network_policy(*it);
  value.erase("promptEnhancementSystemPrompt");
  if (auto it = value.find(kTemplateKey); it != value.end()) {
    // The blank test is needed besides the error test, since a blank template is no error but must
    // not be kept.
    if (prompt_enhancement_template_error(*it) || (it->is_string() && blank(it->get_ref<const std::string&>()))) {
      value.erase(it);
    }
  }
  return value;
}

// A binding counts as resolvable when its provider exists; the model is not looked up. The return
// value tells settings_get whether it has to write the object back.
bool prune_unresolvable_image_bindings(Json& value, db::Connection& conn) {
  if (!value.is_object()) return false;
  auto resolvable = [&](const Json& binding) {
    auto provider = json::string_member(binding, "providerId");
    return provider && providers::provider_exists(conn, *provider);
  };
  bool changed = false;
  // The key stays and becomes null, so a lost binding reads the same as one the user cleared.
  if (auto it = value.find("imageGeneration"); it != value.end() && !it->is_null() && !resolvable(*it)) {
    *it = nullptr;
    changed = true;
  }
  if (auto it = value.find("imageGenerationModels"); it != value.end() && it->is_array()) {
    Json kept = Json::array();
    for (const auto& item : *it) {
      if (resolvable(item)) kept.push_back(item);
    }
    // Entries are only ever left out, so equal sizes mean an unchanged list and no needless write.
    if (kept.size() != it->size()) {
      *it = std::move(kept);
      changed = true;
    }
  }
  return changed;
}

void gate_default_command_shell_setting(db::Connection& conn) {
  bool busy = false;
  try {
    // An approval that has run out must not keep the host busy.
    plans::approval::expire_pending_approvals(conn);
    // Three things block the change: a running turn, a plan waiting for approval, and a plan
    // queued or running. Expiry has to run first, or an outdated pending row would still count.
    auto st = conn.cached(
        "SELECT EXISTS (SELECT 1 FROM turns WHERE status = 'running') "
        "OR EXISTS (SELECT 1 FROM plan_approvals WHERE status = 'pending') "
        "OR EXISTS (SELECT 1 FROM plan_approvals WHERE execution_state IN ('queued', 'running'))");
    busy = st->step() && st->get_i64(0) != 0;
  } catch (const Error& e) {
    // Only database errors become internal failures; the busy refusal is thrown outside this block
    // and keeps its own code.
    throw RpcFailure(internal_err(e));
  }
  if (busy) {
    throw RpcFailure(1008, "defaultCommandShell can only change while all sessions are idle",
                     "PLAN_CONFIGURATION_BLOCKED");
  }
}

}  // namespace kivo::rpc
