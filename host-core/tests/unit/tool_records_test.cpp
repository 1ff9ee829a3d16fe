// The tools.execute parameter reader (with a seeded mutation run), the mapping of a built-in
// tool's value or failure to a result, and the built-in catalogue.
#include <gtest/gtest.h>

#include <set>

#include "mutations.hpp"
#include "support/json.hpp"
#include "tools/catalog.hpp"
#include "tools/records.hpp"

namespace kivo::tools {
namespace {

// A text that is not strict JSON marks the test failed but lets it run on with a null value.
// EXPECT is needed here because ASSERT returns without a value, which a function returning Json
// cannot do.
Json parse(std::string_view text) {
  auto v = json::parse_strict(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : Json();
}

// All twelve members are present, in the order the positional form uses for its slots. The literal
// is split in two and joined by the compiler.
constexpr std::string_view kFull =
    R"({"sessionId":"s","turnId":"t","toolCallId":"c","toolName":"Bash","args":{"command":"ls"},"mode":"agent",)"
    R"("declaredRisk":"low","permissionScope":"auto","expectedCommandShellId":"bash",)"
    R"("expectedCommandShellDialect":"posix","timeoutMs":5000,"planSafeActions":["a","b"]})";

// Reads the object form and the array form, then checks refusals by their exact text. A change of
// wording in the reader therefore fails here, even if the same input is still refused.
TEST(ToolsExecuteParams, ObjectArrayAndRefusals) {
  auto full = read_execute_params(parse(kFull));
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->turn_id, "t");
  EXPECT_EQ(full->timeout_ms, 5000u);
  EXPECT_EQ(full->plan_safe_actions, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(full->args, (Json{{"command", "ls"}}));

  // The array form goes by position: twelve slots, with null for an optional value that is absent.
  // Slot 5 is args, where null is a value in its own right and is kept as such.
  auto positional = read_execute_params(
      parse(R"(["s",null,"c","Read",null,"plan",null,null,null,null,null,null])"));
  ASSERT_TRUE(positional) << positional.error();
  EXPECT_EQ(positional->tool_name, "Read");
  EXPECT_TRUE(positional->args.is_null());
  EXPECT_FALSE(positional->turn_id);

  struct Case {
    std::string params;
    std::string error;  // empty: reads
  };
  // A null optional member and an unknown one are both accepted. The row without `toolName` also
  // lacks `mode`, yet the error names `toolName`, so the earlier field is reported first. For
  // timeoutMs, -1 is an integer out of range ("invalid value"), while 1.5 is the wrong kind of
  // number ("invalid type"). The short array is refused by its length, 6 instead of 12, although
  // its six values are the required ones and one null.
  const Case cases[] = {
      {R"({"sessionId":"s","toolCallId":"c","toolName":"Read","args":null,"mode":"m"})", ""},
      {R"({"sessionId":"s","toolCallId":"c","toolName":"Read","args":{},"mode":"m","turnId":null,"extra":[1]})", ""},
      {R"({"toolCallId":"c","toolName":"Read","args":{},"mode":"m"})", "missing field `sessionId`"},
      {R"({"sessionId":"s","toolName":"Read","args":{},"mode":"m"})", "missing field `toolCallId`"},
      {R"({"sessionId":"s","toolCallId":"c","args":{}})", "missing field `toolName`"},
      {R"({"sessionId":"s","toolCallId":"c","toolName":"Read","mode":"m"})", "missing field `args`"},
      {R"({"sessionId":"s","toolCallId":"c","toolName":"Read","args":{}})", "missing field `mode`"},
      {R"({"sessionId":5,"toolCallId":"c","toolName":"Read","args":{},"mode":"m"})",
       "invalid type: integer `5`, expected a string"},
      {R"({"sessionId":"s","toolCallId":"c","toolName":"Read","args":{},"mode":"m","timeoutMs":-1})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"sessionId":"s","toolCallId":"c","toolName":"Read","args":{},"mode":"m","timeoutMs":1.5})",
       "invalid type: floating point `1.5`, expected u64"},
      {R"({"sessionId":"s","toolCallId":"c","toolName":"Read","args":{},"mode":"m","planSafeActions":["a",2]})",
       "invalid type: integer `2`, expected a string"},
      {R"({"sessionId":"s","toolCallId":"c","toolName":"Read","args":{},"mode":"m","planSafeActions":"a"})",
       "invalid type: string \"a\", expected a sequence"},
      {R"(["s",null,"c","Read",{},"m"])", "invalid length 6, expected struct ToolsExecuteParams with 12 elements"},
      {R"("text")", "invalid type: string \"text\", expected struct ToolsExecuteParams"},
  };
  for (const auto& c : cases) {
    auto r = read_execute_params(parse(c.params));
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.params << ": " << r.error();
    } else {
      // ASSERT ends the test here, because the next line asks for error(), which has no meaning on
      // a result that holds a value.
      ASSERT_FALSE(r) << c.params;
      EXPECT_EQ(r.error(), c.error) << c.params;
    }
  }
}

// Feeds altered copies of valid parameters to the reader. There is no expected value per input:
// the reader must return either a record or a refusal with a text, and must not crash.
TEST(ToolsExecuteParams, MutatedParamsAreReadOrRefused) {
  const std::vector<std::string> corpus{std::string(kFull),
                                        R"(["s","t","c","Bash",{"command":"ls"},"agent","low","auto","bash","posix",5,["a"]])",
                                        R"({"sessionId":"s","toolCallId":"c","toolName":"plugin_x","args":null,"mode":"plan"})"};
  size_t read = 0;
  // The seed is fixed, so a failure can be repeated with the same inputs.
  testing::Mutator m(14014);
  for (const auto& text : m.corpus(corpus, 20000)) {
    auto value = json::parse_strict(text);
    // Mutants that are no longer JSON never reach the reader, so they say nothing about it and are
    // passed over.
    if (!value) continue;
    auto r = read_execute_params(std::move(*value));
    if (r) {
      ++read;
    } else {
      EXPECT_FALSE(r.error().empty()) << text;
    }
  }
  // Without this check the test would also pass if the reader refused everything.
  EXPECT_GT(read, 0u);
}

TEST(BuiltinResult, ValuesAndFailures) {
  // Bash exit codes.
  struct ExitCase {
    std::string value;
    bool ok;
  };
  // Success needs the integer 0. The float 0.0 fails although it equals 0 as a number, and so does
  // null. A string "0" or a missing exitCode is not taken as an exit code at all, so the result
  // stays ok.
  const ExitCase exits[] = {{R"({"exitCode":0})", true},   {R"({"exitCode":2})", false},
                            {R"({"exitCode":null})", false}, {R"({"exitCode":0.0})", false},
                            {R"({"exitCode":-1})", false},  {R"({"exitCode":"0"})", true},
                            {R"({"stdout":""})", true}};
  for (const auto& c : exits) {
    auto r = builtin_result("Bash", parse(c.value), Json::object(), 7, "bash");
    EXPECT_EQ(r.ok, c.ok) << c.value;
    // The value is handed on unchanged even when the command failed, so its output is not lost.
    EXPECT_EQ(r.content, parse(c.value));
    EXPECT_EQ(r.command_shell_id, "bash");
    EXPECT_FALSE(r.denied) << "a failed command is no refusal";
    if (c.ok) {
      EXPECT_FALSE(r.is_error);
      EXPECT_FALSE(r.error_code);
    } else {
      EXPECT_EQ(r.is_error, true);
      EXPECT_EQ(r.error_code, "TOOL_FAILED");
    }
  }
  // Only Bash reads exit codes.
  EXPECT_TRUE(builtin_result("Read", parse(R"({"exitCode":1})"), Json::object(), 0, std::nullopt).ok);

  // This code counts as a refusal, so denied is true besides isError. The code appears twice, as
  // errorCode and inside content. The call id is empty because builtin_result is given none, and
  // the absent shell id is left out of the JSON.
  auto outside = builtin_result("Read", std::unexpected(ToolError("PATH_OUTSIDE_WORKSPACE", "no")), Json::object(), 3,
                                std::nullopt);
  EXPECT_EQ(outside.to_json(), parse(R"({"toolCallId":"","ok":false,"isError":true,"denied":true,
      "errorCode":"PATH_OUTSIDE_WORKSPACE","durationMs":3,"content":{"error":"no","code":"PATH_OUTSIDE_WORKSPACE"}})"));
  EXPECT_EQ(builtin_result("Edit", std::unexpected(ToolError("TOOL_DENIED", "x")), Json::object(), 0, std::nullopt).denied,
            true);
  // Bad arguments are a failure but not a refusal, so denied stays false.
  EXPECT_EQ(builtin_result("Read", std::unexpected(ToolError("INVALID_ARGUMENT", "x")), Json::object(), 0,
                           std::nullopt)
                .denied,
            false);

  // The directory error does not keep its own code: it becomes INVALID_ARGUMENT in both places and
  // gains a suggested call. The path "src" in that suggestion comes from the call's arguments, the
  // third parameter.
  auto dir = builtin_result("Read", std::unexpected(ToolError("READ_PATH_IS_DIRECTORY", "is a directory")),
                            Json{{"path", "src"}}, 1, std::nullopt);
  EXPECT_EQ(dir.error_code, "INVALID_ARGUMENT");
  EXPECT_EQ(dir.content, parse(R"({"error":"is a directory","code":"INVALID_ARGUMENT","suggestedTool":"Glob",
      "suggestedArgs":{"path":"src","pattern":"**/*"}})"));
  // A path that is no string, here 3, gives an empty suggested path instead of an exception.
  auto dir_no_path = builtin_result("Read", std::unexpected(ToolError("READ_PATH_IS_DIRECTORY", "d")),
                                    Json{{"path", 3}}, 1, std::nullopt);
  EXPECT_EQ(dir_no_path.content["suggestedArgs"]["path"], "");

  // Details join the content; they never replace its message or code.
  auto edit = builtin_result(
      "Edit",
      std::unexpected(ToolError("EDIT_LINES_UNSEEN", "read first").with_extra(parse(R"({"code":"X","error":"Y","lines":[3]})"))),
      Json::object(), 2, std::nullopt);
  // The extra members carry code "X" and error "Y", which lose to the tool's own. Only lines,
  // which has no counterpart, is added.
  EXPECT_EQ(edit.content, parse(R"({"error":"read first","code":"EDIT_LINES_UNSEEN","lines":[3]})"));
}

// Pins the order of the tools as well as their content, since the checks below pick tools by
// index: 2 is Grep, 3 Write, 4 Edit and 5 Bash.
TEST(BuiltinCatalogue, SixToolsWithTheirSchemas) {
  Json defs = builtin_tool_defs();
  ASSERT_EQ(defs.size(), 6u);
  const char* names[] = {"Read", "Glob", "Grep", "Write", "Edit", "Bash"};
  const char* risks[] = {"low", "low", "low", "high", "high", "high"};
  for (size_t i = 0; i < 6; ++i) {
    const Json& d = defs[i];
    EXPECT_EQ(d["name"], names[i]);
    EXPECT_EQ(d["risk"], risks[i]);
    // Comparing whole key sets catches a member too many as well as one missing.
    std::set<std::string> keys;
    for (const auto& [k, v] : d.items()) keys.insert(k);
    EXPECT_EQ(keys, (std::set<std::string>{"name", "description", "risk", "parameters"}));
    std::set<std::string> pkeys;
    for (const auto& [k, v] : d["parameters"].items()) pkeys.insert(k);
    EXPECT_EQ(pkeys, (std::set<std::string>{"type", "properties", "required"}));
    EXPECT_EQ(d["parameters"]["type"], "object");
  }
  EXPECT_EQ(defs[4]["parameters"]["required"], Json::array({"path", "tag", "ops"}));
  EXPECT_FALSE(defs[2]["parameters"]["properties"]["caseInsensitive"].contains("description"));
  EXPECT_FALSE(defs[3]["parameters"]["properties"]["content"].contains("description"));
  EXPECT_FALSE(defs[5]["parameters"]["properties"]["command"].contains("description"));
  // The J delimiter is needed because the description ends in a parenthesis followed by a quote,
  // which would close a plain raw literal too early.
  EXPECT_EQ(defs[0]["parameters"]["properties"]["limit"], parse(R"J({"type":"integer","minimum":1,
      "description":"Lines to read (default 2000, max 4000)"})J"));
  // This is the length in bytes, so rewording the description means changing the number.
  EXPECT_EQ(defs[2]["parameters"]["properties"]["pattern"]["description"].get<std::string>().size(), 35u);
  EXPECT_NE(defs[5]["description"].get<std::string>().find("stdout keeps its first 96KB, stderr its last 96KB"),
            std::string::npos);
  EXPECT_NE(defs[0]["description"].get<std::string>().find("at most 2000 lines (128KB)"), std::string::npos);
  // A second call must give an equal catalogue.
  EXPECT_EQ(builtin_tool_defs(), defs);
}

}  // namespace
}  // namespace kivo::tools
