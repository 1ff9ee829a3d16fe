// The relaxed network policy flag after each kind of stored value.
#include <gtest/gtest.h>

#include "network_policy.hpp"

namespace kivo::network_policy {
namespace {

TEST(NetworkPolicy, FlagAfterEachKindOfStoredValue) {
  struct Case {
    Json policy;  // the networkPolicy member; discarded: absent
    bool relaxed;
  };
  const Case cases[] = {
      {Json(Json::value_t::discarded), true},
      {Json(nullptr), true},
      {Json("strict"), true},
      {Json::object(), true},
      {Json{{"mode", "strict"}}, false},
      {Json{{"mode", "relaxed"}, {"allowInsecureUserEndpoints", false}}, true},
      {Json{{"mode", "strict"}, {"allowInsecureUserEndpoints", true}}, false},
      {Json{{"mode", "other"}, {"allowInsecureUserEndpoints", false}}, false},
      {Json{{"mode", "STRICT"}}, true},
      {Json{{"allowInsecureUserEndpoints", false}}, false},
      {Json{{"allowInsecureUserEndpoints", true}}, true},
      {Json{{"allowInsecureUserEndpoints", "no"}}, true},
      {Json{{"allowInsecureUserEndpoints", 0}}, true},
      {Json{{"mode", 1}, {"allowInsecureUserEndpoints", false}}, false},
  };
  for (const auto& c : cases) {
    Json settings = Json::object();
    if (!c.policy.is_discarded()) settings["networkPolicy"] = c.policy;
    SCOPED_TRACE(settings.dump());
    EXPECT_EQ(relaxed_from_settings(&settings), c.relaxed);
    // The process-wide flag follows each apply, from either side.
    apply_from_settings(&settings);
    EXPECT_EQ(relaxed(), c.relaxed);
  }
  apply_from_settings(nullptr);
  EXPECT_TRUE(relaxed());
  Json not_object = Json("strict");
  EXPECT_TRUE(relaxed_from_settings(&not_object));
}

}  // namespace
}  // namespace kivo::network_policy
