// Readers of capability files (skill documents, sub-agent documents, MCP server files and
// enable-state files) fed seeded mutations of valid files: each is read or skipped, never a
// crash, a hang or a record that breaks the rules the registries promise.
#include <gtest/gtest.h>

#include "capabilities/capability_files.hpp"
#include "capabilities/enable_state.hpp"
#include "capabilities/mcp_servers.hpp"
#include "capabilities/skills.hpp"
#include "capabilities/subagents.hpp"
#include "host_client.hpp"
#include "mutations.hpp"
#include "scoped_env.hpp"
#include "support/error.hpp"
#include "support/unicode.hpp"
#include "test_files.hpp"

namespace kivo::capabilities {
namespace {

namespace fs = std::filesystem;
using testing::Mutator;
using testing::ScopedEnv;
using testing::spit;
using testing::TempDir;

// Valid starting points that differ in shape: plain front matter, a byte order mark with a quoted
// name and a folded block, a stripped literal block, no front matter, and non-ASCII text.
const std::vector<std::string> kSkillSeeds = {
    "---\nname: Review\ndescription: Checks diffs\n---\nLook at the diff.\n",
    "\xEF\xBB\xBF---\nName: \"PDF Tools\"\n# c\n  x: y\ndescription: >\n  a\n  b\n---\n\nBody\r\n",
    "---\ndescription: |-\n  only\n---\n# Heading\n\nSteps.\n",
    "No front matter at all, only a body.\n",
    "---\nname: Инструмент\n---\nТело.\n",
};

// Between them the seeds hold inline and dashed lists, both spellings of the fallback key, tools
// as a list, a word and a quoted string, and a number with a plus sign.
const std::vector<std::string> kSubagentSeeds = {
    "---\nname: code-reviewer\ndescription: Reviews diffs\ntools: [Read, Glob, Grep]\nmodel: openai/gpt-5\n"
    "fallbackModels: [a/b, c/d]\nthinkingLevel: high\nmaxTokens: 500\n---\n\nLook closely.\n",
    "---\nname: ops\ndescription: d\ntools: inherit\nfallback_models:\n  - 'a/b'\n  - \"c/d\"\n---\n\nRun.\n",
    "---\ndescription: 描述\ntools: \"bash, EDIT\"\nmaxTokens: +999999\n---\nBody\n",
};

// The last seed is the array form, where fields are known by position instead of by key.
const std::vector<std::string> kMcpSeeds = {
    "{\n  \"id\": \"git\",\n  \"label\": \"Git\",\n  \"description\": null,\n  \"transport\": \"stdio\",\n"
    "  \"command\": \"git-mcp\",\n  \"args\": [\n    \"--repo\",\n    \".\"\n  ],\n  \"env\": {\n    \"TOKEN\": \"t\"\n  },\n"
    "  \"url\": null,\n  \"headers\": {}\n}",
    R"({"id":"web","label":"Web","transport":"http","url":"https://h/mcp","headers":{"Authorization":"Bearer x"}})",
    R"(["arr","Array",null,"stdio","cmd",["a"],{"K":"v"},null,{}])",
};

// The keys under values are themselves JSON objects written as strings, hence the doubled
// escaping. The second seed also has the plain key "k", and the third wraps the map in an array.
const std::vector<std::string> kStateSeeds = {
    "{\n  \"values\": {\n    \"{\\\"kind\\\":\\\"skills\\\",\\\"level\\\":\\\"global\\\",\\\"id\\\":\\\"a\\\"}\": false\n  }\n}",
    R"({"values":{"{\"kind\":\"mcp\",\"level\":\"project\",\"id\":\"x\",\"project_path\":\"/p\"}":false,"k":true}})",
    R"([{"{\"kind\":\"subagents\",\"level\":\"global\",\"id\":\"b\"}":false}])",
};

constexpr size_t kRounds = 3000;

TEST(CapabilityReaderMutations, SkillDocuments) {
  // A fixed seed makes a failing run repeat with the same texts.
  Mutator m(20260501);
  for (const auto& text : m.corpus(kSkillSeeds, kRounds)) {
    const FrontMatter fm = parse_front_matter(text);
    // Trimming the body once more must change nothing, so the parser has to hand it over already
    // trimmed.
    EXPECT_EQ(std::string(unicode::trim_whitespace(fm.body)), fm.body);
    for (const auto& [k, v] : fm.keys) {
      EXPECT_FALSE(k.empty());
      EXPECT_FALSE(v.empty());
    }
    // No id is an acceptable answer for a mutated text; the rules below bind only an id that was
    // given.
    if (auto id = identify_skill(text, "/skills/x/SKILL.md")) {
      EXPECT_TRUE(valid_capability_id(id->id, kSkillIdMax)) << id->id;
      EXPECT_LE(unicode::char_count(id->name), kSkillNameMax);
      EXPECT_FALSE(id->name.empty());
    }
    // Renaming always writes the one name line and keeps the text well formed.
    const std::string renamed = rewrite_document_name(text, "New Name");
    EXPECT_NE(renamed.find("name: New Name\n"), std::string::npos) << text;
    // A mutation can cut a character in half, so valid output is asked only where the input was
    // valid.
    if (unicode::is_valid_utf8(text)) { EXPECT_TRUE(unicode::is_valid_utf8(renamed)) << text; }
  }
}

