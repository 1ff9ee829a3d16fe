// providers.* and app.getOnboarding through the real host: shapes, exact error texts and codes,
// keys in the secret store and nowhere else, the saved order across a restart.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "host_client.hpp"
#include "mutations.hpp"
#include "sql_peek.hpp"
#include "support/base64.hpp"
#include "support/files.hpp"
#include "support/hash.hpp"
#include "support/unicode.hpp"

namespace kivo::testing {
namespace {

namespace fs = std::filesystem;

// Covers the provider methods and the onboarding steps against a real host, from one provider's
// life cycle to mutated requests. Errors are compared in full, with code, message and token. Where
// a state cannot be reached through requests, such as a damaged document, a plugin's row or an
// unreadable order, the tests write it to the host's database through a second connection and then
// ask the host again. Checks on stored tables and on the log follow the calls that should or
// should not have left something there.
void expect_provider_error(const Json& err, int code, const std::string& message, const std::string& token) {
  EXPECT_EQ(err["code"], code) << err.dump();
  EXPECT_EQ(err["message"], message) << err.dump();
  EXPECT_EQ(err["data"], (Json{{"errorCode", token}})) << err.dump();
}

// Returns just the id; tests that look at the rest of the new provider make the request
// themselves.
std::string create(HostProcess& host, Json params) {
  return host.call("providers.create", params)["provider"]["id"].get<std::string>();
}

// Keeps the order of the answer, so one comparison checks both which providers are listed and how
// they are sorted.
std::vector<std::string> listed_names(HostProcess& host, const Json& params = Json::object()) {
  std::vector<std::string> out;
  // The answer is kept in a variable because the loop refers into it; looping over a member of the
  // temporary could leave a dangling reference.
  const Json listed = host.call("providers.list", params);
  for (const auto& p : listed["providers"]) out.push_back(p["name"]);
  return out;
}

TEST(ProviderMethods, CreateReadUpdateDelete) {
  HostProcess host;
  host.handshake();
  EXPECT_EQ(host.call("providers.list"), (Json{{"providers", Json::array()}}));

  // The values are picked to be changed on the way in. Padding around " m1 " and " One " is
  // trimmed, the full-width letter in the header becomes a plain A, and "high", "HIGH", "low"
  // shrink to two levels because case is ignored. The unknown member is dropped without an error.
  Json created = host.call("providers.create", Json{{"name", "Local"},
                                                    {"baseUrl", "http://127.0.0.1:1/v1"},
                                                    {"models", Json::array({{{"id", " m1 "}, {"alias", " One "}},
                                                                            {{"id", "m2"}, {"contextWindow", 4096}}})},
                                                    {"headers", {{"X-Team", "\xEF\xBC\xA1"}}},
                                                    {"supportedThinkingLevels", {"high", "HIGH", "low"}},
                                                    {"temperature", 1},
                                                    {"somethingElse", {{"ignored", true}}}})["provider"];
  const std::string id = created["id"];
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(created["createdAt"], created["updatedAt"]);
  // Shows the defaults as well: m1 was sent without limits and gets 128000 and 8192, while m2
  // keeps its own 4096. The first model becomes the default model.
  Json expected = Json::parse(R"({
    "apiStyle": null, "authKind": "api_key_and_base_url", "baseUrl": "http://127.0.0.1:1/v1",
    "defaultModelId": "m1", "enabled": true, "hasOauth": false, "hasSecret": false,
    "headers": {"X-Team": "A"}, "name": "Local", "protocol": "openai_compatible",
    "supportedThinkingLevels": ["high", "low"], "temperature": 1.0, "type": "openai_compatible",
    "vendorKey": "custom",
    "models": [
      {"id": "m1", "alias": "One", "contextWindow": 128000, "maxTokens": 8192, "thinkingLevels": [],
       "defaultThinkingLevel": null},
      {"id": "m2", "contextWindow": 4096, "maxTokens": 8192, "thinkingLevels": [], "defaultThinkingLevel": null}
    ]})");
  // The id and both times differ from run to run, so they are taken from the answer before the
  // whole object is compared.
  expected["id"] = id;
  expected["createdAt"] = created["createdAt"];
  expected["updatedAt"] = created["updatedAt"];
  EXPECT_EQ(created, expected);
  EXPECT_EQ(host.call("providers.get", {{"id", id}}), (Json{{"provider", created}}));
  // Reading an unknown id gives null, not an error; the update below does the same.
  EXPECT_EQ(host.call("providers.get", {{"id", "nope"}}), (Json{{"provider", nullptr}}));

