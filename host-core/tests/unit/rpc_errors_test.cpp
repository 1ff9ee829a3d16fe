// The domain error mappers: each finds its token its own way.
#include <gtest/gtest.h>

#include <functional>

#include "rpc/errors.hpp"

namespace kivo::rpc {
namespace {

// Runs a table of mapper cases through one loop, then checks the Error type the mappers read from.
// Each row feeds a text to one mapper and expects a numeric code plus a token in data.errorCode,
// while the message must come back unchanged. Later tests add context to an Error to show that a
// mapper sees just the newest message, although chain_text and report still give the causes.
struct Case {
  const char* mapper;
  std::function<JsonRpcError(const Error&)> map;
  std::string text;
  int64_t code;
  // Not always a token as the text spells it: the plugin mapper shortens PLUGIN_NOT_FOUND to
  // NOT_FOUND, and unmatched text can fall back to INTERNAL or PLAN_INTERNAL.
  std::string token;
};

TEST(ErrorMappers, Table) {
  auto plan = [](const Error& e) { return plan_rpc_err(e); };
  // Matching differs by mapper. The plugin mapper searches anywhere and ranks tokens, so
  // PLUGIN_INVALID wins although PLUGIN_NETWORK stands first. The plan mapper takes a leading
  // PLAN_ word after Unicode white space, ending at white space or a colon. The provider mapper
  // wants the token at the start with a colon, or the exact text `provider not found`. The
  // plugin_session mapper keeps even an unknown prefix before the colon, untrimmed, so `NOT_FOUND
  // : x` gives `NOT_FOUND ` and code 1000; the collaboration mapper trims its prefix and turns an
  // unknown one into INTERNAL.
  const Case cases[] = {
      {"plugin", plugin_err, "PLUGIN_MARKET_NOT_FOUND: no such plugin", 1022, "PLUGIN_MARKET_NOT_FOUND"},
      {"plugin", plugin_err, "PLUGIN_NETWORK then PLUGIN_INVALID", 1009, "PLUGIN_INVALID"},
      {"plugin", plugin_err, "PLUGIN_INTEGRITY and PLUGIN_LOAD_FAILED", 1010, "PLUGIN_LOAD_FAILED"},
      {"plugin", plugin_err, "x PLUGIN_NOT_FOUND y", 1003, "NOT_FOUND"},
      {"plugin", plugin_err, "PLUGIN_CANCELLED", 1019, "PLUGIN_CANCELLED"},
      {"plugin", plugin_err, "PLUGIN_MARKET_NO_SOURCE: none", 1024, "PLUGIN_MARKET_NO_SOURCE"},
      {"plugin", plugin_err, "disk full", 1000, "INTERNAL"},
      {"plan", plan, "PLAN_APPROVAL_STALE", 1015, "PLAN_APPROVAL_STALE"},
      {"plan", plan, "   PLAN_NOT_FOUND detail", 1015, "PLAN_NOT_FOUND"},
      {"plan", plan, "\u3000PLAN_X\u00a0tail", 1015, "PLAN_X"},
      {"plan", plan, "PLAN_STATE: bad", 1015, "PLAN_STATE"},
      {"plan", plan, "PLAN_STATE:bad", 1015, "PLAN_STATE"},
      {"plan", plan, "UNIQUE constraint failed: plan_approvals.tool_call_id", 1015, "PLAN_INTERNAL"},
      {"plan", plan, "not a plan error", 1015, "PLAN_INTERNAL"},
      {"plan", plan, "", 1015, "PLAN_INTERNAL"},
      {"subagent", subagent_err, "bad: SUBAGENT_INVALID", 1017, "SUBAGENT_INVALID"},
      {"subagent", subagent_err, "other", 1000, "INTERNAL"},
      {"provider", provider_rpc_err, "MODEL_ALIAS_TOO_LONG: alias", 1002, "MODEL_ALIAS_TOO_LONG"},
      {"provider", provider_rpc_err, "MODEL_BINDINGS_DEGRADED:x", 1002, "MODEL_BINDINGS_DEGRADED"},
      {"provider", provider_rpc_err, "MODEL_ALIAS_TOO_LONG", 1000, "INTERNAL"},
      {"provider", provider_rpc_err, "x MODEL_ALIAS_TOO_LONG: y", 1000, "INTERNAL"},
      {"provider", provider_rpc_err, "provider not found", 1007, "NOT_FOUND"},
      {"provider", provider_rpc_err, "provider not found: x", 1000, "INTERNAL"},
      {"provider", provider_rpc_err, "FOREIGN KEY constraint failed", 1000, "INTERNAL"},
      {"plugin_session", plugin_session_rpc_err, "RATE_LIMITED: slow down", 1006, "RATE_LIMITED"},
      {"plugin_session", plugin_session_rpc_err, "CONFLICT: x", 1008, "CONFLICT"},
      {"plugin_session", plugin_session_rpc_err, "LIMIT_EXCEEDED: x", 1002, "LIMIT_EXCEEDED"},
      {"plugin_session", plugin_session_rpc_err, "something broke: x", 1000, "something broke"},
      {"plugin_session", plugin_session_rpc_err, ": x", 1000, ""},
      {"plugin_session", plugin_session_rpc_err, "NOT_FOUND", 1000, "INTERNAL"},
      {"plugin_session", plugin_session_rpc_err, "NOT_FOUND : x", 1000, "NOT_FOUND "},
      {"collaboration", session_collaboration_rpc_err, "AGENT_BUSY", 1008, "AGENT_BUSY"},
      {"collaboration", session_collaboration_rpc_err, "  PERMISSION_DENIED  : no", 1003, "PERMISSION_DENIED"},
      {"collaboration", session_collaboration_rpc_err, "SESSION_NOT_FOUND: x", 1000, "INTERNAL"},
      {"collaboration", session_collaboration_rpc_err, "INVALID_ARGUMENT: x", 1002, "INVALID_ARGUMENT"},
      {"collaboration", session_collaboration_rpc_err, "IDEMPOTENCY_CONFLICT: x", 1008, "IDEMPOTENCY_CONFLICT"},
      {"scope", scope_err, "CAPABILITY_INVALID and MCP_INVALID", 1018, "CAPABILITY_INVALID"},
      {"scope", scope_err, "MCP_INVALID: x", 1015, "MCP_INVALID"},
      {"scope", scope_err, "nope", 1000, "INTERNAL"},
      {"skill", skill_err, "SKILL_INVALID: x", 1016, "SKILL_INVALID"},
      {"skill", skill_err, "x CAPABILITY_INVALID", 1018, "CAPABILITY_INVALID"},
      {"skill", skill_err, "nope", 1000, "INTERNAL"},
  };
  for (const auto& c : cases) {
    // The text alone doesn't name a row: `nope` is fed to both the scope and the skill mapper.
    SCOPED_TRACE(std::string(c.mapper) + ": " + c.text);
    JsonRpcError e = c.map(Error(c.text));
    EXPECT_EQ(e.code, c.code);
    EXPECT_EQ(e.message, c.text);
    ASSERT_TRUE(e.data);
    EXPECT_EQ(*e.data, (Json{{"errorCode", c.token}}));
  }
}

TEST(ErrorMappers, OnlyTheOutermostMessageCounts) {
  // Without the added context this text would give 1009; the outer `could not install` holds no
  // token, so the result is 1000.
  Error wrapped = Error("PLUGIN_INVALID: bad manifest").context("could not install");
  JsonRpcError e = plugin_err(wrapped);
  EXPECT_EQ(e.code, 1000);
  EXPECT_EQ(e.message, "could not install");
  EXPECT_EQ(plan_rpc_err(Error("PLAN_NOT_FOUND").context("lookup")).data->at("errorCode"), "PLAN_INTERNAL");
}

TEST(ErrorType, ContextChainAndReport) {
  Error base("disk I/O error");
  Error one = base.context("failed to append");
  EXPECT_EQ(one.message(), "failed to append");
  EXPECT_EQ(one.chain_text(), "failed to append: disk I/O error");
  // A single cause is printed without a number; with two, they are numbered from 0, newest first.
  EXPECT_EQ(one.report(), "failed to append\n\nCaused by:\n    disk I/O error");
  // `one` is moved from here and must not be read afterwards; `base` was wrapped without a move.
  Error two = std::move(one).context("session write");
  EXPECT_EQ(two.report(), "session write\n\nCaused by:\n    0: failed to append\n    1: disk I/O error");
  EXPECT_EQ(Error("plain").report(), "plain");
}

}  // namespace
}  // namespace kivo::rpc
