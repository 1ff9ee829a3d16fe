// agents.* through the real host: documents as written, hand-edited documents, renames, the
// enable flags of user and built-in sub-agents.
#include <gtest/gtest.h>

#include "capability_host_test.hpp"
#include "test_files.hpp"

namespace kivo::testing {
namespace {

namespace fs = std::filesystem;

// Checks the agents.* calls against what they leave on disk: a Markdown document per sub-agent in
// the global subagents folder, and state files that hold the enable flags. Tests put documents
// there in two ways, through the host with create or directly with doc, and the second shows how
// the host copes with text it did not write. Results are read back through the replies, through
// ids, which lists afresh on each call, or from the raw file.
class Subagents : public CapabilityHostTest {
 protected:
  // Wraps the fields in a "subagent" object. Other calls here pass the same fields flat, so both
  // shapes of the parameters are exercised.
  Json create(const Json& subagent) { return host.call("agents.create", Json{{"subagent", subagent}})["subagent"]; }
  // Holds only for documents the host named itself. A hand-written document can have any file
  // name, such as notes.md for the id code-reviewer.
  fs::path file(const std::string& id) const { return global("subagents") / (id + ".md"); }
  std::vector<std::string> ids() {
    std::vector<std::string> out;
    // The reply needs a variable of its own: looping straight over a member of the temporary would
    // leave the loop with a dangling reference.
    const Json result = host.call("agents.list");
    for (const auto& r : result["subagents"]) out.push_back(r["id"].get<std::string>());
    return out;
  }
  // The closing fence is appended directly, so `front` must end with its own newline.
  void doc(const std::string& file_name, const std::string& front, const std::string& body = "Do it.\n") {
    spit(global("subagents") / file_name, "---\n" + front + "---\n\n" + body);
  }
};

TEST_F(Subagents, CreateWritesTheDocumentAndItsRecord) {
  const Json r = create({{"name", "Code Reviewer"}, {"description", "Reviews diffs"}});
  // Neither tools nor body was sent, so the document gets the three default tools and a default
  // body that mentions the normalized name.
  EXPECT_EQ(slurp(file("code-reviewer")),
            "---\nname: code-reviewer\ndescription: Reviews diffs\ntools: [Read, Glob, Grep]\n---\n\n"
            "Do the work the task names and report only what the parent needs. Start with the first concrete step for "
            "`code-reviewer`.\n");
  EXPECT_EQ(r["id"], "code-reviewer");
  EXPECT_EQ(r["name"], "code-reviewer");
  EXPECT_EQ(r["level"], "global");
  EXPECT_EQ(r["enabled"], true);
  // The extra parentheses keep the commas inside the braces from being taken as separators of
  // macro arguments.
  EXPECT_EQ(r["tools"], (Json{"Read", "Glob", "Grep"}));
  EXPECT_EQ(r["scope"], (Json{{"mode", "global"}, {"projects", Json::array()}}));
  EXPECT_EQ(r["createdAt"], r["updatedAt"]);
  // Settings that were not sent are left out of the record, not returned as null.
  for (const char* absent : {"model", "fallbackModels", "thinkingLevel", "maxTokens"}) EXPECT_FALSE(r.contains(absent));

  // A blank id counts as none, and the id is then derived from the name: "My Agent" becomes
  // my-agent.
  EXPECT_EQ(create({{"id", "  "}, {"name", "My Agent"}, {"description", "d"}})["id"], "my-agent");
  // An explicit id wins over the name, and the document's name line carries it too. The other
  // values are normalized: "bash" becomes Bash and is listed after inherit, the model is trimmed,
  // the repeated a/b is dropped, HIGH is lowercased, and 500000 tokens are cut to 200000.
  const Json full = host.call("agents.create", {{"id", "ops-bot"}, {"name", "Other"}, {"description", "d"},
                                                {"tools", {"bash", "inherit"}}, {"model", " openai/gpt-5 "},
                                                {"fallbackModels", {"a/b", "a/b", "c/d"}}, {"thinkingLevel", "HIGH"},
                                                {"maxTokens", 500000}, {"enabled", false}, {"body", "Run."},
                                                {"scope", {{"mode", "projects"}}}})["subagent"];
  EXPECT_EQ(slurp(file("ops-bot")),
            "---\nname: ops-bot\ndescription: d\ntools: [inherit, Bash]\nmodel: openai/gpt-5\nfallbackModels: [a/b, c/d]\n"
            "thinkingLevel: high\nmaxTokens: 200000\n---\n\nRun.\n");
  // The document above has no enabled line; the flag is in the record, and the state file checked
  // below mentions ops-bot.
  EXPECT_EQ(full["enabled"], false);
  EXPECT_EQ(full["maxTokens"], 200000);
  // Zero means no limit was set, so the field is dropped and not stored as 0.
  EXPECT_EQ(create({{"name", "zero"}, {"description", "d"}, {"maxTokens", 0}}).contains("maxTokens"), false);
  EXPECT_EQ(host.call("agents.disabledBuiltins"), (Json{{"disabled", Json::array()}}));
  EXPECT_NE(slurp(state_file("subagents")).find("ops-bot"), std::string::npos);
}

TEST_F(Subagents, CreateRefusalsWriteNothing) {
  // Created switched off, to show that a disabled sub-agent still occupies its name.
  create({{"name", "taken"}, {"description", "d"}, {"enabled", false}});
  struct Case {
    Json input;
    std::string message;
  };
  // The model with a line break would add a tools line of its own to the front matter, and "a/b,
  // c/d" would read back as two list entries. An empty body is refused although a missing one gets
  // the default text. The body of 33000 bytes is over the 32768 limit before any front matter is
  // added.
  const std::vector<Case> cases = {
      {{{"name", "!!!"}, {"description", "d"}}, "SUBAGENT_INVALID: name is required"},
      {{{"name", "a"}, {"description", "   "}}, "SUBAGENT_INVALID: description is required"},
      {{{"name", "Taken"}, {"description", "d"}}, "SUBAGENT_INVALID: a subagent named \"taken\" already exists"},
      {{{"name", "a"}, {"description", "d"}, {"tools", {"Foo"}}}, "SUBAGENT_INVALID: grant at least one known tool"},
      {{{"name", "a"}, {"description", "d"}, {"model", "gpt"}}, "SUBAGENT_INVALID: `model` must be written as provider/model"},
      {{{"name", "a"}, {"description", "d"}, {"model", "a/b\ntools: [Bash]"}},
       "SUBAGENT_INVALID: `model` must not contain control characters"},
      {{{"name", "a"}, {"description", "d"}, {"fallbackModels", {"a/b, c/d"}}},
       "SUBAGENT_INVALID: fallbackModels contains a frontmatter delimiter"},
      {{{"name", "a"}, {"description", "d"}, {"body", ""}}, "SUBAGENT_INVALID: body is required"},
      {{{"name", "a"}, {"description", "d"}, {"body", std::string(33000, 'x')}},
       "SUBAGENT_INVALID: document exceeds 32768 bytes"},
  };
  for (const auto& c : cases) expect_error("agents.create", Json{{"subagent", c.input}}, 1017, c.message, "SUBAGENT_INVALID");
  // The refused inputs that have a usable new name all use "a", so this one check covers them.
  EXPECT_FALSE(fs::exists(file("a")));

  // A file of that name the reader skips (no description) is the user's: kept.
  doc("draft.md", "name: draft\n");
  expect_error("agents.create", {{"name", "draft"}, {"description", "d"}}, 1017,
               "SUBAGENT_INVALID: destination already exists: " + file("draft").string(), "SUBAGENT_INVALID");
  EXPECT_EQ(slurp(file("draft")), "---\nname: draft\n---\n\nDo it.\n");

  // Values of the wrong type give 1002, while well-formed but unacceptable content gives 1017. A
  // negative maxTokens falls in the first group and is not adjusted the way 0 and 500000 are.
  expect_error("agents.create", {{"subagent", nullptr}}, 1002, "invalid type: null, expected struct UserSubagentInput",
               "INVALID_PARAMS");
  expect_error("agents.create", {{"name", "a"}, {"maxTokens", -1}}, 1002, "invalid value: integer `-1`, expected u32",
               "INVALID_PARAMS");
  expect_error("agents.create", {{"name", "a"}, {"tools", "Read"}}, 1002, "invalid type: string \"Read\", expected a sequence",
               "INVALID_PARAMS");
}

TEST_F(Subagents, SixtyFifthCreateIsRefused) {
  // Files a0.md to a63.md make exactly 64. They have no name line but still count towards the
  // limit.
  for (int i = 0; i < 64; ++i) doc("a" + std::to_string(i) + ".md", "description: d\n");
  expect_error("agents.create", {{"name", "one-more"}, {"description", "d"}}, 1017, "SUBAGENT_INVALID: at most 64 subagents",
               "SUBAGENT_INVALID");
  EXPECT_FALSE(fs::exists(file("one-more")));
}

TEST_F(Subagents, UpdateKeepsWhatIsNotSentAndRenamesWithTheFlag) {
  create({{"name", "reviewer"}, {"description", "d"}, {"tools", {"Bash"}}, {"model", "a/b"},
          {"fallbackModels", {"c/d"}}, {"thinkingLevel", "low"}, {"body", "Original steps."}});
  // An unknown id is answered with a null sub-agent, not an error, and update does not create the
  // document.
  EXPECT_EQ(host.call("agents.update", {{"id", "nope"}, {"description", "x"}}), (Json{{"subagent", nullptr}}));
  EXPECT_FALSE(fs::exists(file("nope")));

  // With no enabled value sent, the call switches the sub-agent off. The rename below must carry
  // that flag to the new id.
  host.call("agents.setEnabled", {{"id", "reviewer"}});
  Json r = host.call("agents.update", {{"id", "reviewer"}, {"name", "Reviewer Two"}})["subagent"];
  EXPECT_EQ(r["id"], "reviewer-two");
  EXPECT_EQ(r["enabled"], false);
  EXPECT_FALSE(fs::exists(file("reviewer")));
  EXPECT_EQ(slurp(file("reviewer-two")),
            "---\nname: reviewer-two\ndescription: d\ntools: [Bash]\nmodel: a/b\nfallbackModels: [c/d]\n"
            "thinkingLevel: low\n---\n\nOriginal steps.\n");

  // Empty values clear a setting, while fields not sent stay as they were. The unknown level
  // "extreme" also removes thinkingLevel, and an empty tools list brings back the three defaults.
  r = host.call("agents.update", {{"id", "reviewer-two"}, {"model", ""}, {"fallbackModels", Json::array()},
                                  {"thinkingLevel", "extreme"}, {"tools", Json::array()}, {"enabled", true}})["subagent"];
  EXPECT_EQ(slurp(file("reviewer-two")),
            "---\nname: reviewer-two\ndescription: d\ntools: [Read, Glob, Grep]\n---\n\nOriginal steps.\n");
  EXPECT_EQ(r["enabled"], true);

  create({{"name", "other"}, {"description", "d"}});
  // Names are compared after normalizing, so "Other" collides with other.
  expect_error("agents.update", {{"id", "reviewer-two"}, {"name", "Other"}}, 1017,
               "SUBAGENT_INVALID: a subagent named \"other\" already exists", "SUBAGENT_INVALID");
  expect_error("agents.update", {{"id", "reviewer-two"}, {"name", "***"}}, 1017, "SUBAGENT_INVALID: name is required",
               "SUBAGENT_INVALID");
  expect_error("agents.update", {{"id", "reviewer-two"}, {"body", "  "}}, 1017, "SUBAGENT_INVALID: body is required",
               "SUBAGENT_INVALID");
}

TEST_F(Subagents, HandEditedDocumentsAndTheirFlags) {
  // Four documents give three ids: a.md and b.md both normalize to reviewer, and a.md is the one
  // used. The list is ordered by id, not by file name, which is why alpha from zz.md comes first.
  doc("a.md", "name: Reviewer\ndescription: first\n");
  doc("b.md", "name: reviewer\ndescription: second\n");
  doc("notes.md", "name: Code Reviewer\ndescription: d\n");
  doc("zz.md", "name: alpha\ndescription: d\n");
  EXPECT_EQ(ids(), (std::vector<std::string>{"alpha", "code-reviewer", "reviewer"}));
  EXPECT_EQ(host.call("agents.read", {{"id", "reviewer"}})["subagent"]["description"], "first");
  EXPECT_EQ(host.call("agents.read", {{"id", "reviewer"}})["body"], "Do it.");
  // The id comes from the name line, so the file name "notes" finds nothing.
  EXPECT_EQ(host.call("agents.read", {{"id", "notes"}}), (Json{{"subagent", nullptr}, {"body", nullptr}}));
  EXPECT_EQ(host.call("agents.setEnabled", {{"id", "notes"}, {"enabled", false}}), (Json{{"subagent", nullptr}}));
  EXPECT_EQ(host.call("agents.list", {{"projectPath", project}, {"level", "project"}})["subagents"].size(), 3u);

  // Switched off, made invalid, repaired: the flag went with the invalid document.
  EXPECT_EQ(host.call("agents.setEnabled", {{"id", "alpha"}, {"enabled", false}})["subagent"]["enabled"], false);
  // Of the three sub-agents, alpha is switched off and left out of the active ones.
  EXPECT_EQ(host.call("agents.active", {{"projectPath", project}})["subagents"].size(), 2u);
  doc("zz.md", "name: alpha\n");
  // This listing is also a step of the test: it has the host read the folder while alpha is
  // invalid. Without it the host could see only the repaired document and keep the flag.
  EXPECT_EQ(ids().size(), 2u);
  doc("zz.md", "name: alpha\ndescription: d\n");
  EXPECT_EQ(host.call("agents.read", {{"id", "alpha"}})["subagent"]["enabled"], true);

  // Scopes are not stored.
  const Json scoped = host.call("agents.setScope", {{"id", "alpha"}, {"scope", {{"mode", "projects"}, {"projects", {project}}}}});
  EXPECT_EQ(scoped["subagent"]["scope"]["mode"], "global");

  // Removal goes by id as well and deletes notes.md, the file that declares it. A second removal
  // reports false, not an error.
  EXPECT_EQ(host.call("agents.remove", {{"id", "code-reviewer"}}), (Json{{"ok", true}}));
  EXPECT_FALSE(fs::exists(global("subagents") / "notes.md"));
  EXPECT_EQ(host.call("agents.remove", {{"id", "code-reviewer"}}), (Json{{"ok", false}}));
  expect_error("agents.remove", Json::object(), 1002, "id required", "INVALID_PARAMS");
}

TEST_F(Subagents, BuiltinFlagsAreKeptByHandle) {
  // The handle is normalized like a name, and the reply returns the normalized form.
  EXPECT_EQ(host.call("agents.setBuiltinEnabled", {{"id", " Code Reviewer "}, {"enabled", false}}),
            (Json{{"id", "code-reviewer"}, {"enabled", false}}));
  // As with user sub-agents, leaving out enabled switches it off.
  host.call("agents.setBuiltinEnabled", {{"id", "Explorer"}});
  EXPECT_EQ(host.call("agents.disabledBuiltins"), (Json{{"disabled", {"code-reviewer", "explorer"}}}));
  host.call("agents.setBuiltinEnabled", {{"id", "code-reviewer"}, {"enabled", true}});
  EXPECT_EQ(host.call("agents.disabledBuiltins"), (Json{{"disabled", {"explorer"}}}));
  expect_error("agents.setBuiltinEnabled", {{"id", "?!"}}, 1017, "SUBAGENT_INVALID: a builtin handle is required",
               "SUBAGENT_INVALID");
  // The built-in flags survive a restart; the user sub-agent state is another file.
  EXPECT_TRUE(fs::exists(state_file("subagent-builtins")));
  EXPECT_FALSE(fs::exists(state_file("subagents")));
}

}  // namespace
}  // namespace kivo::testing
