// The provider input records as the interface sends them, and the provider as it is shown.
#include <gtest/gtest.h>

#include "providers/records.hpp"

namespace kivo::providers {
namespace {

std::string create_error(std::string_view text) {
  auto r = read_create_input(Json::parse(text));
  return r ? "" : r.error();
}

TEST(ProviderInputs, CreateReading) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {R"({"vendorKey":"v"})", "missing field `name`"},
      {R"({"name":"n","unknown":{"deep":[1]}})", ""},
      {R"({"name":"n","contextWindow":4294967295,"maxOutputTokens":0,"temperature":1})", ""},
      {R"({"name":"n","contextWindow":4294967296})", "invalid value: integer, expected u32"},
      {R"({"name":"n","contextWindow":-1})", "invalid value: integer, expected u32"},
      {R"({"name":"n","temperature":"hot"})", "invalid type: string, expected f64"},
      {R"({"name":"n","supportsReasoning":1})", "invalid type: integer, expected a boolean"},
      {R"({"name":"n","headers":{"X-A":5}})", "invalid type: integer, expected a string"},
      {R"({"name":"n","headers":["X-A"]})", "invalid type: sequence, expected a map"},
      {R"({"name":"n","supportedThinkingLevels":"high"})", "invalid type: string, expected a sequence"},
      {R"({"name":"n","models":[{"alias":"a"}]})", "missing field `id`"},
      {R"({"name":"n","models":[{"id":"m","contextWindow":1.5}]})", "invalid type: floating point, expected u32"},
      {R"({"name":"n","headers":null,"models":null,"temperature":null})", ""},
      {R"("n")", "invalid type: string, expected struct ProviderCreateInput"},
  };
  for (const auto& c : cases) EXPECT_EQ(create_error(c.text), c.error) << c.text;

  auto in = read_create_input(Json::parse(R"({"name":"n","temperature":1,"headers":{"X-A":"1"},"secretValue":""})"));
  ASSERT_TRUE(in);
  EXPECT_EQ(in->temperature, 1.0);
  EXPECT_EQ(in->headers, (std::map<std::string, std::string>{{"X-A", "1"}}));
  EXPECT_EQ(in->secret_value, "");
}

TEST(ProviderInputs, RefusalsNeverQuoteTheKey) {
  // A key given with the wrong type must not come back in the message, nor any other value.
  for (const char* text : {R"({"name":"n","secretValue":123456789})", R"({"name":"n","secretValue":1.25e3})",
                           R"({"name":"n","secretValue":true})", R"({"id":"p","secretValue":987654321})",
                           R"({"name":"n","headers":{"X-Token":424242}})", R"({"name":424242})"}) {
    auto c = read_create_input(Json::parse(text));
    auto u = read_update_input(Json::parse(text));
    for (const std::string& err : {c ? std::string() : c.error(), u ? std::string() : u.error()}) {
      for (const char* secret : {"123456789", "1250", "true", "987654321", "424242"}) {
        EXPECT_EQ(err.find(secret), std::string::npos) << text << ": " << err;
      }
    }
  }
}

TEST(ProviderInputs, UpdateAndReorder) {
  auto u = read_update_input(Json::parse(R"({"id":"p","enabled":false})"));
  ASSERT_TRUE(u);
  EXPECT_EQ(u->enabled, false);
  EXPECT_EQ(u->name, std::nullopt);
  EXPECT_EQ(read_update_input(Json::parse(R"({"name":"n"})")).error(), "missing field `id`");
  // The array form holds every field in order: id, the seventeen shared ones, enabled.
  Json array = Json::array({"p", "N"});
  for (int i = 0; i < 16; ++i) array.push_back(nullptr);
  array.push_back(true);
  auto positional = read_update_input(array);
  ASSERT_TRUE(positional) << positional.error();
  EXPECT_EQ(positional->name, "N");
  EXPECT_EQ(positional->enabled, true);

  struct Case {
    std::string text;
    std::string error;
  };
  const Case reorder[] = {
      {R"({"id":"a","targetId":"b","placement":"after"})", ""},
      {R"({"id":"a","targetId":"b"})", "missing field `placement`"},
      {R"({"id":"a","placement":"after"})", "missing field `targetId`"},
      {R"({"id":"a","targetId":"b","placement":"sideways"})", "unknown variant `sideways`, expected `before` or `after`"},
      {R"({"id":"a","targetId":"b","placement":"After"})", "unknown variant `After`, expected `before` or `after`"},
      {R"({"id":"a","targetId":"b","placement":1})", "invalid type: integer `1`, expected enum Placement"},
      {R"(["a","b","before"])", ""},
  };
  for (const auto& c : reorder) {
    auto r = read_reorder_input(Json::parse(c.text));
    EXPECT_EQ(r ? "" : r.error(), c.error) << c.text;
  }
  EXPECT_EQ(read_reorder_input(Json::parse(R"({"id":"a","targetId":"b","placement":"after"})"))->placement,
            Placement::after);
}

TEST(ProviderShown, KeysAndPresence) {
  ProviderPublic p;
  p.id = "p";
  p.name = "N";
  p.vendor_key = "custom";
  p.type = "openai_compatible";
  p.protocol = "openai_compatible";
  p.auth_kind = "none";
  p.temperature = 1.0;
  EXPECT_EQ(json::dump(to_json(p)),
            R"({"apiStyle":null,"authKind":"none","baseUrl":null,"createdAt":"1970-01-01T00:00:00.000Z",)"
            R"("defaultModelId":null,"enabled":true,"hasOauth":false,"hasSecret":false,"id":"p","models":[],)"
            R"("name":"N","protocol":"openai_compatible","temperature":1.0,"type":"openai_compatible",)"
            R"("updatedAt":"1970-01-01T00:00:00.000Z","vendorKey":"custom"})");
  p.owner_plugin_id = "acme";
  p.headers = std::map<std::string, std::string>{{"b", "2"}, {"A", "1"}};
  p.context_window = 128000;
  const Json j = to_json(p);
  EXPECT_EQ(j["ownerPluginId"], "acme");
  EXPECT_EQ(json::dump(j["headers"]), R"({"A":"1","b":"2"})");
  EXPECT_EQ(j["contextWindow"], 128000);
  EXPECT_FALSE(j.contains("maxOutputTokens"));
}

}  // namespace
}  // namespace kivo::providers