  // Unknown members of the stored document survive every write.
  Sql sql(host.data_dir());
  sql.exec(R"(UPDATE providers SET config_json = json_set(config_json, '$.extra', json('{"k":[1]}')))");
  Json updated = host.call("providers.update", {{"id", id}, {"enabled", false}, {"name", "Renamed"}})["provider"];
  EXPECT_EQ(updated["name"], "Renamed");
  EXPECT_EQ(updated["enabled"], false);
  // Members that an update does not name keep their value.
  EXPECT_EQ(updated["headers"], created["headers"]);
  // A second write, this time of other members, before the planted one is looked for.
  host.call("providers.update", {{"id", id}, {"contextWindow", 0}, {"headers", Json::object()}});
  EXPECT_EQ(Json::parse(sql.texts("SELECT config_json FROM providers")[0])["extra"], Json::parse(R"({"k":[1]})"));
  EXPECT_EQ(host.call("providers.update", {{"id", "nope"}, {"name", "x"}}), (Json{{"provider", nullptr}}));

  EXPECT_EQ(listed_names(host), (std::vector<std::string>{"Renamed"}));
  EXPECT_EQ(listed_names(host, {{"includeDisabled", false}}), (std::vector<std::string>{}));
  // Disabled providers are hidden by the Boolean false alone; the string "false" is ignored and
  // the default list comes back.
  EXPECT_EQ(listed_names(host, {{"includeDisabled", "false"}}), (std::vector<std::string>{"Renamed"}));

