// The provider configuration document: its writers, its readers, and a reader of stored text
// that never fails whatever the text holds.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include <fmt/format.h>

#include "error_text.hpp"
#include "mutations.hpp"
#include "providers/catalog.hpp"
#include "providers/config.hpp"
#include "support/error.hpp"
#include "support/logging.hpp"

namespace kivo::providers {
namespace {

using testing::error_of;
using testing::kNoError;

// Checks how the provider configuration document is built, merged, edited and read back as JSON
// text. The writers take the stored text and return new text, changing their own section, keeping
// members they do not know and raising an error when the document has the wrong shape. The readers
// take the same text and answer with a value or nothing. The last test feeds thousands of damaged
// documents through both sides to hold them to that split.
ModelBinding binding(std::string id) {
  ModelBinding b;
  b.id = std::move(id);
  return b;
}

TEST(ProviderConfigBuild, WhatIsStored) {
  struct Case {
    std::string name;
    ConfigOverrides values;
    std::string doc;
  };
  // The stored text is compared exactly, with its keys in sorted order. Levels are trimmed,
  // lower-cased, stripped of unknown words and freed of duplicates, so "High", " high " and
  // "turbo" leave one "high". A section with nothing to hold is left out entirely, but an empty
  // binding list is stored, because it says something different from no list. Zero limits and a
  // temperature of zero or below are not stored.
  const Case cases[] = {
      {"nothing", {}, "{}"},
      {"reasoning false", {.supports_reasoning = false}, R"({"compatibility":{"supportsReasoning":false}})"},
      {"levels normalised", {.thinking_levels = std::vector<std::string>{"High", " high ", "turbo"}},
       R"({"compatibility":{"supportedThinkingLevels":["high"]}})"},
      {"levels that normalise to none", {.thinking_levels = std::vector<std::string>{"turbo"}}, "{}"},
      {"empty bindings", {.models = std::vector<ModelBinding>{}}, R"({"models":[]})"},
      {"zero limits", {.context_window = 0u, .max_output_tokens = 0u, .temperature = 0.0}, "{}"},
      {"negative temperature", {.temperature = -1.0}, "{}"},
      {"temperature", {.temperature = 0.7}, R"({"limits":{"temperature":0.7}})"},
      {"limits", {.context_window = 200000u, .max_output_tokens = 4096u},
       R"({"limits":{"contextWindow":200000,"maxOutputTokens":4096}})"},
      {"binding normalised", {.models = std::vector<ModelBinding>{binding(" m1 "), binding(" ")}},
       R"({"models":[{"contextWindow":128000,"defaultThinkingLevel":null,"id":"m1","maxTokens":8192,"thinkingLevels":[]}]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(build_provider_config_json(c.values), c.doc) << c.name;
}

TEST(ProviderConfigMerge, ChangesOnlyWhatIsGiven) {
  // With no values given there is nothing to write, and the answer is no document. The stored text
  // is not even refused for being invalid JSON.
  EXPECT_EQ(merge_provider_config_overrides("not json", {}), std::nullopt);
  struct Case {
    std::string name;
    std::string stored;
    ConfigOverrides values;
    std::string doc;  // or the error text
  };
  // Merging differs from building in that a zero or an empty list removes what was stored. The
  // surrounding object stays, so clearing the only limit leaves {"limits":{}}. Just the sections
  // being changed must be objects: a numeric limits member is an error when a limit is given and
  // is carried along untouched when only reasoning changes.
  const Case cases[] = {
      {"zero clears a limit", R"({"limits":{"contextWindow":200000}})", {.context_window = 0u}, R"({"limits":{}})"},
      {"empty levels leave compatibility", "{}", {.thinking_levels = std::vector<std::string>{}},
       R"({"compatibility":{}})"},
      {"levels replaced", R"({"compatibility":{"supportedThinkingLevels":["low"],"supportsReasoning":true}})",
       {.thinking_levels = std::vector<std::string>{"high"}},
       R"({"compatibility":{"supportedThinkingLevels":["high"],"supportsReasoning":true}})"},
      {"temperature cleared", R"({"limits":{"temperature":0.5}})", {.temperature = 0.0}, R"({"limits":{}})"},
      {"unknown members kept", R"({"extra":{"k":1},"limits":{"x":2}})", {.max_output_tokens = 10u},
       R"({"extra":{"k":1},"limits":{"maxOutputTokens":10,"x":2}})"},
      {"a document that is an array", "[]", {.supports_reasoning = true}, "provider config_json must be a JSON object"},
      {"not JSON", "{", {.supports_reasoning = true}, "provider config_json is invalid: "},
      {"limits not an object", R"({"limits":5})", {.context_window = 1u},
       "provider config_json.limits must be a JSON object"},
      {"compatibility not an object", R"({"compatibility":[]})", {.supports_reasoning = true},
       "provider config_json.compatibility must be a JSON object"},
      {"limits damaged but not touched", R"({"limits":5})", {.supports_reasoning = true},
       R"({"compatibility":{"supportsReasoning":true},"limits":5})"},
  };
  for (const auto& c : cases) {
    std::string got;
    // Each case gives a value to change, so a successful merge returns a document and may be
    // dereferenced here. Errors are caught as text.
    const std::string err = error_of([&] { got = *merge_provider_config_overrides(c.stored, c.values); });
    if (err == kNoError) {
      EXPECT_EQ(got, c.doc) << c.name;
    } else {
      // Only the start is compared, since the parser's own words follow "provider config_json is
      // invalid: ". Every string starts with an empty one, so an empty expectation is ruled out
      // separately.
      EXPECT_TRUE(err.starts_with(c.doc) && !c.doc.empty()) << c.name << ": " << err;
    }
  }
}

TEST(ProviderConfigWriters, HeadersLabelBindingsLimits) {
  // Saving no headers removes the older userAgent member too. If it stayed, reading the document
  // would bring a User-Agent header back.
  EXPECT_EQ(config_with_headers(R"({"headers":{"A":"b"},"userAgent":"ua"})", {}), "{}");
  // The given headers replace the stored set, so "Old" disappears. Names are trimmed before they
  // are stored, and members outside the headers remain.
  EXPECT_EQ(config_with_headers(R"({"extra":{"k":1},"headers":{"Old":"x"}})", {{" X-New ", "v"}}),
            R"({"extra":{"k":1},"headers":{"X-New":"v"}})");
  EXPECT_EQ(error_of([] { config_with_headers("{}", {{"Host", "h"}}); }), "HEADERS_INVALID: header \"Host\" is reserved");
  EXPECT_EQ(config_with_oauth_account_label("{}", ""), R"({"oauth":{}})");
  // Only the empty label removes the member. Three spaces are stored as they are, since labels are
  // not trimmed.
  EXPECT_EQ(config_with_oauth_account_label(R"({"oauth":{"accountLabel":"a"}})", "   "), R"({"oauth":{"accountLabel":"   "}})");
  EXPECT_EQ(error_of([] { config_with_oauth_account_label(R"({"oauth":"x"})", "a"); }),
            "provider config_json.oauth must be a JSON object");
  // An empty list is written as [] and does not remove the member.
  EXPECT_EQ(config_with_model_bindings(R"({"models":[{"id":"a"}],"x":1})", {}), R"({"models":[],"x":1})");
  EXPECT_EQ(error_of([] { config_with_model_bindings("7", {}); }), "provider config_json must be a JSON object");
  // An absent limit deletes its key and leaves the limits object in place.
  EXPECT_EQ(config_with_limit(R"({"limits":{"contextWindow":5}})", "contextWindow", std::nullopt), R"({"limits":{}})");
  // After an empty list the shown bindings fall back to the default model.
  auto shown = config_model_bindings(config_with_model_bindings(R"({"models":[{"id":"a"}]})", {}), "dflt", "p");
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].id, "dflt");
}

TEST(ProviderConfigReaders, DerivedValues) {
  // The older userAgent member is shown as a User-Agent header, unless the headers already hold
  // one under any letter case, as the next check shows.
  EXPECT_EQ(config_headers(R"({"userAgent":"ua/1"})"), (HeaderMap{{"User-Agent", "ua/1"}}));
  EXPECT_EQ(config_headers(R"({"headers":{"user-agent":"h"},"userAgent":"old"})"), (HeaderMap{{"user-agent", "h"}}));
  // Reserved names and values that are not strings are dropped one by one. When none is left, as
  // in the next check, the result is nothing and not an empty map.
  EXPECT_EQ(config_headers(R"({"headers":{"Host":"h","X-Ok":"1","X-Num":5}})"), (HeaderMap{{"X-Ok", "1"}}));
  EXPECT_EQ(config_headers(R"({"headers":{"Host":"h"}})"), std::nullopt);
  std::string forty = R"({"headers":{)";
  // Writes forty headers from X-39 down to X-00. Only 32 are kept, and the last is X-31, so the
  // cut follows the order of names and not the order in the text.
  for (int i = 39; i >= 0; --i) forty += fmt::format(R"("X-{:02}":"v"{})", i, i ? "," : "}}");
  auto kept = config_headers(forty);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->size(), 32u);
  EXPECT_EQ(kept->rbegin()->first, "X-31");

