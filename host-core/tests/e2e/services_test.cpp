// secrets.* and session.getScratchPath through the real host, and the start-up failures of
// the secret store.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "host_client.hpp"
#include "support/base64.hpp"
#include "support/files.hpp"
#include "support/hash.hpp"

namespace kivo::testing {
namespace {

namespace fs = std::filesystem;

fs::path blob_path(const fs::path& data_dir, std::string_view ref) {
  return data_dir / "secrets" / (hash::sha256_hex(ref) + ".bin");
}

mode_t services_mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

void put(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

void expect_service_error(const Json& err, int code, const std::string& message, const std::string& token) {
  EXPECT_EQ(err["code"], code) << err.dump();
  EXPECT_EQ(err["message"], message) << err.dump();
  EXPECT_EQ(err["data"], (Json{{"errorCode", token}})) << err.dump();
}

TEST(SecretsMethods, RoundTripAndTheFileOnDisk) {
  HostProcess host;
  host.handshake();
  const std::string ref = "secret:provider:p1:api_key";
  const std::string value = "sk-test-\u00e9\U0001F511-0123456789";

  EXPECT_EQ(host.call("secrets.has", {{"secretRef", ref}}), (Json{{"has", false}}));
  EXPECT_EQ(host.call("secrets.getForRuntime", {{"secretRef", ref}}), (Json{{"value", nullptr}}));
  EXPECT_EQ(host.call("secrets.set", {{"secretRef", ref}, {"value", value}}),
            (Json{{"backend", "file_fallback"}, {"ok", true}}));
  EXPECT_EQ(host.call("secrets.has", {{"secretRef", ref}}), (Json{{"has", true}}));
  EXPECT_EQ(host.call("secrets.getForRuntime", {{"secretRef", ref}}), (Json{{"value", value}}));

  const fs::path file = blob_path(host.data_dir(), ref);
  ASSERT_TRUE(fs::exists(file));
  EXPECT_EQ(services_mode_of(file), 0600u);
  EXPECT_EQ(services_mode_of(host.data_dir() / "secrets"), 0700u);
  EXPECT_EQ(services_mode_of(host.data_dir() / "secrets" / ".machine-key"), 0600u);
  const std::string first = files::read_file(file);
  const auto blob = base64::decode(first);
  ASSERT_TRUE(blob);
  EXPECT_EQ(blob->size(), 12 + value.size() + 16);
  EXPECT_EQ(first.find("sk-test"), std::string::npos);
  EXPECT_EQ(blob->find("sk-test"), std::string::npos);
  // Nothing else in the folder names or holds the value or the reference.
  for (const auto& e : fs::directory_iterator(host.data_dir() / "secrets")) {
    EXPECT_EQ(e.path().filename().string().find("provider"), std::string::npos);
    EXPECT_EQ(files::read_file(e.path()).find("sk-test"), std::string::npos);
  }

  host.call("secrets.set", {{"secretRef", ref}, {"value", value}});
  EXPECT_NE(files::read_file(file), first);

  EXPECT_EQ(host.call("secrets.delete", {{"secretRef", ref}}), (Json{{"ok", true}}));
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(host.call("secrets.has", {{"secretRef", ref}}), (Json{{"has", false}}));
  EXPECT_EQ(host.call("secrets.getForRuntime", {{"secretRef", ref}}), (Json{{"value", nullptr}}));
  EXPECT_EQ(host.call("secrets.delete", {{"secretRef", ref}}), (Json{{"ok", true}}));
  // The value never reaches the log.
  EXPECT_EQ(host.stderr_text().find("sk-test"), std::string::npos);
  EXPECT_EQ(host.finish(), 0);
}

TEST(SecretsMethods, SecretsSurviveARestart) {
  TempDir dir;
  const fs::path data = dir.path() / "data";
  {
    HostProcess host(HostOptions{.data_dir = data});
    host.handshake();
    host.call("secrets.set", {{"secretRef", "r"}, {"value", "kept"}});
    EXPECT_EQ(host.finish(), 0);
  }
  HostProcess host(HostOptions{.data_dir = data});
  host.handshake();
  EXPECT_EQ(host.call("secrets.getForRuntime", {{"secretRef", "r"}}), (Json{{"value", "kept"}}));
  EXPECT_EQ(host.finish(), 0);
}

TEST(SecretsMethods, ParametersAndTheReservedConfigSyncReferences) {
  HostProcess host;
  host.handshake();
  for (const char* m : {"secrets.set", "secrets.has", "secrets.delete", "secrets.getForRuntime"}) {
    SCOPED_TRACE(m);
    expect_service_error(host.call_error(m, Json::object()), 1002, "secretRef required", "INVALID_PARAMS");
    expect_service_error(host.call_error(m, {{"secretRef", 5}, {"value", "v"}}), 1002, "secretRef required", "INVALID_PARAMS");
    expect_service_error(host.call_error(m, Json::array({"secret:x"})), 1002, "secretRef required", "INVALID_PARAMS");
    for (const char* reserved : {"secret:config-sync:webdav-password", "secret:config-sync:v1:vault-key"}) {
      expect_service_error(host.call_error(m, {{"secretRef", reserved}, {"value", "v"}}), 1002,
                   "secretRef is reserved for config sync", "INVALID_PARAMS");
    }
  }
  expect_service_error(host.call_error("secrets.set", {{"secretRef", "r"}}), 1002, "value required", "INVALID_PARAMS");
  expect_service_error(host.call_error("secrets.set", {{"secretRef", "r"}, {"value", 7}}), 1002, "value required",
               "INVALID_PARAMS");
  // Nothing was written for any of them; a near miss of the prefix is an ordinary reference.
  EXPECT_FALSE(fs::exists(blob_path(host.data_dir(), "secret:config-sync:webdav-password")));
  host.call("secrets.set", {{"secretRef", "secret:config-sync"}, {"value", "v"}});
  EXPECT_EQ(host.call("secrets.getForRuntime", {{"secretRef", "secret:config-sync"}}), (Json{{"value", "v"}}));
  EXPECT_EQ(host.call("secrets.set", {{"secretRef", ""}, {"value", ""}})["ok"], true);
  EXPECT_EQ(host.call("secrets.getForRuntime", {{"secretRef", ""}}), (Json{{"value", ""}}));
  EXPECT_EQ(host.finish(), 0);
}

TEST(SecretsMethods, DamagedFilesAreInternalErrors) {
  HostProcess host;
  host.handshake();
  host.call("secrets.set", {{"secretRef", "r"}, {"value", "value"}});
  const fs::path file = blob_path(host.data_dir(), "r");
  std::string bytes = *base64::decode(files::read_file(file));

  struct Case {
    std::string content;
    std::string message_prefix;
  };
  std::string corrupted = bytes;
  corrupted[13] = static_cast<char>(corrupted[13] ^ 0x20);
  const Case cases[] = {
      {base64::encode(corrupted), "decrypt failed: "},
      {base64::encode(bytes.substr(0, 12)), "secret blob too short"},
      {base64::encode(bytes.substr(0, 20)), "decrypt failed: "},
      {files::read_file(file).substr(0, 30), "decode secret blob"},
  };
  for (const auto& c : cases) {
    put(file, c.content);
    Json err = host.call_error("secrets.getForRuntime", {{"secretRef", "r"}});
    EXPECT_EQ(err["code"], 1000);
    EXPECT_EQ(err["data"]["errorCode"], "INTERNAL");
    EXPECT_EQ(err["message"].get<std::string>().rfind(c.message_prefix, 0), 0u) << err.dump();
    // The store stays usable.
    EXPECT_EQ(host.call("secrets.has", {{"secretRef", "r"}}), (Json{{"has", true}}));
  }
  host.call("secrets.set", {{"secretRef", "r"}, {"value", "again"}});
  EXPECT_EQ(host.call("secrets.getForRuntime", {{"secretRef", "r"}}), (Json{{"value", "again"}}));
  EXPECT_EQ(host.finish(), 0);
}

TEST(SecretsStartup, AnUnusableSecretStoreStopsTheHost) {
  {
    TempDir dir;
    const fs::path data = dir.path() / "data";
    fs::create_directories(data / "secrets");
    put(data / "secrets" / ".machine-key", std::string(31, 'k'));
    HostProcess host(HostOptions{.data_dir = data});
    EXPECT_EQ(host.wait_exit(), 1);
    EXPECT_NE(host.stderr_text().find("Error: invalid machine key length"), std::string::npos) << host.stderr_text();
  }
  {
    TempDir dir;
    const fs::path data = dir.path() / "data";
    fs::create_directories(data);
    put(data / "secrets", "a file where the folder should be");
    HostProcess host(HostOptions{.data_dir = data});
    EXPECT_EQ(host.wait_exit(), 1);
    EXPECT_NE(host.stderr_text().find("Error: failed to create"), std::string::npos) << host.stderr_text();
  }
}

TEST(ScratchPathMethod, ValidIdsGetAPathAndNothingIsCreated) {
  HostProcess host;
  host.handshake();
  const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  EXPECT_EQ(host.call("session.getScratchPath", {{"sessionId", id}}),
            (Json{{"path", (host.data_dir() / "scratch" / id).string()}}));
  EXPECT_EQ(host.call("session.getScratchPath", {{"sessionId", "Ab_9-"}})["path"],
            (host.data_dir() / "scratch" / "Ab_9-").string());
  for (const char* bad : {"", "a/b", "..", ".", "a.b", "a b", "\u00e9", "a\\b", "../../etc"}) {
    expect_service_error(host.call_error("session.getScratchPath", {{"sessionId", bad}}), 1002, "invalid session id",
                 "INVALID_PARAMS");
  }
  expect_service_error(host.call_error("session.getScratchPath", Json::object()), 1002, "sessionId required",
               "INVALID_PARAMS");
  expect_service_error(host.call_error("session.getScratchPath", {{"sessionId", 5}}), 1002, "sessionId required",
               "INVALID_PARAMS");
  EXPECT_TRUE(fs::is_empty(host.data_dir() / "scratch"));
  EXPECT_FALSE(fs::exists(host.data_dir() / "etc"));
  EXPECT_EQ(host.finish(), 0);
}

}  // namespace
}  // namespace kivo::testing