  EXPECT_EQ(host.call("providers.delete", {{"id", id}}), (Json{{"ok", true}}));
  // Deleting twice is answered with false, not with an error.
  EXPECT_EQ(host.call("providers.delete", {{"id", id}}), (Json{{"ok", false}}));
  EXPECT_EQ(host.finish(), 0);
}

TEST(ProviderMethods, ParameterAndDomainErrors) {
  HostProcess host;
  host.handshake();
  const std::string id = create(host, {{"name", "P"}});
  struct Case {
    std::string method;
    Json params;
    int code;
    std::string message;
    std::string token;
  };
  // Malformed parameters give 1002, an unknown provider gives 1007 in testConnection, and refused
  // headers give 1000 with a HEADERS_INVALID text. Header names are compared without regard to
  // case, so "HOST" is reserved and "x-a" repeats "X-A", while the message quotes the name as
  // sent. The NUL case passes its length, 2, because a plain literal would end at the NUL.
  // Positions are counted from zero: in "5" followed by the euro sign, the sign is at index 1.
  const Case cases[] = {
      {"providers.create", Json::object(), 1002, "missing field `name`", "INVALID_PARAMS"},
      {"providers.update", {{"name", "x"}}, 1002, "missing field `id`", "INVALID_PARAMS"},
      {"providers.get", {{"id", 5}}, 1002, "id required", "INVALID_PARAMS"},
      {"providers.delete", Json::array({id}), 1002, "id required", "INVALID_PARAMS"},
      {"providers.getSecret", Json::object(), 1002, "id required", "INVALID_PARAMS"},
      {"providers.testConnection", {{"id", "nope"}}, 1007, "provider not found", "NOT_FOUND"},
      {"providers.reorder", {{"id", id}, {"targetId", id}}, 1002, "missing field `placement`", "INVALID_PARAMS"},
      {"providers.reorder", {{"id", id}, {"targetId", id}, {"placement", "above"}}, 1002,
       "unknown variant `above`, expected `before` or `after`", "INVALID_PARAMS"},
      {"providers.reorder", {{"id", id}, {"targetId", "nope"}, {"placement", "after"}}, 1002,
       "provider or reorder target not found", "INVALID_PARAMS"},
      {"providers.create", {{"name", "H"}, {"headers", {{"Authorization", "Bearer x"}}}}, 1000,
       "HEADERS_INVALID: header \"Authorization\" is reserved", "INTERNAL"},
      {"providers.create", {{"name", "H"}, {"headers", {{"HOST", "h"}}}}, 1000,
       "HEADERS_INVALID: header \"HOST\" is reserved", "INTERNAL"},
      {"providers.update", {{"id", id}, {"headers", {{"X-Api-Key", "k"}}}}, 1000,
       "HEADERS_INVALID: header \"X-Api-Key\" is reserved", "INTERNAL"},
      {"providers.create", {{"name", "H"}, {"headers", {{"X-Nul", std::string("a\0", 2)}}}}, 1000,
       "HEADERS_INVALID: header \"X-Nul\" value has U+0000 at character index 1; header values must be printable "
       "Latin-1",
       "INTERNAL"},
      {"providers.create", {{"name", "H"}, {"headers", {{"X-Cost", "5\xE2\x82\xAC"}}}}, 1000,
       "HEADERS_INVALID: header \"X-Cost\" value has \xE2\x82\xAC (U+20AC) at character index 1; header values must "
       "be printable Latin-1",
       "INTERNAL"},
      {"providers.update", {{"id", id}, {"headers", {{"X-A", "1"}, {"x-a", "2"}}}}, 1000,
       "HEADERS_INVALID: duplicate header \"x-a\"", "INTERNAL"},
      {"providers.create", {{"name", "A"}, {"models", {{{"id", "m"}, {"alias", std::string(61, 'x')}}}}}, 1002,
       "MODEL_ALIAS_TOO_LONG: alias for model \"m\" exceeds 60 characters", "MODEL_ALIAS_TOO_LONG"},
      {"providers.cacheModels", {{"providerId", id}, {"models", {{{"modelId", "m"}}}}}, 1002,
       "missing field `displayName`", "INVALID_PARAMS"},
      {"providers.cacheModels", {{"models", Json::array()}}, 1002, "missing field `providerId`", "INVALID_PARAMS"},
  };
  // The cases share one host and one provider; the listing further down shows that none of the
  // refused creates left a row.
  for (const auto& c : cases) expect_provider_error(host.call_error(c.method, c.params), c.code, c.message, c.token);

  // Header limits count bytes, the alias limit characters: "é" is two bytes and one character.
  auto repeat = [](std::string_view piece, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += piece;
    return out;
  };
  const std::string e_acute = "\xC3\xA9";
  // 2049 copies of two bytes are 4098 bytes. The 2048 copies accepted below are 4096, so the limit
  // lies there.
  expect_provider_error(host.call_error("providers.create", {{"name", "H"}, {"headers", {{"X-Long", repeat(e_acute, 2049)}}}}),
               1000, "HEADERS_INVALID: header value is too long", "INTERNAL");
  expect_provider_error(host.call_error("providers.create", {{"name", "H"}, {"headers", {{std::string(257, 'n'), "v"}}}}), 1000,
               "HEADERS_INVALID: header name is too long", "INTERNAL");
  // 61 characters are one too many; 60 are accepted below although they take 120 bytes.
  expect_provider_error(
      host.call_error("providers.create", {{"name", "A"}, {"models", {{{"id", "m"}, {"alias", repeat(e_acute, 61)}}}}}),
      1002, "MODEL_ALIAS_TOO_LONG: alias for model \"m\" exceeds 60 characters", "MODEL_ALIAS_TOO_LONG");
  // Sits on both limits at once. User-Agent is set as well, to show that it is not among the
  // reserved names.
  Json fits = host.call("providers.create", {{"name", "Fits"},
                                             {"headers", {{"X-Long", repeat(e_acute, 2048)}, {"User-Agent", "kivo/1"}}},
                                             {"models", {{{"id", "m"}, {"alias", repeat(e_acute, 60)}}}}})["provider"];
  EXPECT_EQ(fits["headers"]["X-Long"], repeat(e_acute, 2048));
  EXPECT_EQ(fits["headers"]["User-Agent"], "kivo/1");
  EXPECT_EQ(fits["models"][0]["alias"], repeat(e_acute, 60));
  // Removed again so that the listing shows P alone, and so that the next UPDATE, which has no
  // WHERE clause, touches a single row.
  host.call("providers.delete", {{"id", fits["id"]}});
  EXPECT_EQ(host.call("providers.listModels"), (Json{{"models", Json::array()}}));
  EXPECT_EQ(listed_names(host), (std::vector<std::string>{"P"}));

  // Bindings the host cannot read refuse a change of "models" until they are repaired.
  Sql sql(host.data_dir());
  sql.exec(R"(UPDATE providers SET config_json = '{"models":[{"id":"ok"},{"id":3}]}')");
  // Even an empty list, which would replace the bindings altogether, is refused. The message gives
  // the zero-based position of the entry whose id is a number.
  expect_provider_error(host.call_error("providers.update", {{"id", id}, {"models", Json::array()}}), 1002,
               "MODEL_BINDINGS_DEGRADED: index 1: invalid type: integer `3`, expected a string",
               "MODEL_BINDINGS_DEGRADED");
  // An update that leaves the models alone still works, and the readable binding is still shown.
  EXPECT_EQ(host.call("providers.update", {{"id", id}, {"name", "Q"}})["provider"]["models"][0]["id"], "ok");

  // A plugin's row: readable, not for the user to change or delete.
  sql.exec("INSERT INTO providers (id, name, created_at, updated_at, owner_plugin_id) VALUES "
           "('plugin:acme:fast', 'Fast', 0, 0, 'acme')");
  EXPECT_EQ(host.call("providers.get", {{"id", "plugin:acme:fast"}})["provider"]["ownerPluginId"], "acme");
  // Both methods get the same parameters, and both must name the owning plugin.
  for (const char* method : {"providers.update", "providers.delete"}) {
    expect_provider_error(host.call_error(method, {{"id", "plugin:acme:fast"}, {"name", "Mine"}}), 1000,
                 "PROVIDER_OWNED_BY_PLUGIN: provider plugin:acme:fast belongs to plugin acme", "INTERNAL");
  }
  // The key is the exception: the user may store one for a plugin's provider.
  EXPECT_EQ(host.call("providers.setSecret", {{"id", "plugin:acme:fast"}, {"secretValue", "k"}})["provider"]["hasSecret"],
            true);
  EXPECT_EQ(host.finish(), 0);
}

TEST(ProviderMethods, KeysLiveInTheSecretStoreAndNowhereElse) {
  // Two digits are written in their full-width form, three bytes each, to see where the key is
  // converted to plain characters.
  const std::string secret = "sk-live-\xEF\xBC\x91\xEF\xBC\x92-7f3a9c";  // full-width digits
  // The most detailed log level, so that a key written at any level would show up in the log
  // searched at the end.
  HostProcess host({.env = {{"SPDLOG_LEVEL", "trace"}}});
  host.handshake();
  const std::string id = create(host, {{"name", "K"}, {"secretValue", secret}});
  EXPECT_EQ(host.call("providers.get", {{"id", id}})["provider"]["hasSecret"], true);
  // This method returns the key with plain digits, while secrets.getForRuntime below returns it as
  // it was entered.
  EXPECT_EQ(host.call("providers.getSecret", {{"id", id}}), (Json{{"value", "sk-live-12-7f3a9c"}}));
  EXPECT_EQ(host.call("providers.getSecret", {{"id", "nope"}}), (Json{{"value", nullptr}}));

  // The file is the store's own: named by the reference's digest, base64 of nonce, text, tag.
  const fs::path file = host.data_dir() / "secrets" / (hash::sha256_hex("secret:provider:" + id + ":api_key") + ".bin");
  ASSERT_TRUE(fs::exists(file));
  auto blob = base64::decode(files::read_file(file));
  ASSERT_TRUE(blob);
  // The text is stored unconverted: the key has 8 + 6 + 7 = 21 bytes, so the file holds 12 + 21 +
  // 16 = 49. With plain digits it would be 45.
  EXPECT_EQ(blob->size(), 12 + secret.size() + 16);
  EXPECT_EQ(host.call("secrets.getForRuntime", {{"secretRef", "secret:provider:" + id + ":api_key"}}),
            (Json{{"value", secret}}));

  // A refused update leaves the key as it was.
  host.call_error("providers.update", {{"id", id}, {"secretValue", "sk-other"}, {"headers", {{"Host", "h"}}}});
  EXPECT_EQ(host.call("providers.getSecret", {{"id", id}})["value"], "sk-live-12-7f3a9c");
  // A key of the wrong type is refused without being quoted.
  const Json err = host.call_error("providers.update", {{"id", id}, {"secretValue", 7734011}});
  expect_provider_error(err, 1002, "invalid type: integer, expected a string", "INVALID_PARAMS");

  EXPECT_EQ(host.call("providers.testConnection", {{"id", id}})["ok"], true);
  // A value that is not a string clears the key here, while providers.update refuses it. The file
  // has to disappear with it.
  Json cleared = host.call("providers.setSecret", {{"id", id}, {"secretValue", 5}});
  EXPECT_EQ(cleared["provider"]["hasSecret"], false);
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(host.call("providers.testConnection", {{"id", id}})["ok"], false);
  // A provider that needs no authentication passes the connection test without a key, which the
  // first provider no longer does.
  const std::string none = create(host, {{"name", "N"}, {"authKind", "none"}});
  EXPECT_EQ(host.call("providers.testConnection", {{"id", none}})["ok"], true);
  // The surrounding spaces are gone when the key is read back.
  host.call("providers.setSecret", {{"id", id}, {"secretValue", " " + secret + " "}});
  EXPECT_EQ(host.call("providers.getSecret", {{"id", id}})["value"], "sk-live-12-7f3a9c");

  // The host ends first, so the tables and the log are searched in their final state.
  EXPECT_EQ(host.finish(), 0);
  Sql sql(host.data_dir());
  // The search uses the end of the key, which has no full-width characters and so reads the same
  // before and after conversion. The refused number is looked for as well.
  for (std::string_view table : {"providers", "secrets_meta", "audit_log", "kv"}) {
    for (const auto& row : sql.rows(fmt::format("SELECT * FROM {}", table))) {
      EXPECT_EQ(row.find("7f3a9c"), std::string::npos) << table << ": " << row;
      EXPECT_EQ(row.find("7734011"), std::string::npos) << table << ": " << row;
    }
  }
  const std::string log = host.stderr_text();
  EXPECT_EQ(log.find("7f3a9c"), std::string::npos) << log;
  EXPECT_EQ(log.find("7734011"), std::string::npos) << log;
}

TEST(ProviderMethods, TheOrderSurvivesARestartAndADamagedOneIsReplaced) {
  TempDir data;
  std::vector<std::string> ids;
  {
    HostProcess host({.data_dir = data.path()});
    host.handshake();
    for (const char* name : {"A", "B", "C", "D"}) ids.push_back(create(host, {{"name", name}}));
    // Moving A behind C turns A, B, C, D into B, C, A, D.
    EXPECT_EQ(host.call("providers.reorder", {{"id", ids[0]}, {"targetId", ids[2]}, {"placement", "after"}}),
              (Json{{"ok", true}}));
    EXPECT_EQ(listed_names(host), (std::vector<std::string>{"B", "C", "A", "D"}));
    EXPECT_EQ(host.finish(), 0);
  }
  {
    HostProcess host({.data_dir = data.path()});
    host.handshake();
    EXPECT_EQ(listed_names(host), (std::vector<std::string>{"B", "C", "A", "D"}));
    create(host, {{"name", "E"}});
    // A provider missing from the saved order goes to the end and leaves the others in place.
    EXPECT_EQ(listed_names(host), (std::vector<std::string>{"B", "C", "A", "D", "E"}));
    // Still valid JSON, but a string. The connection is a temporary and closes at the end of the
    // statement, before the host is asked again.
    Sql(host.data_dir()).exec("UPDATE kv SET value_json = '\"b,c\"' WHERE key = 'providers.order'");
    EXPECT_EQ(listed_names(host), (std::vector<std::string>{"A", "B", "C", "D", "E"}));
    // The onboarding steps must still find the providers while the saved order is damaged.
    EXPECT_EQ(host.call("app.getOnboarding")["steps"][0]["done"], true);
    // The move starts from the order now shown, A to E, and saves a fresh one: D goes in front of
    // A.
    host.call("providers.reorder", {{"id", ids[3]}, {"targetId", ids[0]}, {"placement", "before"}});
    EXPECT_EQ(listed_names(host), (std::vector<std::string>{"D", "A", "B", "C", "E"}));
    EXPECT_EQ(host.finish(), 0);
    EXPECT_NE(host.stderr_text().find("saved provider order is unreadable"), std::string::npos);
  }
}

TEST(ProviderMethods, ModelCatalogue) {
  HostProcess host;
  host.handshake();
  const std::string id = create(host, {{"name", "P"}});
  // Sent with gamma first and expected back with beta first. The padded id is trimmed, and an
  // empty display name is replaced by the model id.
  Json first = host.call("providers.cacheModels",
                         {{"providerId", id},
                          {"models", {{{"modelId", " gamma "}, {"displayName", "Gamma"}, {"contextWindow", 1000}},
                                      {{"modelId", "beta"}, {"displayName", ""}, {"capabilities", {"vision"}}}}}});
  EXPECT_EQ(first, Json::parse(R"({"cached":2,"models":[
      {"capabilities":["vision"],"displayName":"beta","modelId":"beta","providerId":")" + id +
                               R"(","source":"discovered"},
      {"capabilities":[],"contextWindow":1000,"displayName":"Gamma","modelId":"gamma","providerId":")" +
                               id + R"(","source":"discovered"}]})"));
  // An empty list writes nothing and also deletes nothing: the two cached models are still listed.
  EXPECT_EQ(host.call("providers.cacheModels", {{"providerId", id}, {"models", Json::array()}})["cached"], 0);
  EXPECT_EQ(host.call("providers.listModels", {{"providerId", id}})["models"], first["models"]);
  // A provider id that is not a string is treated as no filter, not as an error.
  EXPECT_EQ(host.call("providers.listModels", {{"providerId", 5}})["models"], first["models"]);
  // An unknown provider is the providers' own not-found answer, and nothing is written; with
  // no model to write there is nothing to refuse.
  expect_provider_error(host.call_error("providers.cacheModels",
                               {{"providerId", "nope"}, {"models", {{{"modelId", "x"}, {"displayName", "X"}}}}}),
               1007, "provider not found", "NOT_FOUND");
  // A blank model id ahead of a usable one does not change the answer.
  expect_provider_error(host.call_error("providers.cacheModels",
                                        {{"providerId", "nope"},
                                         {"models", {{{"modelId", " "}, {"displayName", "Y"}},
                                                     {{"modelId", "y"}, {"displayName", "Y"}}}}}),
                        1007, "provider not found", "NOT_FOUND");
  EXPECT_EQ(host.call("providers.cacheModels", {{"providerId", "nope"}, {"models", Json::array()}}),
            (Json{{"cached", 0}, {"models", Json::array()}}));
  EXPECT_EQ(host.call("providers.listModels")["models"], first["models"]);
  // The cached models go together with their provider.
  host.call("providers.delete", {{"id", id}});
  EXPECT_EQ(host.call("providers.listModels"), (Json{{"models", Json::array()}}));
  EXPECT_EQ(host.finish(), 0);
}

