// The provider repository and the saved order on a real database and a real secret store:
// what each operation writes, and that a refused or failed change leaves rows and key alone.
#include <gtest/gtest.h>

#include "db/kv.hpp"
#include "db_fixture.hpp"
#include "error_text.hpp"
#include "providers/credentials.hpp"
#include "providers/order.hpp"
#include "providers/repository.hpp"
#include "sql_peek.hpp"
#include "support/error.hpp"
#include "support/uuid.hpp"

namespace kivo::providers {
namespace {

using testing::error_of;

// Fixture pairing a temporary database with a secret store opened in the same directory. A test
// changes state through the repository functions, then reads it back beneath them, with raw SQL
// for rows and direct lookups for keys, so a wrong write cannot hide behind a matching wrong read.
// GoogleTest builds a new fixture for each test, so rows and keys do not carry over.
class ProviderStore : public ::testing::Test {
 protected:
  ProviderStore() : secrets(SecretStore::open(db.dir())) {}

  db::Connection& conn() { return db.conn(); }
  // Gives one string per row, columns joined by "|" and NULL shown as "<null>", so a whole row
  // compares as one literal.
  std::vector<std::string> rows(const std::string& sql) { return testing::query_rows(conn(), sql); }
  // Without a key argument secret_value stays unset; an empty string sets it to an empty key, a
  // different input.
  ProviderPublic create(std::string name, std::optional<std::string> key = std::nullopt) {
    ProviderCreateInput in;
    in.name = std::move(name);
    in.secret_value = std::move(key);
    return create_provider(conn(), secrets, in);
  }
  std::vector<std::string> listed_names(bool include_disabled = true) {
    std::vector<std::string> names;
    for (const auto& p : list_providers(conn(), secrets, include_disabled)) names.push_back(p.name);
    return names;
  }
  ProviderReorderInput move(const ProviderPublic& p, Placement where, const ProviderPublic& target) {
    return ProviderReorderInput{p.id, target.id, where};
  }

