// Model bindings read back from stored documents, their normalisation, the update guard, and
// the model catalogue on a real database.
#include <gtest/gtest.h>

#include "db_fixture.hpp"
#include "error_text.hpp"
#include "providers/catalog.hpp"
#include "sql_peek.hpp"
#include "support/error.hpp"

namespace kivo::providers {
namespace {

// Checks stored model bindings as pure text handling, then the model catalogue against a real
// database. The binding tests parse JSON text, read it into a ModelBinding and normalise it, and
// the same rules show up again in the stored-document decoder, its fallback and the update guard.
// Reading for display skips damaged entries, while the guard raises an error for them, so a
// lenient read cannot be followed by a save that loses data. The catalogue tests share a fixture
// with two providers and compare whole rows as text after each write.
ModelBinding read_binding(std::string_view text) {
  auto b = model_binding_record().from_value(Json::parse(text));
  EXPECT_TRUE(b) << text << ": " << (b ? "" : b.error());
  return b ? *b : ModelBinding{};
}

// Normalisation takes a list and may drop entries, so a single binding goes in as a list of one.
// If it is dropped, the size check reports it and an empty binding comes back, which keeps the
// caller from indexing an empty vector.
ModelBinding normalized(std::string_view text) {
  auto out = normalize_model_bindings({read_binding(text)});
  EXPECT_EQ(out.size(), 1u) << text;
  return out.empty() ? ModelBinding{} : out[0];
}

TEST(ModelBindings, ReaderRefusals) {
  struct Case {
    std::string text;
    std::string error;
  };
  // These texts are compared in full, including the quoted value. The limit for the two token
  // counts is that of a 32-bit unsigned number: 4294967296 is one past the largest and is refused
  // as a value, while 1.5 and null are refused as types. An explicit null is an error for the
  // counts and the level list, though it reads as absence for the alias below.
  const Case cases[] = {
      {R"({"alias":"a"})", "missing field `id`"},
      {R"({"id":"m","contextWindow":null})", "invalid type: null, expected u32"},
      {R"({"id":"m","maxTokens":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"id":"m","maxTokens":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"id":"m","contextWindow":1.5})", "invalid type: floating point `1.5`, expected u32"},
      {R"({"id":"m","thinkingLevels":null})", "invalid type: null, expected a sequence"},
      {R"({"id":"m","thinkingLevels":["low",3]})", "invalid type: integer `3`, expected a string"},
      {R"({"id":"m","supportsImages":"yes"})", "invalid type: string \"yes\", expected a boolean"},
      {R"({"id":5})", "invalid type: integer `5`, expected a string"},
      {R"("m")", "invalid type: string \"m\", expected struct ModelBinding"},
      {R"(["m",null,null,null,0,0,[],null,null,null,null])",
       "invalid length 11, expected struct ModelBinding with 12 elements"},
  };
  for (const auto& c : cases) {
    auto b = model_binding_record().from_value(Json::parse(c.text));
    // Stops the test when a binding is read after all, because the error on the next line exists
    // only for a failed result.
    ASSERT_FALSE(b) << c.text;
    EXPECT_EQ(b.error(), c.error) << c.text;
  }
  // Unknown keys are ignored, null is absence, the array form reads.
  auto b = read_binding(R"({"id":"m","unknown":{"x":1},"alias":null,"supportsImages":false})");
  EXPECT_EQ(b.alias, std::nullopt);
  EXPECT_EQ(b.supports_images, false);
  // The array form needs all twelve elements, and the last one is nativeWebSearch. The
  // eleven-element array in the table above is refused for its length.
  EXPECT_EQ(read_binding(R"(["m","A","user",null,1,2,["low"],"low",true,null,null,false])").native_web_search, false);
}

TEST(ModelBindings, Normalisation) {
  // With only an id given, the id is trimmed and the limits become 128000 and 8192. The default
  // level is written as null even when unset, while an absent alias or image flag leaves no key at
  // all.
  auto only_id = normalized(R"({"id":"  m1  "})");
  EXPECT_EQ(to_json(only_id),
            Json::parse(R"({"id":"m1","contextWindow":128000,"maxTokens":8192,"thinkingLevels":[],"defaultThinkingLevel":null})"));

  struct Case {
    std::string binding;
    std::optional<std::string> default_level;
  };
  // A default level is trimmed and must be one of the listed levels, otherwise the first listed
  // one replaces it: "low" against ["high"] gives "high". The word "omit" is not a listed level,
  // yet it survives beside ["off","high"]; with ["off"] alone it becomes "off". Without any levels
  // there is no default, whatever was asked for.
  const Case levels[] = {
      {R"({"id":"m","thinkingLevels":["off","high"]})", "off"},
      {R"({"id":"m","thinkingLevels":["off"],"defaultThinkingLevel":"omit"})", "off"},
      {R"({"id":"m","thinkingLevels":["off","high"],"defaultThinkingLevel":" omit "})", "omit"},
      {R"({"id":"m","thinkingLevels":["high"],"defaultThinkingLevel":"low"})", "high"},
      {R"({"id":"m","thinkingLevels":["low","high"],"defaultThinkingLevel":" high"})", "high"},
      {R"({"id":"m","defaultThinkingLevel":"omit"})", std::nullopt},
      {R"({"id":"m","defaultThinkingLevel":"high"})", std::nullopt},
  };
  for (const auto& c : levels) EXPECT_EQ(normalized(c.binding).default_thinking_level, c.default_level) << c.binding;

  // A source is trimmed and lower-cased before it is compared, so " Catalog " is accepted. A word
  // that is not known, such as "catalogue", becomes absent instead of failing the binding.
  EXPECT_EQ(normalized(R"({"id":"m","contextWindowSource":" Catalog "})").context_window_source, "catalog");
  EXPECT_EQ(normalized(R"({"id":"m","contextWindowSource":"catalogue"})").context_window_source, std::nullopt);
  EXPECT_EQ(normalized(R"({"id":"m","maxTokensSource":"USER"})").max_tokens_source, "user");
  // Zero counts as not set, so the window takes its default of 128000. The other limit keeps its
  // given 4096, since each is defaulted on its own.
  auto limits = normalized(R"({"id":"m","contextWindow":0,"maxTokens":4096})");
  EXPECT_EQ(limits.context_window, 128000u);
  EXPECT_EQ(limits.max_tokens, 4096u);
  EXPECT_EQ(normalized(R"({"id":"m","alias":"   "})").alias, std::nullopt);
  EXPECT_EQ(normalized(R"({"id":"m","alias":" A "})").alias, "A");

  // The blank id is dropped and both bindings named "a" stay, in their given order. Normalisation
  // does not merge duplicates, so the one with the alias is still at index 1.
  auto list = normalize_model_bindings(
      {read_binding(R"({"id":" "})"), read_binding(R"({"id":"a"})"), read_binding(R"({"id":"a","alias":"x"})")});
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1].alias, "x");
}

