#pragma once
// Debian's Apache with mod_dav_fs, started by a test on a free 127.0.0.1 port from a generated
// configuration in a private folder, and stopped with it. No system service is involved.
//
// "/" is an open WebDAV folder; "/private/" asks for Basic authentication with kUser and
// kPassword. Strong ETags come from the content digest, because Apache's default ETags are
// weak for a second after each change.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "child_process.hpp"

namespace kivo::testing {

class ApacheDav {
 public:
  static constexpr const char* kUser = "kivo";
  static constexpr const char* kPassword = "app password";

  // Fails the calling test (through an exception) when Apache cannot be started.
  static std::unique_ptr<ApacheDav> start();
  ~ApacheDav();
  ApacheDav(const ApacheDav&) = delete;
  ApacheDav& operator=(const ApacheDav&) = delete;

  uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>"
  std::string base_url() const;
  // The folder Apache serves as "/".
  const std::filesystem::path& root() const { return www_; }
  // One line a request, written as it is answered: method, URL path, status.
  std::filesystem::path access_log() const { return dir_ / "access.log"; }

 private:
  ApacheDav() = default;

  std::filesystem::path dir_;
  std::filesystem::path www_;
  uint16_t port_ = 0;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace kivo::testing