TEST(CapabilityReaderMutations, SubagentDocuments) {
  Mutator m(20260502);
  for (const auto& text : m.corpus(kSubagentSeeds, kRounds)) {
    std::optional<UserSubagentRecord> r;
    // This reader answers a bad document with an empty result and must not throw. The fallback
    // parser below may throw, but only an Error with the SUBAGENT_INVALID prefix; another
    // exception type would escape the catch and fail the test.
    ASSERT_NO_THROW(r = parse_subagent_record("/agents/x.md", text)) << text;
    try {
      model_fallbacks::parse(text);
    } catch (const Error& e) {
      EXPECT_TRUE(e.message().starts_with("SUBAGENT_INVALID: ")) << e.message();
    }
    if (!r) continue;
    EXPECT_TRUE(valid_capability_id(r->id, kSubagentIdMax)) << r->id;
    EXPECT_FALSE(r->description.empty());
    EXPECT_LE(unicode::char_count(r->description), kSubagentDescriptionMax);
    EXPECT_FALSE(r->tools.empty());
    if (r->max_tokens) { EXPECT_TRUE(*r->max_tokens >= 1 && *r->max_tokens <= kSubagentMaxTokens); }
  }
}

TEST(CapabilityReaderMutations, McpServerFiles) {
  Mutator m(20260503);
  // Counts the texts that were read, so the test cannot pass by skipping every one of them.
  size_t read = 0;
  for (const auto& text : m.corpus(kMcpSeeds, kRounds)) {
    auto c = mcp_config_record().from_text(text);
    if (!c) continue;
    ++read;
    // What was read writes back to a file that reads the same.
    auto again = mcp_config_record().from_text(render_mcp_config(*c));
    ASSERT_TRUE(again) << text;
    EXPECT_EQ(again->id, c->id);
    EXPECT_EQ(again->env, c->env);
    EXPECT_EQ(again->args, c->args);
  }
  EXPECT_GT(read, 0u);
}

TEST(CapabilityReaderMutations, EnableStateFiles) {
  Mutator m(20260504);
  for (const auto& text : m.corpus(kStateSeeds, kRounds)) {
    auto values = CapabilityState::parse(text);
    if (!values) continue;
    // Rendering and parsing again must give back the whole map, unknown keys such as "k" included
    // if the first parse kept them.
    auto again = CapabilityState::parse(CapabilityState::render(*values));
    ASSERT_TRUE(again) << text;
    EXPECT_EQ(*again, *values);
  }
}

// The registries over folders full of mutated files: every scan answers, and each record it
// gives keeps the rules of its kind.
TEST(CapabilityReaderMutations, ScansOfMutatedFolders) {
  TempDir agents, data;
  // Has to be in place before the registries scan, since the global root is looked up from this
  // variable. Declared after agents, it is destroyed before that folder object.
  ScopedEnv env("KIVO_DESKTOP_AGENTS_DIR", agents.path().c_str());
  Mutator m(20260505);
  // Numbers restart at f0 on each call, which is harmless because every call fills a different
  // folder.
  auto fill = [&](const fs::path& folder, const std::vector<std::string>& seeds, const std::string& ext) {
    size_t i = 0;
    for (const auto& text : m.corpus(seeds, 200)) spit(folder / ("f" + std::to_string(i++) + ext), text);
  };
  fill(agents.path() / "skills", kSkillSeeds, ".md");
  // Skills also live as a folder with a SKILL.md inside. The twenty folders cycle through the five
  // seeds, so each seed is used four times.
  for (size_t i = 0; i < 20; ++i) spit(agents.path() / "skills" / ("p" + std::to_string(i)) / "SKILL.md", m.mutate(kSkillSeeds[i % kSkillSeeds.size()], kSkillSeeds[0]));
  fill(agents.path() / "subagents", kSubagentSeeds, ".md");
  fill(agents.path() / "servers", kMcpSeeds, ".json");
  // The state of the skills is damaged as well. No state file is written here for the other
  // registries, so they open without one.
  spit(data.path() / "agent-capabilities" / "skills.json", m.mutate(kStateSeeds[0], kStateSeeds[1]));

  UserSkillRegistry skills(CapabilityState::open(data.path(), "skills"));
  UserSubagentRegistry subagents(CapabilityState::open(data.path(), "subagents"),
                                 CapabilityState::open(data.path(), "subagent-builtins"));
  McpServerRegistry mcp(CapabilityState::open(data.path(), "mcp"));
  std::set<std::string> ids;
  for (const auto& r : skills.list(CapabilityLevel::global, std::nullopt)) {
    EXPECT_TRUE(valid_capability_id(r.id, kSkillIdMax));
    // insert reports false for an id already present. Mutated copies of one seed often keep the
    // same name, so the registry itself has to keep ids apart within a listing. The set is cleared
    // between kinds, which may share ids.
    EXPECT_TRUE(ids.insert(r.id).second) << r.id;
    EXPECT_LE(r.size_bytes, kSkillDocumentLimit);
    EXPECT_TRUE(r.to_json().is_object());
  }
  ids.clear();
  for (const auto& r : subagents.scan()) {
    EXPECT_TRUE(ids.insert(r.id).second) << r.id;
    EXPECT_TRUE(r.to_json().is_object());
  }
  ids.clear();
  for (const auto& r : mcp.list(CapabilityLevel::global, std::nullopt)) {
    EXPECT_TRUE(valid_mcp_id(r.id)) << r.id;
    EXPECT_TRUE(ids.insert(r.id).second) << r.id;
    EXPECT_TRUE(r.to_json().is_object());
  }
  // Relies on ids still holding the MCP listing from the loop above. The built-in server must be
  // listed beside whatever was read from the mutated files.
  EXPECT_TRUE(ids.contains(std::string(kBuiltinMcpId)));
}

}  // namespace
}  // namespace kivo::capabilities