TEST(ModelBindings, StoredBindingsAndTheirFallback) {
  struct Case {
    std::string name;
    std::string doc;
    std::optional<std::string> default_model;
    std::vector<std::string> ids;
  };
  // The order of preference runs through these rows: readable bindings first, then the default
  // model, then the document's own modelId, then nothing. Damage of any kind, from broken JSON to
  // a models member of the wrong type, leads to the default model and not to an error. In the last
  // row the entry with a numeric id is skipped and the other two keep their order, giving "b",
  // "a".
  const Case cases[] = {
      {"default model id", "{}", "dm", {"dm"}},
      {"document modelId", R"({"modelId":" old "})", std::nullopt, {"old"}},
      {"default wins over modelId", R"({"modelId":"old"})", "dm", {"dm"}},
      {"neither", "{}", std::nullopt, {}},
      {"all unreadable", R"({"models":[{"id":""},{"alias":"x"}]})", "dm", {"dm"}},
      {"not an array", R"({"models":{}})", "dm", {"dm"}},
      {"null models", R"({"models":null})", "dm", {"dm"}},
      {"not JSON", "{", "dm", {"dm"}},
      {"not an object", "[]", "dm", {"dm"}},
      {"blank default", "{}", "  ", {}},
      {"readable ones win", R"({"models":[{"id":5},{"id":"b"},{"id":" a "}]})", "dm", {"b", "a"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> ids;
    for (const auto& b : config_model_bindings(c.doc, c.default_model, "p1")) ids.push_back(b.id);
    EXPECT_EQ(ids, c.ids) << c.name;
  }
  // A binding made up from the default model gets the same limits as one normalised from a bare
  // id.
  auto legacy = config_model_bindings("{}", "dm", "p1");
  ASSERT_EQ(legacy.size(), 1u);
  EXPECT_EQ(legacy[0].context_window, 128000u);
  EXPECT_EQ(legacy[0].max_tokens, 8192u);
}

TEST(ModelBindings, DecodeOutcomes) {
  // Each skipped entry keeps its index in the stored array, here 0 and 1, with its own reason. The
  // third entry still decodes, so one bad neighbour does not spoil the outcome.
  auto stored = decode_stored_models(R"({"models":[{"id":""},{"alias":"a"},{"id":"ok"}]})");
  ASSERT_EQ(stored.outcome, StoredModels::Outcome::decoded);
  ASSERT_EQ(stored.skipped.size(), 2u);
  EXPECT_EQ(stored.skipped[0], (std::pair<size_t, std::string>{0, "model binding id must be a non-empty string"}));
  EXPECT_EQ(stored.skipped[1], (std::pair<size_t, std::string>{1, "missing field `id`"}));
  EXPECT_EQ(stored.bindings.size(), 1u);
  EXPECT_EQ(decode_stored_models("[]").message, "config_json root must be an object");
  EXPECT_TRUE(decode_stored_models("{").message.starts_with("config_json is not valid JSON: "));
  // An absent models member and a null one are different outcomes: the first is missing, the
  // second is not an array.
  EXPECT_EQ(decode_stored_models("{}").outcome, StoredModels::Outcome::missing);
  EXPECT_EQ(decode_stored_models(R"({"models":null})").outcome, StoredModels::Outcome::not_an_array);
}

TEST(ModelBindings, UpdateGuard) {
  // Turns the guard's exception into its text, or into kNoError when it lets the document pass.
  auto guard_error = [](std::string_view doc) {
    return testing::error_of([&] { ensure_model_bindings_update_safe(doc); });
  };
  // A document with no bindings, or with an empty list, has nothing to lose and passes.
  EXPECT_EQ(guard_error("{}"), testing::kNoError);
  EXPECT_EQ(guard_error(R"({"models":[]})"), testing::kNoError);
  EXPECT_EQ(guard_error(R"({"models":[{"id":"a"},{"id":2}]})"),
            "MODEL_BINDINGS_DEGRADED: index 1: invalid type: integer `2`, expected a string");
  // Every unreadable entry is reported in one message, joined by semicolons. The readable one at
  // index 1 is passed over, so the indexes run 0 and 2.
  EXPECT_EQ(guard_error(R"({"models":[{"id":" "},{"id":"a"},{}]})"),
            "MODEL_BINDINGS_DEGRADED: index 0: model binding id must be a non-empty string; index 2: missing field `id`");
  EXPECT_EQ(guard_error(R"({"models":"x"})"), "MODEL_BINDINGS_DEGRADED: config_json.models is not an array");
  EXPECT_EQ(guard_error("[]"), "MODEL_BINDINGS_DEGRADED: config_json root must be an object");
  EXPECT_TRUE(guard_error("nope").starts_with("MODEL_BINDINGS_DEGRADED: config_json is not valid JSON: "));
}

// Google Test builds a new fixture for each test, so each one starts with its own database holding
// p1 and p2 and no rows left by another test.
class ModelCatalogue : public ::testing::Test {
 protected:
  ModelCatalogue() {
    db.add_provider("p1");
    db.add_provider("p2");
  }
  DiscoveredModelInput model(std::string id, std::string name, std::vector<std::string> caps = {},
                             std::optional<uint32_t> window = std::nullopt) {
    return DiscoveredModelInput{std::move(id), std::move(name), std::move(caps), window};
  }
  // Joins the columns of each row with a bar and shows NULL as <null>. The ORDER BY makes the
  // result independent of insertion order, so whole vectors can be compared.
  std::vector<std::string> rows() {
    return testing::query_rows(db.conn(),
                               "SELECT provider_id, model_id, display_name, source, capabilities_json, "
                               "context_window FROM models ORDER BY provider_id, model_id");
  }
  testing::TempDatabase db;
};

TEST_F(ModelCatalogue, CacheTrimsAndRefreshesButNeverOverwritesTheUsersRows) {
  // The result counts the rows written. The id is trimmed, and a blank display name falls back to
  // the trimmed id.
  EXPECT_EQ(cache_discovered_models(db.conn(), "p1", {model("  gpt-x  ", " ")}), 1);
  EXPECT_EQ(rows(), (std::vector<std::string>{"p1|gpt-x|gpt-x|discovered|[]|<null>"}));
  // The same provider and id refresh the existing row instead of adding one, and the name,
  // capabilities and window all change.
  EXPECT_EQ(cache_discovered_models(db.conn(), "p1", {model("gpt-x", "GPT X", {"vision", "tools"}, 1000)}), 1);
  EXPECT_EQ(rows(), (std::vector<std::string>{"p1|gpt-x|GPT X|discovered|[\"vision\",\"tools\"]|1000"}));

  db.conn().exec_batch(
      "INSERT INTO models (provider_id, model_id, display_name, source, updated_at) VALUES ('p1', 'mine', 'Mine', "
      "'user', 0)");
  // The row marked 'user' blocks the write: nothing is counted and "Mine" stays.
  EXPECT_EQ(cache_discovered_models(db.conn(), "p1", {model("mine", "Renamed")}), 0);
  EXPECT_EQ(testing::query_rows(db.conn(), "SELECT display_name, source FROM models WHERE model_id = 'mine'"),
            (std::vector<std::string>{"Mine|user"}));
  EXPECT_EQ(cache_discovered_models(db.conn(), "p1", {}), 0);
  EXPECT_EQ(cache_discovered_models(db.conn(), "p1", {model(" \t", "x")}), 0);
  EXPECT_EQ(rows().size(), 2u);
}

TEST_F(ModelCatalogue, AnUnknownProviderWritesNothing) {
  // One row is stored first, so the final comparison can show that the refused batch left it
  // alone.
  cache_discovered_models(db.conn(), "p1", {model("a", "A")});
  try {
    cache_discovered_models(db.conn(), "nope", {model(" ", "Blank"), model("b", "B")});
    FAIL() << "an unknown provider got through";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), kProviderNotFound);
  }
  // An empty batch returns 0 even for the provider name that was refused above.
  EXPECT_EQ(cache_discovered_models(db.conn(), "nope", {}), 0);
  EXPECT_EQ(rows(), (std::vector<std::string>{"p1|a|A|discovered|[]|<null>"}));
  // A batch whose second model fails keeps none of it.
  db.conn().exec_batch(
      "CREATE TRIGGER refuse_c BEFORE INSERT ON models WHEN NEW.model_id = 'c' BEGIN SELECT RAISE(ABORT, 'no c'); END");
  // Provider p2 exists, so the error comes from the trigger on "c". The single row left is the
  // earlier one of p1, which means "b" was rolled back as well.
  EXPECT_THROW(cache_discovered_models(db.conn(), "p2", {model("b", "B"), model("c", "C")}), Error);
  EXPECT_EQ(rows().size(), 1u);
}

