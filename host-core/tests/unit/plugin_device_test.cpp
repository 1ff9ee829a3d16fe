// The marketplace device id: a digest of the host UUID, or the id kept in device.json.
#include <gtest/gtest.h>

#include "host_client.hpp"
#include "plugins/device.hpp"
#include "support/hash.hpp"
#include "test_files.hpp"

namespace kivo::plugins {
namespace {

namespace fs = std::filesystem;

TEST(DeviceId, HostUuidOrTheStoredFile) {
  testing::TempDir a, b;
  const std::string uuid = "0123456789abcdef0123456789abcdef";
  const std::string id = derive_device_id(uuid, a.path());
  EXPECT_EQ(id, hash::sha256_hex("kivo-desktop.device.v1:" + uuid));
  // Surrounding white space is trimmed, and another data folder gives the same id: only the UUID
  // counts.
  EXPECT_EQ(derive_device_id("  " + uuid + "\n", b.path()), id);
  EXPECT_NE(derive_device_id("ffffffffffffffffffffffffffffffff", a.path()), id);
  EXPECT_FALSE(fs::exists(a.path() / "plugins"));

  const fs::path file = a.path() / "plugins" / "market" / "device.json";
  // A blank UUID counts as none, so an id of 64 characters is made and stored, and the next call
  // reads it back.
  const std::string made = derive_device_id("   ", a.path());
  EXPECT_EQ(made.size(), 64u);
  EXPECT_EQ(testing::slurp(file), "{\"deviceId\":\"" + made + "\"}\n");
  EXPECT_EQ(derive_device_id(std::nullopt, a.path()), made);

  const std::string upper(64, 'A');
  testing::spit(file, "{\"deviceId\": \"" + upper + "\", \"x\": 1}");
  // An upper-case id is accepted and returned in lower case, while the file keeps its text and its
  // extra key.
  EXPECT_EQ(derive_device_id(std::nullopt, a.path()), std::string(64, 'a'));
  EXPECT_EQ(testing::slurp(file), "{\"deviceId\": \"" + upper + "\", \"x\": 1}");
  // One character short, one too long, and one that is not hexadecimal: each stored id is replaced
  // by a new one, and the file is rewritten.
  for (const std::string& bad : {std::string(63, 'a'), std::string(65, 'a'), std::string(63, 'a') + "g"}) {
    testing::spit(file, "{\"deviceId\":\"" + bad + "\"}");
    const std::string fresh = derive_device_id(std::nullopt, a.path());
    EXPECT_NE(fresh, bad);
    EXPECT_EQ(testing::slurp(file), "{\"deviceId\":\"" + fresh + "\"}\n");
  }

  const std::string first = device_id(b.path());
  fs::remove_all(b.path() / "plugins");
  EXPECT_EQ(device_id(b.path()), first);
  // Compared only where the host reports a UUID.
  if (auto h = host_uuid()) { EXPECT_EQ(first, derive_device_id(*h, b.path())); }
}

}  // namespace
}  // namespace kivo::plugins