  struct LimitCase {
    std::string limits;
    std::optional<uint32_t> window;
  };
  // A limit must be written as a whole number from 1 to 4294967295. 128000.0 and 1e5 are whole in
  // value but are floating point in JSON, so they read as absent, as does a number in quotes.
  const LimitCase limits[] = {{"0", std::nullopt},          {"4294967296", std::nullopt}, {"128000", 128000u},
                              {"\"128000\"", std::nullopt}, {"128000.0", std::nullopt},   {"1e5", std::nullopt},
                              {"-5", std::nullopt},         {"4294967295", 4294967295u}};
  for (const auto& c : limits) {
    EXPECT_EQ(config_limit_u32(R"({"limits":{"contextWindow":)" + c.limits + "}}", "contextWindow"), c.window)
        << c.limits;
  }
  // A temperature may be written as a whole number, here 1 read as 1.0, but not as a string.
  EXPECT_EQ(config_limit_f64(R"({"limits":{"temperature":1}})", "temperature"), 1.0);
  EXPECT_EQ(config_limit_f64(R"({"limits":{"temperature":"1"}})", "temperature"), std::nullopt);
  // An empty label reads as absent, while the spaces around " me " are kept.
  EXPECT_EQ(config_oauth_account_label(R"({"oauth":{"accountLabel":""}})"), std::nullopt);
  EXPECT_EQ(config_oauth_account_label(R"({"oauth":{"accountLabel":" me "}})"), " me ");
  EXPECT_EQ(config_reasoning_override(R"({"compatibility":{"supportsReasoning":"yes"}})"), std::nullopt);
  // Entries that are no strings or no known level are skipped. If that leaves none, the override
  // is absent, so it does not read as an empty list of levels.
  EXPECT_EQ(config_thinking_levels_override(R"({"compatibility":{"supportedThinkingLevels":[1,"low","bad"]}})"),
            (std::vector<std::string>{"low"}));
  EXPECT_EQ(config_thinking_levels_override(R"({"compatibility":{"supportedThinkingLevels":["bad"]}})"),
            std::nullopt);
  // This reader accepts any valid JSON, arrays included; only text that does not parse gives
  // nothing.
  EXPECT_EQ(config_value("[1]"), Json::parse("[1]"));
  EXPECT_EQ(config_value("{"), std::nullopt);
  // A repeated key keeps its last value, as the stored text was always read.
  EXPECT_EQ(config_limit_u32(R"({"limits":{"contextWindow":1,"contextWindow":2}})", "contextWindow"), 2u);
}

TEST(ProviderConfigImport, RetainStorableHeaders) {
  struct Case {
    std::string record;
    std::string after;
  };
  // Reserved headers are taken out of a record before it is stored, and the headers member goes
  // with them when none remains. In the third row Cookie and the number are dropped and " y " is
  // trimmed. A map holding only a number, a headers member that is a string and a record that is
  // an array are all left as they were.
  const Case cases[] = {
      {R"({"headers":{"A":1}})", R"({"headers":{"A":1}})"},
      {R"({"headers":{"Cookie":"x"},"name":"n"})", R"({"name":"n"})"},
      {R"({"headers":{"Cookie":"x","X-Ok":" y ","X-N":2},"name":"n"})", R"({"headers":{"X-Ok":"y"},"name":"n"})"},
      {R"({"headers":"x","name":"n"})", R"({"headers":"x","name":"n"})"},
      {R"([1])", R"([1])"},
  };
  for (const auto& c : cases) {
    Json record = Json::parse(c.record);
    retain_storable_headers(record);
    EXPECT_EQ(record, Json::parse(c.after)) << c.record;
  }
}

// Stored documents come from older versions, plugins and config sync: whatever bytes they hold,
// reading them answers (values or nothing) and writing over them refuses or succeeds cleanly.
TEST(ProviderConfigReaders, SeededMutationsNeverBreakAReader) {
  const std::vector<std::string> samples = {
      R"({"compatibility":{"supportsReasoning":true,"supportedThinkingLevels":["low","high"]},"headers":{"X-A":"1","User-Agent":"ua"},"limits":{"contextWindow":200000,"maxOutputTokens":8192,"temperature":0.7},"oauth":{"accountLabel":"me@example.com"},"models":[{"id":"m1","alias":"One","contextWindow":1000,"maxTokens":100,"thinkingLevels":["off","high"],"defaultThinkingLevel":"omit","supportsImages":true},["m2",null,"user","catalog",0,0,[],null,null,null,null,null]],"extra":{"k":[1,2,{"z":null}]}})",
      R"({"modelId":"legacy-1","userAgent":"old/2"})",
      R"({"models":{"id":"x"},"limits":5})",
      R"({"models":[{"id":""},{"alias":"a"},{"id":"ok","contextWindow":-1}]})",
      "{}",
  };
  testing::Mutator mutator(0x70726f76);
  log::set_filter("error");  // the fallback warnings of thousands of damaged documents
  for (const std::string& doc : mutator.corpus(samples, 4000)) {
    // The text is parsed once and the readers below share the result. Their answers are ignored on
    // purpose: an exception leaving any of them fails the test.
    ParsedConfig parsed(doc);
    config_headers(parsed);
    config_reasoning_override(parsed);
    config_thinking_levels_override(parsed);
    config_oauth_account_label(parsed);
    config_limit_u32(parsed, "contextWindow");
    config_limit_f64(parsed, "temperature");
    // No default model is passed, so a binding shown here can only come from the document itself,
    // and its id must not be empty.
    auto shown = config_model_bindings(parsed, std::nullopt, "p");
    for (const auto& b : shown) EXPECT_FALSE(b.id.empty());
    decode_stored_models(doc);
    // A writer either refuses with one of its texts or writes a document that reads back.
    for (auto write : {+[](std::string_view d) { return config_with_model_bindings(d, {}); },
                       +[](std::string_view d) { return config_with_oauth_account_label(d, "x"); },
                       +[](std::string_view d) { return *merge_provider_config_overrides(d, {.context_window = 5u}); }}) {
      // The plus sign turns each lambda into a plain function pointer, which gives the list a
      // single element type. The third may dereference its result because it sets a window of 5.
      // An exception other than Error is not caught here and fails the test.
      try {
        const std::string out = write(doc);
        EXPECT_TRUE(ParsedConfig(out).object()) << out;
      } catch (const Error& e) {
        EXPECT_TRUE(e.message().starts_with("provider config_json")) << e.message();
      }
    }
    try {
      // Silence is as good an answer as an error here; only the wording of a refusal is checked.
      ensure_model_bindings_update_safe(doc);
    } catch (const Error& e) {
      EXPECT_TRUE(e.message().starts_with("MODEL_BINDINGS_DEGRADED: ")) << e.message();
    }
  }
  // The filter is not bound to this test's scope, so it is set again for whatever runs next.
  log::set_filter("info");
}

}  // namespace
}  // namespace kivo::providers