TEST_F(ModelCatalogue, ListingOrderAndDamagedRows) {
  cache_discovered_models(db.conn(), "p1", {model("g", "Gamma"), model("b2", "beta"), model("b1", "beta")});
  cache_discovered_models(db.conn(), "p2", {model("a", "alpha")});
  db.conn().exec_batch(
      "INSERT INTO models (provider_id, model_id, display_name, capabilities_json, context_window, updated_at) "
      "VALUES ('p1', 'neg', 'Zeta', '{\"x\":1}', -5, 0), ('p1', 'mixed', 'Zz', '[\"a\",1]', 4294967296, 0)");
  std::vector<std::string> ids;
  for (const auto& m : list_models(db.conn(), std::string("p1"))) ids.push_back(m.model_id);
  // Names sort without regard to case, since "beta" comes before "Gamma", and equal names are
  // ordered by model id, which puts b1 ahead of b2.
  EXPECT_EQ(ids, (std::vector<std::string>{"b1", "b2", "g", "neg", "mixed"}));
  auto all = list_models(db.conn(), std::nullopt);
  ASSERT_EQ(all.size(), 6u);
  // Without a provider filter the provider id sorts first. The p2 row is last although its name
  // "alpha" would come before all the others.
  EXPECT_EQ(all.back().provider_id, "p2");
  const auto& neg = all[3];
  // A capabilities value that is no array reads as an empty list, and the window of -5 is left out
  // of the output.
  EXPECT_EQ(to_json(neg), Json::parse(R"({"providerId":"p1","modelId":"neg","displayName":"Zeta","source":"user","capabilities":[]})"));
  // One number among the capabilities empties the whole list; "a" is not kept. The window
  // 4294967296 is one past the 32-bit limit and reads as absent.
  EXPECT_EQ(all[4].capabilities.size(), 0u);
  EXPECT_EQ(all[4].context_window, std::nullopt);
  // A column of the wrong storage class fails the listing.
  db.conn().exec_batch("UPDATE models SET display_name = x'00' WHERE model_id = 'g'");
  EXPECT_THROW(list_models(db.conn(), std::string("p1")), Error);
}

}  // namespace
}  // namespace kivo::providers
