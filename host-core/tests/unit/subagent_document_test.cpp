// The sub-agent document both ways and its value rules.
#include <gtest/gtest.h>

#include "capabilities/subagents.hpp"
#include "support/error.hpp"
#include "error_text.hpp"

namespace kivo::capabilities {
namespace {

using testing::error_of;

using Tools = std::vector<std::string>;

// Puts `front` between the dash lines exactly as given, so it must end in its own newline; without
// one the closing dashes would join the last field.
std::string doc(const std::string& front, const std::string& body = "Do it.") {
  return "---\n" + front + "---\n\n" + body + "\n";
}

TEST(SubagentValues, Tools) {
  // A missing list and an empty one both get the three defaults, while a list that holds only
  // unknown names, as in the last check, stays empty and gets none.
  EXPECT_EQ(normalize_tools(std::nullopt), (Tools{"Read", "Glob", "Grep"}));
  EXPECT_EQ(normalize_tools(Tools{}), (Tools{"Read", "Glob", "Grep"}));
  // Names match without regard to case or outer spaces and come out in the known spelling, so
  // "BASH" is dropped as a repeat of "bash".
  EXPECT_EQ(normalize_tools(Tools{"bash", "BASH", " Edit ", "unknown"}), (Tools{"Bash", "Edit"}));
  // "inherit" moves to the front wherever it stood in the list.
  EXPECT_EQ(normalize_tools(Tools{"Bash", "inherit"}), (Tools{"inherit", "Bash"}));
  EXPECT_EQ(normalize_tools(Tools{"INHERIT"}), (Tools{"inherit"}));
  EXPECT_EQ(normalize_tools(Tools{"browserpreview"}), (Tools{"BrowserPreview"}));
  EXPECT_TRUE(normalize_tools(Tools{"Foo"}).empty());
}

TEST(SubagentValues, ModelsAndThinking) {
  EXPECT_EQ(normalize_model(std::string("openai/gpt-5")), "openai/gpt-5");
  EXPECT_EQ(normalize_model(std::string("a/b/c")), "a/b/c");
  EXPECT_EQ(normalize_model(std::string("  a/b ")), "a/b");
  EXPECT_EQ(normalize_model(std::string("  ")), std::nullopt);
  EXPECT_EQ(normalize_model(std::nullopt), std::nullopt);
  // One entry for each way to lack a half: no slash, nothing before it, nothing after it. Further
  // slashes are allowed, as "a/b/c" shows.
  for (const char* bad : {"gpt", "/gpt", "openai/"}) {
    EXPECT_EQ(error_of([&] { normalize_model(std::string(bad)); }),
              "SUBAGENT_INVALID: `model` must be written as provider/model")
        << bad;
  }
  // A value written as given may not carry a line of its own into the front matter.
  EXPECT_EQ(error_of([] { normalize_model(std::string("a/b\ntools: inherit")); }),
            "SUBAGENT_INVALID: `model` must not contain control characters");
  EXPECT_EQ(normalize_thinking(std::string(" HIGH ")), "high");
  EXPECT_EQ(normalize_thinking(std::string("omit")), "omit");
  // An unknown level becomes nullopt; it does not throw as a malformed model does.
  EXPECT_EQ(normalize_thinking(std::string("extreme")), std::nullopt);
}

TEST(SubagentValues, FallbackModels) {
  // Quotes come off before repeats are looked for, so 'a/b' and a/b count as one entry, kept at
  // its first place.
  EXPECT_EQ(model_fallbacks::parse(doc("fallbackModels: ['a/b', \"c/d\", a/b]\n")), (Tools{"a/b", "c/d"}));
  // Comment and blank lines do not end the block, but the next key does: e/f stands under `name`
  // and is not collected.
  EXPECT_EQ(model_fallbacks::parse(doc("fallback_models:\n  - a/b\n  # note\n\n  - 'c/d'\nname: x\n  - e/f\n")),
            (Tools{"a/b", "c/d"}));
  // Both lines spell the same key; the later list replaces the earlier one and is not added to it.
  EXPECT_EQ(model_fallbacks::parse(doc("Fallback Models: [a/b]\nfallback-models: [c/d]\n")), (Tools{"c/d"}));
  EXPECT_EQ(model_fallbacks::parse(doc("fallbackModels:\n-\n- a/b\n")), Tools{});  // a lone dash ends the block
  EXPECT_EQ(model_fallbacks::parse("no front matter\nfallbackModels: [a/b]\n"), Tools{});
  EXPECT_EQ(model_fallbacks::parse("\xEF\xBB\xBF" + doc("fallbackModels: [a/b]\n")), (Tools{"a/b"}));
  // The list is written back unquoted, as in [a/b, c/d], so a comma inside an entry would read
  // back as two entries.
  EXPECT_EQ(error_of([] { model_fallbacks::parse(doc("fallbackModels:\n  - a,b/c\n")); }),
            "SUBAGENT_INVALID: fallbackModels contains a frontmatter delimiter");
  EXPECT_EQ(error_of([] { model_fallbacks::parse(doc("fallbackModels:\n  - \"\"\n")); }),
            "SUBAGENT_INVALID: fallbackModels entries must be non-empty provider/model pins");
  EXPECT_EQ(error_of([] { model_fallbacks::normalize({"gpt"}); }),
            "SUBAGENT_INVALID: `model` must be written as provider/model");
  EXPECT_EQ(error_of([] { model_fallbacks::normalize({"a/b\tc"}); }),
            "SUBAGENT_INVALID: fallbackModels entries must be non-empty provider/model pins");
}

TEST(SubagentDocument, ReadsWhatIsWrittenBack) {
  UserSubagentRecord r;
  r.id = "code-reviewer";
  // The line break has to come out as a space, since a second line would fall outside the
  // `description` field.
  r.description = "Reviews\ndiffs";
  r.tools = {"inherit", "Bash"};
  r.model = "openai/gpt-5";
  r.fallback_models = {"a/b", "c/d"};
  r.thinking_level = "high";
  r.max_tokens = 500;
  const std::string text = render_subagent_document(r, "  Look closely.  ");
  EXPECT_EQ(text,
            "---\nname: code-reviewer\ndescription: Reviews diffs\ntools: [inherit, Bash]\nmodel: openai/gpt-5\n"
            "fallbackModels: [a/b, c/d]\nthinkingLevel: high\nmaxTokens: 500\n---\n\nLook closely.\n");
  auto back = parse_subagent_record("/x/code-reviewer.md", text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->id, "code-reviewer");
  EXPECT_EQ(back->description, "Reviews diffs");
  EXPECT_EQ(back->tools, (Tools{"inherit", "Bash"}));
  EXPECT_EQ(back->model, "openai/gpt-5");
  EXPECT_EQ(back->fallback_models, (Tools{"a/b", "c/d"}));
  EXPECT_EQ(back->thinking_level, "high");
  EXPECT_EQ(back->max_tokens, 500u);
  // "inherit" on its own is written as a bare word without brackets, in lower case whatever the
  // record holds.
  r.tools = {"INHERIT"};
  EXPECT_NE(render_subagent_document(r, "b").find("\ntools: inherit\n"), std::string::npos);
}

TEST(SubagentDocument, ReaderRules) {
  auto read = [](const std::string& front, const std::string& body = "Do it.") {
    return parse_subagent_record("/x/notes.md", doc(front, body));
  };
  EXPECT_EQ(read("name: Code Reviewer\ndescription: d\n")->id, "code-reviewer");
  EXPECT_EQ(read("description: d\n")->id, "notes");
  EXPECT_EQ(read("description: d\ntools: []\n")->tools, (Tools{"Read", "Glob", "Grep"}));
  EXPECT_EQ(read("description: d\ntools: \"Bash, edit\"\n")->tools, (Tools{"Bash", "Edit"}));
  EXPECT_FALSE(read("description: d\ntools: ['Bash']\n"));  // quoted names inside brackets are not known
  EXPECT_FALSE(read("description: d\ntools: [Foo]\n"));
  // The block form is not read for `tools`, unlike for the fallback models: the defaults apply and
  // Bash is not granted.
  EXPECT_EQ(read("description: d\ntools:\n  - Bash\n")->tools, (Tools{"Read", "Glob", "Grep"}));
  EXPECT_FALSE(read("name: x\n"));
  EXPECT_FALSE(read("description: d\n", "  "));
  // A name that leaves no usable character refuses the document; the file name steps in when
  // `name` is absent, not when it is bad.
  EXPECT_FALSE(read("name: !!!\ndescription: d\n"));
  // The error that the fallback parser throws for this entry arrives here as an empty result.
  EXPECT_FALSE(read("description: d\nfallbackModels:\n  - a,b/c\n"));
  EXPECT_EQ(read("description: d\nmodel: gpt\n")->model, "gpt");  // taken as written
  EXPECT_EQ(read("description: d\nthinkingLevel: extreme\n")->thinking_level, std::nullopt);
  // A value above the limit is lowered to 200000, but 4294967296 is 2^32, one more than uint32_t
  // can hold, and is dropped instead.
  const std::vector<std::pair<std::string, std::optional<uint32_t>>> tokens = {
      {"+500", 500}, {"0", std::nullopt}, {"-5", std::nullopt}, {"12k", std::nullopt},
      {"999999", 200000}, {"4294967296", std::nullopt}, {"+", std::nullopt}};
  for (const auto& [text, want] : tokens) EXPECT_EQ(read("description: d\nmaxTokens: " + text + "\n")->max_tokens, want) << text;
  const std::string cjk = "描";
  std::string description;
  // The limit counts characters, not bytes: of 401 characters with three UTF-8 bytes each, 400
  // stay, which is 1200 bytes with none cut in half.
  for (int i = 0; i < 401; ++i) description += cjk;
  EXPECT_EQ(read("description: " + description + "\n")->description.size(), 400 * cjk.size());
}

TEST(SubagentDocument, SizeLimit) {
  const std::string head = "---\ndescription: d\n---\n\n";
  // 24 bytes of head, 32743 of body and the newline make exactly 32768, the largest size accepted.
  // The byte inserted below makes 32769, which is refused.
  std::string text = head + std::string(32768 - head.size() - 1, 'x') + "\n";
  ASSERT_EQ(text.size(), 32768u);
  EXPECT_TRUE(parse_subagent_record("/x/a.md", text));
  text.insert(head.size(), "x");
  EXPECT_FALSE(parse_subagent_record("/x/a.md", text));
}

}  // namespace
}  // namespace kivo::capabilities
