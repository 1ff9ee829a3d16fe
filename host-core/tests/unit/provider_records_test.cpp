// The provider input records as the interface sends them, and the provider as it is shown.
#include <gtest/gtest.h>

#include "mutations.hpp"
#include "providers/records.hpp"

namespace kivo::providers {
namespace {

// Checks how provider requests are read from JSON and how a provider is written back out. The
// create, update and reorder readers each return a record or an error text, and do so for object
// and array forms alike. Create and update records can carry a secret, so their refusals name the
// type of a bad value and never the value. The last test repeats these checks on mutated requests.
std::string create_error(std::string_view text) {
  auto r = read_create_input(Json::parse(text));
  return r ? "" : r.error();
}

TEST(ProviderInputs, CreateReading) {
  struct Case {
    std::string text;
    std::string error;
  };
  // An empty error means the record was read. Unknown keys are ignored and null stands for absence
  // in the optional fields. The window accepts 4294967295, the largest 32-bit value, and refuses
  // one more. The messages say "integer" or "string" without quoting it, even for fields inside a
  // model binding.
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
  // An empty secret is kept as a present, empty string, so it can be told apart from a field that
  // was not sent.
  EXPECT_EQ(in->secret_value, "");
}

TEST(ProviderInputs, RefusalsNeverQuoteTheKey) {
  // A key given with the wrong type must not come back in the message, nor any other value.
  for (const char* text : {R"({"name":"n","secretValue":123456789})", R"({"name":"n","secretValue":1.25e3})",
                           R"({"name":"n","secretValue":true})", R"({"id":"p","secretValue":987654321})",
                           R"({"name":"n","headers":{"X-Token":424242}})", R"({"name":424242})"}) {
    // Each text goes through both readers although it fits at most one of them, so a refusal for a
    // missing field is checked for leaks as well.
    auto c = read_create_input(Json::parse(text));
    auto u = read_update_input(Json::parse(text));
    for (const std::string& err : {c ? std::string() : c.error(), u ? std::string() : u.error()}) {
      // These are the values from the texts above as a message would print them. For example,
      // 1.25e3 is looked for as 1250.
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
  // A field that was not sent stays absent, which is different from the false that was sent for
  // enabled.
  EXPECT_EQ(u->name, std::nullopt);
  EXPECT_EQ(read_update_input(Json::parse(R"({"name":"n"})")).error(), "missing field `id`");
  // The array form holds every field in order: id, the seventeen shared ones, enabled.
  Json array = Json::array({"p", "N"});
  // The array starts with an id and a name. Sixteen nulls fill up the seventeen shared fields, and
  // the final true is enabled, which makes 19 elements in all.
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
  // The placement must match a variant exactly, so "After" is refused. These messages do quote the
  // bad value, unlike those for create and update; a reorder record has no secret field.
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
  // Some unset fields are written as null, such as baseUrl and defaultModelId, while others, such
  // as contextWindow and headers, have no key at all. Unset times appear as the start of 1970, and
  // a temperature of 1 keeps its decimal point.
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
  // The map orders its names by byte value, so the capital "A" comes before "b" although it was
  // given second.
  EXPECT_EQ(json::dump(j["headers"]), R"({"A":"1","b":"2"})");
  EXPECT_EQ(j["contextWindow"], 128000);
  // Setting the window does not bring in the other limit, which still has no key.
  EXPECT_FALSE(j.contains("maxOutputTokens"));
}

// Request parameters are outside input: every mutant is read or refused with a message, and a
// refusal of a record that carries a key never quotes a value.
TEST(ProviderInputs, SeededMutationsAreReadOrRefused) {
  // Three of the samples carry the same secret, twice as a named member and once by position as
  // the tenth array element. The reorder sample has none.
  const std::vector<std::string> samples = {
      R"({"name":"Local","vendorKey":"v","type":"t","protocol":"p","baseUrl":"http://h/v1","authKind":"none","models":[{"id":"m1","alias":"A","contextWindowSource":"user","maxTokensSource":"catalog","contextWindow":1000,"maxTokens":10,"thinkingLevels":["low"],"defaultThinkingLevel":"low","supportsImages":true,"supportsDocuments":false,"availableForSubagents":true,"nativeWebSearch":null}],"defaultModelId":"m1","secretValue":"sk-zq9","apiStyle":"chat_completions","oauthAccountLabel":"me","headers":{"X-A":"1"},"supportsReasoning":true,"supportedThinkingLevels":["high"],"contextWindow":2000,"maxOutputTokens":300,"temperature":0.25})",
      R"({"id":"p1","enabled":false,"secretValue":"sk-zq9","models":[["m",null,null,null,0,0,[],null,null,null,null,null]]})",
      R"(["p1","N",null,null,null,null,null,null,null,"sk-zq9",null,null,{"X-B":"2"},null,null,null,null,null,true])",
      R"({"id":"a","targetId":"b","placement":"after"})",
  };
  testing::Mutator mutator(0x72656364);
  size_t read = 0, refused = 0;
  for (const std::string& text : mutator.corpus(samples, 5000)) {
    auto parsed = json::parse_strict(text);
    // Mutants that are no longer valid JSON never reach the readers, so they count neither as read
    // nor as refused.
    if (!parsed) continue;
    auto c = read_create_input(*parsed);
    auto u = read_update_input(*parsed);
    auto r = read_reorder_input(*parsed);
    // An error exists only for a failed result, so a success gives a null pointer and is skipped.
    // The reorder error is left out because it may quote its input.
    for (const std::string* err : {c ? nullptr : &c.error(), u ? nullptr : &u.error()}) {
      if (!err) continue;
      EXPECT_FALSE(err->empty());
      // Looking for the end of the secret alone also finds it when a mutation has changed its
      // first characters.
      EXPECT_EQ(err->find("zq9"), std::string::npos) << *err;
    }
    // Each parsed text adds three to the two counts together, one for each reader.
    read += (c ? 1 : 0) + (u ? 1 : 0) + (r ? 1 : 0);
    refused += (c ? 0 : 1) + (u ? 0 : 1) + (r ? 0 : 1);
  }
  // Both counts must have moved, otherwise the loop could pass without having tried one of the two
  // outcomes.
  EXPECT_GT(read, 0u);
  EXPECT_GT(refused, 0u);
}

}  // namespace
}  // namespace kivo::providers