TEST(ProviderMethods, DamagedDocumentsAreShownWithTheirFallbackAndLogged) {
  HostProcess host;
  host.handshake();
  // The default model id is what the fallback is built from: each damaged document below must show
  // "dm" as its one model.
  const std::string id = create(host, {{"name", "P"}, {"defaultModelId", "dm"}});
  Sql sql(host.data_dir());
  struct Case {
    std::string doc;
    std::string warning;
  };
  // The damage moves inward: text that is not JSON, a "models" member that is no array, and an
  // array without a usable binding.
  const Case cases[] = {
      {"not json", "invalid provider config_json; reading the legacy binding"},
      {R"({"models":{}})", "config_json.models is not an array; reading the legacy binding"},
      {R"({"models":[{"id":""},{"alias":"x"}]})", "skipping an unreadable model binding"},
  };
  for (const auto& c : cases) {
    // The document is bound as a parameter, so the quotes inside it need no escaping. There is one
    // provider, so no WHERE clause is needed.
    sql.conn().prepare("UPDATE providers SET config_json = ?1").bind(1, c.doc).exec();
    Json shown = host.call("providers.get", {{"id", id}})["provider"];
    // Stops the test if there is no model, because the next line reads the first one.
    ASSERT_EQ(shown["models"].size(), 1u) << c.doc;
    EXPECT_EQ(shown["models"][0]["id"], "dm");
    EXPECT_EQ(shown["defaultModelId"], "dm");
    // The log is read while the host is still running and grows from case to case; the three
    // warnings differ, so an earlier one cannot stand in for a later one.
    EXPECT_NE(host.stderr_text().find(c.warning), std::string::npos) << c.warning;
  }
  // In the third document, the entry without an id has zero-based position 1, and the log has to
  // name it.
  EXPECT_NE(host.stderr_text().find("index=1"), std::string::npos) << host.stderr_text();
  EXPECT_EQ(host.finish(), 0);
}