  // Must stay declared before secrets: members are built in declaration order, and the constructor
  // needs db.dir() to open the store. Destruction runs in reverse, so the store goes first.
  testing::TempDatabase db;
  SecretStore secrets;
};

TEST_F(ProviderStore, CreateWritesTheRowTheKeyAndItsRecord) {
  ProviderCreateInput in;
  in.name = "Mine";
  in.secret_value = " sk-1 ";  // stored byte for byte on create
  ModelBinding m1, m2;
  m1.id = "m1";
  m2.id = "m2";
  in.models = std::vector<ModelBinding>{m1, m2};
  in.headers = std::map<std::string, std::string>{{"X-Team", "a"}};
  in.oauth_account_label = "me";
  auto p = create_provider(conn(), secrets, in);
  EXPECT_TRUE(uuid::is_uuid(p.id));
  EXPECT_TRUE(p.has_secret);
  EXPECT_FALSE(p.has_oauth);
  // The input names no default model, so the first of the two bindings is taken.
  EXPECT_EQ(p.default_model_id, "m1");
  EXPECT_EQ(p.oauth_account_label, "me");
  // created_at = updated_at is evaluated by SQLite and prints as 1, so the check needs no clock
  // value.
  EXPECT_EQ(rows("SELECT name, vendor_key, type, protocol, enabled, auth_kind, secret_ref, default_model_id, "
                 "created_at = updated_at, owner_plugin_id FROM providers"),
            (std::vector<std::string>{"Mine|custom|openai_compatible|openai_compatible|1|api_key_and_base_url|secret:"
                                      "provider:" +
                                      p.id + ":api_key|m1|1|<null>"}));
  EXPECT_EQ(rows("SELECT secret_ref, owner_kind, owner_id, kind, backend FROM secrets_meta"),
            (std::vector<std::string>{"secret:provider:" + p.id + ":api_key|provider|" + p.id + "|api_key|file_fallback"}));
  EXPECT_EQ(secrets.get(api_key_ref(p.id)), " sk-1 ");
  const auto doc = rows("SELECT config_json FROM providers")[0];
  EXPECT_EQ(Json::parse(doc)["headers"], Json::parse(R"({"X-Team":"a"})"));
  EXPECT_EQ(Json::parse(doc)["models"].size(), 2u);

  // A given but empty key counts as no key: secret_ref stays NULL instead of naming an empty item.
  auto bare = create("Bare", std::string());
  EXPECT_FALSE(bare.has_secret);
  EXPECT_EQ(rows("SELECT secret_ref IS NULL FROM providers WHERE id = '" + bare.id + "'"),
            (std::vector<std::string>{"1"}));
}

TEST_F(ProviderStore, ARefusedCreateLeavesNothingBehind) {
  ProviderCreateInput in;
  in.name = "Bad";
  in.secret_value = "sk";
  in.headers = std::map<std::string, std::string>{{"Cookie", "x"}};
  EXPECT_EQ(error_of([&] { create_provider(conn(), secrets, in); }), "HEADERS_INVALID: header \"Cookie\" is reserved");
  ModelBinding long_alias;
  long_alias.id = "m";
  long_alias.alias = std::string(61, 'a');
  in.headers.reset();
  in.models = std::vector<ModelBinding>{long_alias};
  // A given id makes the key reference known in advance. The create above makes its own id, which
  // is lost when it throws, so its key could not be looked up.
  EXPECT_EQ(error_of([&] { create_provider_with_id(conn(), secrets, "given", in); }),
            "MODEL_ALIAS_TOO_LONG: alias for model \"m\" exceeds 60 characters");
  EXPECT_EQ(db.conn().query_i64("SELECT COUNT(*) FROM providers"), 0);
  EXPECT_EQ(db.conn().query_i64("SELECT COUNT(*) FROM secrets_meta"), 0);
  EXPECT_FALSE(secrets.has(api_key_ref("given")));

  // The insert itself fails (a trigger stands in for a full disk): the key written last goes.
  conn().exec_batch("CREATE TRIGGER refuse BEFORE INSERT ON secrets_meta BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  // With headers and models both cleared the input passes validation, so the failure has to come
  // from the trigger.
  in.models.reset();
  EXPECT_EQ(error_of([&] { create_provider_with_id(conn(), secrets, "given", in); }), "disk full");
  EXPECT_EQ(db.conn().query_i64("SELECT COUNT(*) FROM providers"), 0);
  // Rolling back SQLite does not touch the secret store, so the key needs its own undo.
  EXPECT_FALSE(secrets.has(api_key_ref("given")));
}

TEST_F(ProviderStore, CreateWithAGivenId) {
  ProviderCreateInput in;
  in.name = "Imported";
  EXPECT_EQ(error_of([&] { create_provider_with_id(conn(), secrets, std::string(129, 'i'), in); }),
            "PROVIDER_INVALID: provider id is invalid");
  // A blank id is refused, but " lead" further down is stored with its space: the id itself is not
  // trimmed.
  EXPECT_EQ(error_of([&] { create_provider_with_id(conn(), secrets, "   ", in); }),
            "PROVIDER_INVALID: provider id is invalid");
  EXPECT_EQ(create_provider_with_id(conn(), secrets, std::string(128, 'i'), in).id, std::string(128, 'i'));
  EXPECT_EQ(create_provider_with_id(conn(), secrets, " lead", in).id, " lead");
  EXPECT_EQ(error_of([&] { create_provider_with_id(conn(), secrets, " lead", in); }),
            "PROVIDER_INVALID: provider already exists");
}

TEST_F(ProviderStore, UpdateChangesOnlyWhatIsGiven) {
  auto p = create("One");
  const auto before = rows("SELECT name, vendor_key, base_url, config_json, secret_ref FROM providers");
  // The key item exists although the column is empty: an update records the reference.
  secrets.set(api_key_ref(p.id), "sk-x");
  // 5 is a marker no real clock gives, so a different value proves the update wrote the time,
  // without waiting for the clock to advance.
  conn().exec_batch("UPDATE providers SET updated_at = 5");
  ProviderUpdateInput up;
  up.id = p.id;
  up.enabled = false;
  auto after = update_provider(conn(), secrets, up);
  ASSERT_TRUE(after);
  EXPECT_FALSE(after->enabled);
  EXPECT_TRUE(after->has_secret);
  EXPECT_EQ(rows("SELECT name, vendor_key, base_url, config_json FROM providers"),
            (std::vector<std::string>{"One|custom|<null>|{}"}));
  EXPECT_EQ(rows("SELECT secret_ref, updated_at != 5 FROM providers"),
            (std::vector<std::string>{"secret:provider:" + p.id + ":api_key|1"}));
  EXPECT_EQ(before.size(), 1u);

  up = {};
  up.id = "missing";
  EXPECT_EQ(update_provider(conn(), secrets, up), std::nullopt);
}

TEST_F(ProviderStore, ARefusedUpdateKeepsTheUsersKey) {
  auto p = create("Keyed", "sk-old");
  const auto doc_before = rows("SELECT config_json, updated_at FROM providers");
  ProviderUpdateInput up;
  up.id = p.id;
  // A good key and a bad header travel in one request, so the refusal of one must also hold back
  // the other.
  up.secret_value = "sk-new";
  up.headers = std::map<std::string, std::string>{{"Host", "evil"}};
  EXPECT_EQ(error_of([&] { update_provider(conn(), secrets, up); }), "HEADERS_INVALID: header \"Host\" is reserved");
  EXPECT_EQ(secrets.get(api_key_ref(p.id)), "sk-old");
  EXPECT_EQ(rows("SELECT config_json, updated_at FROM providers"), doc_before);

  // Bindings that cannot be read refuse a change of "models", and the key stays.
  conn().exec_batch(R"(UPDATE providers SET config_json = '{"models":[{"id":"ok"},{"id":7}]}')");
  up.headers.reset();
  up.models = std::vector<ModelBinding>{};
  // Positions count from 0: {"id":"ok"} is index 0 and the numeric id 7 is index 1. The text after
  // the prefix is not pinned.
  EXPECT_TRUE(error_of([&] { update_provider(conn(), secrets, up); }).starts_with("MODEL_BINDINGS_DEGRADED: index 1: "));
  EXPECT_EQ(secrets.get(api_key_ref(p.id)), "sk-old");

  // The row write fails after the key was written: the old key comes back.
  up.models.reset();
  // create already made the secrets_meta row for this key, so the write that fails is an UPDATE,
  // where the create test blocks an INSERT.
  conn().exec_batch("CREATE TRIGGER refuse BEFORE UPDATE ON secrets_meta BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  EXPECT_EQ(error_of([&] { update_provider(conn(), secrets, up); }), "disk full");
  EXPECT_EQ(secrets.get(api_key_ref(p.id)), "sk-old");
  conn().exec_batch("DROP TRIGGER refuse");
  // Same input as the failed attempt, so the trigger was its sole cause. The unreadable models are
  // still in the document and do not block a change that leaves models out.
  EXPECT_TRUE(update_provider(conn(), secrets, up));
  EXPECT_EQ(secrets.get(api_key_ref(p.id)), "sk-new");
}

TEST_F(ProviderStore, UpdateMergesTheDocument) {
  ProviderCreateInput in;
  in.name = "Doc";
  in.context_window = 200000;
  in.temperature = 0.5;
  auto p = create_provider(conn(), secrets, in);
  // json() makes the value an object; without it json_set would store a JSON string. The merge has
  // to carry this key along although no input field covers it.
  conn().exec_batch(R"(UPDATE providers SET config_json = json_set(config_json, '$.extra', json('{"k":1}')))");
  ProviderUpdateInput up;
  up.id = p.id;
  // Zero removes the limit, whereas an unset field keeps it, as temperature shows: "limits" ends
  // up with 0.5 alone.
  up.context_window = 0;
  up.supported_thinking_levels = std::vector<std::string>{"high", "bogus"};
  up.oauth_account_label = "acct";
  ModelBinding m;
  m.id = " new ";
  up.models = std::vector<ModelBinding>{m};
  auto after = update_provider(conn(), secrets, up);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->context_window, std::nullopt);
  EXPECT_EQ(after->temperature, 0.5);
  // The binding id " new " reads back trimmed, while the column checked last holds it with its
  // spaces.
  EXPECT_EQ(after->default_model_id, "new");
  EXPECT_EQ(after->supported_thinking_levels, (std::vector<std::string>{"high"}));
  const Json doc = Json::parse(rows("SELECT config_json FROM providers")[0]);
  EXPECT_EQ(doc["extra"], Json::parse(R"({"k":1})"));
  EXPECT_EQ(doc["limits"], Json::parse(R"({"temperature":0.5})"));
  EXPECT_EQ(doc["oauth"], Json::parse(R"({"accountLabel":"acct"})"));
  EXPECT_EQ(rows("SELECT default_model_id FROM providers"), (std::vector<std::string>{" new "}));
}

TEST_F(ProviderStore, SecretsSetFoldedAndCleared) {
  auto p = create("S");
  // Unlike create, this path trims and folds: the outer spaces go, the ideographic one included,
  // and the two full-width digits become 12.
  auto with_key = set_provider_secret(conn(), secrets, p.id, std::string("  sk-\xEF\xBC\x91\xEF\xBC\x92 \xE3\x80\x80"));
  ASSERT_TRUE(with_key);
  EXPECT_TRUE(with_key->has_secret);
  EXPECT_EQ(secrets.get(api_key_ref(p.id)), "sk-12");
  EXPECT_EQ(get_secret_for_provider(conn(), secrets, p.id), "sk-12");
  EXPECT_EQ(db.conn().query_i64("SELECT COUNT(*) FROM secrets_meta"), 1);

  // Whitespace trims to nothing and so clears the key. The item, its secrets_meta row and the
  // column reference go together.
  auto cleared = set_provider_secret(conn(), secrets, p.id, std::string(" \t "));
  ASSERT_TRUE(cleared);
  EXPECT_FALSE(cleared->has_secret);
  EXPECT_FALSE(secrets.has(api_key_ref(p.id)));
  EXPECT_EQ(db.conn().query_i64("SELECT COUNT(*) FROM secrets_meta"), 0);
  EXPECT_EQ(rows("SELECT secret_ref IS NULL FROM providers"), (std::vector<std::string>{"1"}));
  EXPECT_EQ(set_provider_secret(conn(), secrets, "missing", std::string("x")), std::nullopt);

  // An OAuth credential alone counts as a secret, and survives the clearing of the key.
  secrets.set(oauth_ref(p.id), "token");
  auto oauth = set_provider_secret(conn(), secrets, p.id, std::nullopt);
  EXPECT_TRUE(oauth->has_secret);
  EXPECT_TRUE(oauth->has_oauth);
  // The lookup returns the API key alone; the OAuth token that made has_secret true is not handed
  // out in its place.
  EXPECT_EQ(get_secret_for_provider(conn(), secrets, p.id), std::nullopt);

  // Keys typed with full-width characters come back in ASCII, however they were stored.
  secrets.set(api_key_ref(p.id), "\xEF\xBD\x8B\xEF\xBD\x85\xEF\xBD\x99\xEF\xBC\x99");
  // Storing the item directly skips the folding in set_provider_secret, and the column was NULL
  // after the clearing, so both halves are put in place by hand.
  conn().prepare("UPDATE providers SET secret_ref = ?1").bind(1, api_key_ref(p.id)).exec();
  EXPECT_EQ(get_secret_for_provider(conn(), secrets, p.id), "key9");
  // The column still names the item just removed; a dangling reference reads as no key, not as an
  // error.
  secrets.remove(api_key_ref(p.id));
  EXPECT_EQ(get_secret_for_provider(conn(), secrets, p.id), std::nullopt);
  EXPECT_EQ(get_secret_for_provider(conn(), secrets, "nope"), std::nullopt);
}

TEST_F(ProviderStore, DeleteTakesSecretsAndModelsAlong) {
  auto p = create("D", "sk");
  secrets.set(oauth_ref(p.id), "tok");
  conn().prepare("INSERT INTO models (provider_id, model_id, display_name, updated_at) VALUES (?1, 'm', 'M', 0)")
      .bind(1, p.id)
      .exec();
  EXPECT_TRUE(delete_provider(conn(), secrets, p.id));
  EXPECT_FALSE(secrets.has(api_key_ref(p.id)));
  EXPECT_FALSE(secrets.has(oauth_ref(p.id)));
  EXPECT_EQ(db.conn().query_i64("SELECT COUNT(*) FROM models"), 0);
  EXPECT_EQ(db.conn().query_i64("SELECT COUNT(*) FROM secrets_meta"), 0);
  // A second delete finds no row and reports false instead of throwing.
  EXPECT_FALSE(delete_provider(conn(), secrets, p.id));
}

TEST_F(ProviderStore, PluginRows) {
  PluginProviderRow row;
  row.id = "plugin:acme:fast";
  row.owner_plugin_id = "acme";
  row.name = "Fast";
  row.config_json = R"({"models":[{"id":"f1"}]})";
  row.default_model_id = "f1";
  // The passed time becomes created_at on insert; the refresh at 2000 moves updated_at alone.
  EXPECT_TRUE(upsert_plugin_provider(conn(), row, 1000));
  EXPECT_EQ(provider_owner_plugin(conn(), row.id), "acme");
  EXPECT_EQ(owned_provider_ids(conn(), "acme"), (std::vector<std::string>{row.id}));
  // Refreshed in place; id, type and created_at stay.
  row.name = "Faster";
  row.type = "other";
  row.enabled = false;
  EXPECT_TRUE(upsert_plugin_provider(conn(), row, 2000));
  EXPECT_EQ(rows("SELECT name, type, enabled, created_at, updated_at FROM providers"),
            (std::vector<std::string>{"Faster|openai_compatible|0|1000|2000"}));
  // Another plugin cannot take the row; nor can a plugin take a user's row.
  PluginProviderRow other = row;
  other.owner_plugin_id = "intruder";
  // Here a refusal is a false return, in contrast to the error update_provider and delete_provider
  // raise on a plugin's row.
  EXPECT_FALSE(upsert_plugin_provider(conn(), other, 3000));
  auto user = create("User");
  other.id = user.id;
  EXPECT_FALSE(upsert_plugin_provider(conn(), other, 3000));
  EXPECT_EQ(provider_owner_plugin(conn(), user.id), std::nullopt);
  EXPECT_EQ(provider_owner_plugin(conn(), "none"), std::nullopt);

  // The user side reads it and may give it a key, but cannot change or delete it.
  auto shown = get_provider(conn(), secrets, row.id);
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->owner_plugin_id, "acme");
  EXPECT_TRUE(set_provider_secret(conn(), secrets, row.id, std::string("sk"))->has_secret);
  ProviderUpdateInput up;
  up.id = row.id;
  up.name = "Mine now";
  EXPECT_EQ(error_of([&] { update_provider(conn(), secrets, up); }),
            "PROVIDER_OWNED_BY_PLUGIN: provider plugin:acme:fast belongs to plugin acme");
  EXPECT_EQ(error_of([&] { delete_provider(conn(), secrets, row.id); }),
            "PROVIDER_OWNED_BY_PLUGIN: provider plugin:acme:fast belongs to plugin acme");
  // Several plugin writes in one transaction roll back together.
  {
    // No commit follows, so leaving the block rolls back. Both calls must therefore work inside a
    // transaction their caller opened.
    db::Transaction tx(conn());
    row.name = "Rolled back";
    upsert_plugin_provider(conn(), row, 4000);
    delete_provider_row(conn(), secrets, user.id);
  }
  // The plugin row has created_at 1000, far behind the clock time of the user's row, so it sorts
  // first.
  EXPECT_EQ(rows("SELECT name FROM providers ORDER BY created_at"), (std::vector<std::string>{"Faster", "User"}));
  // Removes a plugin's row where delete_provider refuses, so checking ownership is left to the
  // caller. The key given above goes too.
  EXPECT_TRUE(delete_provider_row(conn(), secrets, row.id));
  EXPECT_FALSE(secrets.has(api_key_ref(row.id)));
}

TEST_F(ProviderStore, RowsThatCannotBeRead) {
  auto p = create("R");
  // A damaged document never fails a read.
  for (const char* doc : {"'not json'", "'[]'", "x'7b7d'", "42"}) {
    conn().exec_batch(std::string("UPDATE providers SET config_json = ") + doc + ", default_model_id = 'dm'");
    auto shown = get_provider(conn(), secrets, p.id);
    ASSERT_TRUE(shown) << doc;
    // With no readable bindings the default model column supplies the single entry: 'dm' in, one
    // model "dm" out.
    ASSERT_EQ(shown->models.size(), 1u) << doc;
    EXPECT_EQ(shown->models[0].id, "dm");
    EXPECT_EQ(shown->headers, std::nullopt);
  }
  // A column of the wrong storage class fails the read, and a list with it.
  // (A TEXT column turns an integer into text; a blob stays what it is.)
  conn().exec_batch("UPDATE providers SET name = x'35'");
  EXPECT_EQ(error_of([&] { get_provider(conn(), secrets, p.id); }), "invalid column type blob at index 1, name name");
  EXPECT_THROW(list_providers(conn(), secrets, true), Error);
}

TEST_F(ProviderStore, ListAndTheSavedOrder) {
  auto a = create("A");
  auto b = create("B");
  auto c = create("C");
  auto d = create("D");
  auto saved = [&] { return db::kv_get(conn(), "app", "providers.order"); };
  auto names = [&](const Json& ids) {
    std::vector<std::string> out;
    for (const auto& id : ids) {
      for (const auto* p : {&a, &b, &c, &d}) {
        if (p->id == id) out.push_back(p->name);
      }
    }
    return out;
  };
  EXPECT_EQ(listed_names(), (std::vector<std::string>{"A", "B", "C", "D"}));
  struct Case {
    const ProviderPublic* from;
    Placement where;
    const ProviderPublic* to;
    std::vector<std::string> order;
  };
  // Covers both directions, because taking a provider out shifts those behind it. Moving A before
  // C: without A the list is B, C, D, so C is now at index 1, and inserting there gives B, A, C,
  // D.
  const Case moves[] = {
      {&a, Placement::before, &c, {"B", "A", "C", "D"}}, {&a, Placement::after, &c, {"B", "C", "A", "D"}},
      {&d, Placement::before, &b, {"A", "D", "B", "C"}}, {&d, Placement::after, &b, {"A", "B", "D", "C"}},
  };
  for (const auto& m : moves) {
    conn().exec_batch("DELETE FROM kv");
    EXPECT_TRUE(reorder_providers(conn(), secrets, move(*m.from, m.where, *m.to)));
    EXPECT_EQ(names(*saved()), m.order);
    EXPECT_EQ(listed_names(), m.order);
  }
  // Already in place: true, nothing written.
  conn().exec_batch("DELETE FROM kv");
  // From A, B, C, D: B already stands before C and after A, and a move relative to itself changes
  // nothing.
  for (auto input : {move(b, Placement::before, c), move(b, Placement::after, a), move(b, Placement::before, b)}) {
    EXPECT_TRUE(reorder_providers(conn(), secrets, input));
    EXPECT_EQ(saved(), std::nullopt);
  }
  EXPECT_FALSE(reorder_providers(conn(), secrets, ProviderReorderInput{"x", a.id, Placement::before}));
  EXPECT_FALSE(reorder_providers(conn(), secrets, ProviderReorderInput{a.id, "x", Placement::before}));
  EXPECT_EQ(saved(), std::nullopt);

  // Stale and repeated ids.
  db::kv_set(conn(), "app", "providers.order", Json::array({c.id, "zzz", a.id}));
  // C and A lead as saved, the unknown id is skipped, and B and D, absent from the entry, follow
  // in creation order.
  EXPECT_EQ(listed_names(), (std::vector<std::string>{"C", "A", "B", "D"}));
  db::kv_set(conn(), "app", "providers.order", Json::array({a.id, b.id, a.id}));
  // The last position of a repeated id counts: A, at 0 and again at 2, ranks behind B at 1.
  EXPECT_EQ(listed_names(), (std::vector<std::string>{"B", "A", "C", "D"}));

  // A disabled provider keeps its place and moves like any other.
  ProviderUpdateInput off;
  off.id = b.id;
  off.enabled = false;
  update_provider(conn(), secrets, off);
  EXPECT_EQ(listed_names(false), (std::vector<std::string>{"A", "C", "D"}));
  // The order in force is B, A, C, D from the entry above. B is found although disabled and lands
  // behind D.
  EXPECT_TRUE(reorder_providers(conn(), secrets, move(b, Placement::after, d)));
  EXPECT_EQ(listed_names(), (std::vector<std::string>{"A", "C", "D", "B"}));
}

TEST_F(ProviderStore, ADamagedOrderIsReadAsAbsentAndReplacedByTheNextReorder) {
  auto a = create("A");
  auto b = create("B");
  // In turn: text that is not JSON, a JSON string, an object, and an array of numbers instead of
  // ids.
  for (const char* damaged : {"'a,b'", "'\"a,b\"'", "'{\"a\":1}'", "'[1,2]'"}) {
    // Raw SQL is needed because kv_set takes a JSON value and could not store the first text,
    // which does not parse.
    conn().exec_batch(std::string("INSERT OR REPLACE INTO kv (ns, key, value_json, updated_at) VALUES ('app', "
                                  "'providers.order', ") +
                      damaged + ", 0)");
    EXPECT_EQ(listed_names(), (std::vector<std::string>{"A", "B"})) << damaged;
  }
  // Even a move that changes nothing replaces the damaged entry.
  EXPECT_TRUE(reorder_providers(conn(), secrets, move(a, Placement::before, b)));
  EXPECT_EQ(db::kv_get(conn(), "app", "providers.order"), Json::array({a.id, b.id}));
}

}  // namespace
}  // namespace kivo::providers
