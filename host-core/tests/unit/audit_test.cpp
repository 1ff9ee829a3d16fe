// The audit log on a real SQLite file: what is stored is exactly the redacted payload, and no
// stored payload exceeds 8192 bytes.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "audit.hpp"
#include "scoped_env.hpp"
#include "services_db_fixture.hpp"
#include "support/time.hpp"

namespace kivo::testing {
namespace {

struct Row {
  int64_t ts;
  std::string kind;
  std::optional<std::string> session_id;
  std::string payload;
};

class AuditLog : public ServicesDb {
 protected:
  std::vector<Row> rows() {
    std::vector<Row> out;
    auto st = conn.prepare("SELECT ts, kind, session_id, payload_json FROM audit_log ORDER BY id");
    while (st.step()) out.push_back({st.get_i64(0), st.get_text(1), st.get_opt_text(2), st.get_text(3)});
    return out;
  }
};

// An object of four texts whose compact JSON is exactly `bytes` long (no text needs masking or
// cutting: each stays within 2048 characters).
Json payload_of_size(size_t bytes) {
  // {"a":"…","b":"…","c":"…","d":"…"} is 29 bytes plus the texts.
  const size_t texts = bytes - 29;
  Json j = Json::object();
  size_t left = texts;
  for (const char* k : {"a", "b", "c", "d"}) {
    const size_t n = std::min<size_t>(left, 2048);
    j[k] = std::string(n, 'x');
    left -= n;
  }
  EXPECT_EQ(left, 0u);
  EXPECT_EQ(json::dump(j).size(), bytes);
  return j;
}

TEST_F(AuditLog, StoresExactlyTheRedactedPayload) {
  ScopedEnv home("HOME", "/Users/dev");
  const Json payload = {
      {"toolName", "Bash"},
      {"apiKey", "sk-live-0123456789"},
      {"headers", {{"Authorization", "Bearer abcdefghijklmnop"}, {"Accept", "*/*"}}},
      {"command", "curl https://bob:hunter2@example.com/api?token=abc123 -o /tmp/out"},
      {"cwd", "/Users/dev/projects/app"},
      {"env", Json::array({"DB_PASSWORD=s3cret", "PATH=/usr/bin"})},
      {"tokenCount", 1500},
      {"ok", true},
  };
  const int64_t before = time::now_ms();
  audit::append_to(conn, "tool_execute", std::string("session-1"), payload);
  audit::append_to(conn, "custom", std::nullopt, Json::object());

  const auto stored = rows();
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].kind, "tool_execute");
  EXPECT_EQ(stored[0].session_id, "session-1");
  EXPECT_GE(stored[0].ts, before);
  EXPECT_LE(stored[0].ts, time::now_ms());
  EXPECT_EQ(stored[0].payload,
            R"({"apiKey":"***REDACTED***","command":"curl https://***:***@example.com/api?token=***REDACTED*** -o <local-path>",)"
            R"("cwd":"<home>projects/app","env":["DB_PASSWORD=***REDACTED***","PATH=<local-path>"],)"
            R"("headers":{"Accept":"*/*","Authorization":"***REDACTED***"},"ok":true,"tokenCount":"***REDACTED***",)"
            R"("toolName":"Bash"})");
  for (const char* secret : {"sk-live", "hunter2", "abc123", "s3cret", "abcdefghijklmnop", "/Users/dev"}) {
    EXPECT_EQ(stored[0].payload.find(secret), std::string::npos) << secret;
  }
  EXPECT_EQ(stored[1].kind, "custom");
  EXPECT_EQ(stored[1].session_id, std::nullopt);
  EXPECT_EQ(stored[1].payload, "{}");
}

TEST_F(AuditLog, PayloadsOver8192BytesBecomeASummary) {
  EXPECT_EQ(audit::payload_text(payload_of_size(8192)), json::dump(payload_of_size(8192)));
  EXPECT_EQ(audit::payload_text(payload_of_size(8193)),
            R"({"fields":["a","b","c","d"],"originalBytes":8193,"truncated":true,"type":"object"})");

  // A list is cut to 32 items plus the omission note before it is measured.
  Json list = Json::array();
  for (int i = 0; i < 100; ++i) list.push_back(std::string(300, 'y'));
  const Json summary = json::parse_strict(audit::payload_text(list)).value();
  EXPECT_EQ(summary, (Json{{"truncated", true},
                           {"originalBytes", json::dump(audit::redact_value_internal(list, 0)).size()},
                           {"type", "array"},
                           {"itemCount", 33}}));

  // A single text can pass the bound too: four-byte characters, 2048 of them.
  std::string wide;
  for (int i = 0; i < 2048; ++i) wide += "\U0001F600";
  const Json value_summary = json::parse_strict(audit::payload_text(wide)).value();
  EXPECT_EQ(value_summary["type"], "value");
  EXPECT_EQ(value_summary.size(), 3u);

  // The fields of the summary are the first 48 keys of the redacted object, _omittedFields
  // among them when it sorts there.
  Json many = Json::object();
  for (int i = 0; i < 60; ++i) many[fmt::format("f{:02}", i)] = std::string(200, 'z');
  const Json fields = json::parse_strict(audit::payload_text(many)).value()["fields"];
  ASSERT_EQ(fields.size(), 48u);
  EXPECT_EQ(fields[0], "_omittedFields");
  EXPECT_EQ(fields[47], "f46");
}

TEST_F(AuditLog, NoStoredPayloadExceedsTheBoundEvenWithLongKeys) {
  // Keys are not cut by redaction; 48 keys of 1000 bytes would make a 48 KB summary.
  Json j = Json::object();
  for (int i = 0; i < 48; ++i) j[fmt::format("{:02}{}", i, std::string(1000, 'k'))] = 1;
  audit::append_to(conn, "custom", std::nullopt, j);
  const auto stored = rows();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_LE(stored[0].payload.size(), audit::kMaxPayloadBytes);
  const Json summary = json::parse_strict(stored[0].payload).value();
  EXPECT_EQ(summary["truncated"], true);
  EXPECT_EQ(summary["type"], "object");
  EXPECT_GT(summary["fields"].size(), 0u);
  EXPECT_LT(summary["fields"].size(), 48u);
  EXPECT_EQ(summary["fields"][0].get<std::string>().substr(0, 2), "00");

  // One key longer than the bound leaves an empty list of fields.
  audit::append_to(conn, "custom", std::nullopt, Json{{std::string(9000, 'q'), 1}});
  const Json lone = json::parse_strict(rows()[1].payload).value();
  EXPECT_EQ(lone["fields"], Json::array());
}

TEST_F(AuditLog, DatabaseErrorsReachTheCaller) {
  conn.exec_batch("DROP TABLE audit_log");
  EXPECT_THROW(audit::append_to(conn, "custom", std::nullopt, Json::object()), Error);
}

}  // namespace
}  // namespace kivo::testing