// Mutated parameters of every writing method reach the real host one at a time: each line is
// answered (a result or an error), the host stays up, and what it stored still lists.
TEST(ProviderMethods, SeededMutationsOfParametersAreAnswered) {
  HostProcess host;
  host.handshake();
  const std::string id = create(host, {{"name", "Seed"}});
  // Each sample suits at least one of the methods below, but they are paired by round, so a method
  // also gets parameters meant for another. The key carries a marker that the answers are searched
  // for.
  const std::vector<std::string> samples = {
      R"({"name":"N","baseUrl":"http://h","models":[{"id":"m","alias":"A","thinkingLevels":["low"]}],"headers":{"X-A":"1"},"secretValue":"sk-zq9","temperature":0.5,"contextWindow":10})",
      R"({"id":")" + id + R"(","enabled":false,"models":[],"headers":{"X-B":"é"},"supportedThinkingLevels":["high"]})",
      R"({"id":")" + id + R"(","targetId":")" + id + R"(","placement":"before"})",
      R"({"providerId":")" + id + R"(","models":[{"modelId":"x","displayName":"X","capabilities":["a"],"contextWindow":5}]})",
  };
  const char* methods[] = {"providers.create", "providers.update", "providers.reorder", "providers.cacheModels",
                           "providers.setSecret"};
  // The seed is fixed so that a failing mutant can be met again in the next run.
  Mutator mutator(0x6532656d);
  int answered = 0;
  int round = 0;
  for (const std::string& mutant : mutator.corpus(samples, 300)) {
    ++round;
    // Lines stay UTF-8 (the transport ends the session on anything else) and stay one line.
    std::string params = unicode::to_valid_utf8(mutant);
    // A line break would split the request in two. Between JSON tokens a space means the same.
    for (char& c : params) {
      if (c == '\n' || c == '\r') c = ' ';
    }
    // The mutant is pasted in as text and not built as a JSON value, so broken JSON reaches the
    // host's own parser. Rounds start at 1, so round 1 goes to providers.update and round 5 to
    // providers.create.
    host.send_line(fmt::format(R"({{"jsonrpc":"2.0","id":"m{}","method":"{}","params":{}}})", round,
                               methods[round % 5], params));
    // A harmless request follows each mutant. Its answer marks the end of the round, even if the
    // mutant got no answer of its own.
    const std::string sentinel = fmt::format("s{}", round);
    host.send_line(fmt::format(R"({{"jsonrpc":"2.0","id":"{}","method":"app.getVersion"}})", sentinel));
    for (;;) {
      auto line = host.read_line();
      ASSERT_TRUE(line) << "no answer after " << params << "\n" << host.stderr_text();
      const Json msg = Json::parse(*line);
      ASSERT_TRUE(msg.contains("result") || msg.contains("error")) << *line;
      if (msg["id"] == sentinel) break;
      // Whatever arrives before the sentinel's answer is counted, whatever its id, since a request
      // that cannot be parsed may be answered without one.
      ++answered;
      if (msg.contains("error")) {
        // An error must not repeat the key from the request.
        EXPECT_EQ(msg["error"]["message"].get<std::string>().find("zq9"), std::string::npos) << *line;
      }
    }
  }
  // The floor lies a little under the 300 mutants asked for, so a few rounds may pass without an
  // answer of their own.
  EXPECT_GE(answered, 290);
  // None of the mutated methods is a delete, so at least the seeded provider must still be listed.
  EXPECT_FALSE(host.call("providers.list")["providers"].empty());
  EXPECT_EQ(host.finish(), 0);
}

TEST(Onboarding, StepsAndTheChecklist) {
  HostProcess host;
  host.handshake();
  Json fresh = host.call("app.getOnboarding");
  // The raw string has a j in its delimiter because the last title ends in a closing bracket and a
  // quote, which would end a plain raw string early.
  EXPECT_EQ(fresh, Json::parse(R"j({"showChecklist":true,"steps":[
      {"action":"settings.providers","done":false,"id":"provider","title":"Add a model provider"},
      {"action":"settings.providers","done":false,"id":"secret","title":"Save your API key"},
      {"action":"project.open","done":false,"id":"project","title":"Open a project folder"},
      {"action":"chat.focus","done":false,"id":"prompt","title":"Send your first prompt"},
      {"action":"plugins.open","done":false,"id":"plugin","title":"Load a development plugin (optional)"}]})j"));

  const std::string id = create(host, {{"name", "P"}});
  // A disabled provider still completes the first step. The key is a step of its own and stays
  // open.
  host.call("providers.update", {{"id", id}, {"enabled", false}});
  Json steps = host.call("app.getOnboarding")["steps"];
  EXPECT_EQ(steps[0]["done"], true);
  EXPECT_EQ(steps[1]["done"], false);
  host.call("providers.setSecret", {{"id", id}, {"secretValue", "k"}});
  // Creating a session is enough for the prompt step; no message is sent.
  host.call("session.create");
  Json ready = host.call("app.getOnboarding");
  // The checklist goes away although the project step is still open, so that step is not needed
  // for it.
  EXPECT_EQ(ready["showChecklist"], false);
  EXPECT_EQ(ready["steps"][1]["done"], true);
  EXPECT_EQ(ready["steps"][2]["done"], false);
  EXPECT_EQ(ready["steps"][3]["done"], true);

  // Without a value the key is cleared, which makes the checklist due again. From here on, just
  // the stored dismissal can hide it.
  host.call("providers.setSecret", {{"id", id}});
  Sql sql(host.data_dir());
  // The string "true" does not count as a dismissal; the Boolean written below does.
  sql.exec(R"(INSERT OR REPLACE INTO kv (ns, key, value_json, updated_at) VALUES ('app', 'app', '{"onboardingDismissed":"true"}', 0))");
  EXPECT_EQ(host.call("app.getOnboarding")["showChecklist"], true);
  sql.exec(R"(UPDATE kv SET value_json = '{"onboardingDismissed":true}' WHERE key = 'app')");
  EXPECT_EQ(host.call("app.getOnboarding")["showChecklist"], false);
  EXPECT_EQ(host.finish(), 0);
}

}  // namespace
}  // namespace kivo::testing
