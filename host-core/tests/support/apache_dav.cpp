/*
 * Brings up a throwaway Apache for a test and tears it down again. start() builds a temporary
 * folder with the served tree, password file and configuration, launches the server as a child
 * process and polls its port until a connection succeeds. The half-built object is owned from its
 * first moment, so an exception on the way runs the destructor, which stops the child and deletes
 * the folder. Log, lock and configuration paths all lie in that folder, so nothing may use them
 * once the object is gone.
 */
#include "apache_dav.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "support/base64.hpp"
#include "loopback.hpp"
#include "support/files.hpp"

namespace kivo::testing {
namespace fs = std::filesystem;
namespace {

constexpr const char* kModules = "/usr/lib/apache2/modules";

std::string apache_binary() {
  // A variable that is set but empty counts as unset.
  if (const char* p = std::getenv("KIVO_TEST_APACHE"); p && *p) return p;
  return "/usr/sbin/apache2";
}

bool accepts(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// Apache's "{SHA}" password form, which it reads on every platform.
std::string sha_password(const std::string& password) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(password.data(), password.size(), digest, &len, EVP_sha1(), nullptr);
  // EVP_Digest reports the length in len, since the buffer has room for any digest; SHA-1 fills 20
  // bytes, which become 28 base64 characters.
  return "{SHA}" + base64::encode(std::string_view(reinterpret_cast<const char*>(digest), len));
}

void write_text(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

}  // namespace

std::unique_ptr<ApacheDav> ApacheDav::start() {
  const std::string binary = apache_binary();
  // Checked up front so that a missing binary gives this message at once, not after five failed
  // launches.
  if (::access(binary.c_str(), X_OK) != 0) {
    throw std::runtime_error(binary + " is missing: scripts/install-deps.sh installs apache2-bin");
  }
  std::unique_ptr<ApacheDav> dav(new ApacheDav());
  dav->dir_ = files::make_private_temp_dir(fs::temp_directory_path(), "kivo-apache-");
  // Apache's workers drop root for nobody; they need to reach and write these folders.
  ::chmod(dav->dir_.c_str(), 0755);
  dav->www_ = dav->dir_ / "www";
  const fs::path lock_dir = dav->dir_ / "lock";
  fs::create_directories(dav->www_ / "private");
  fs::create_directories(lock_dir);
  // The mode is set after creation because the umask would strip write bits from a mode given at
  // creation.
  for (const fs::path& p : {dav->www_, dav->www_ / "private", lock_dir}) ::chmod(p.c_str(), 0777);
  write_text(dav->dir_ / "htpasswd", fmt::format("{}:{}\n", kUser, sha_password(kPassword)));
  ::chmod((dav->dir_ / "htpasswd").c_str(), 0644);

  const bool root = ::geteuid() == 0;
  // The port is free when picked but not reserved, so another process can take it before Apache
  // binds it. Each attempt therefore picks a new port and rewrites the configuration.
  for (int attempt = 0; attempt < 5; ++attempt) {
    dav->port_ = free_loopback_port();
    const std::string conf = fmt::format(
        R"(ServerRoot "{dir}"
DefaultRuntimeDir "{dir}"
PidFile "{dir}/httpd.pid"
ErrorLog "{dir}/error.log"
LogLevel warn
CustomLog "{dir}/access.log" "%m %U %>s"
Listen 127.0.0.1:{port}
ServerName 127.0.0.1
{user}
LoadModule mpm_event_module {mods}/mod_mpm_event.so
LoadModule authz_core_module {mods}/mod_authz_core.so
LoadModule authn_core_module {mods}/mod_authn_core.so
LoadModule authn_file_module {mods}/mod_authn_file.so
LoadModule auth_basic_module {mods}/mod_auth_basic.so
LoadModule authz_user_module {mods}/mod_authz_user.so
LoadModule dav_module {mods}/mod_dav.so
LoadModule dav_fs_module {mods}/mod_dav_fs.so
StartServers 1
ServerLimit 1
ThreadsPerChild 32
MaxRequestWorkers 32
MinSpareThreads 1
MaxSpareThreads 32
KeepAlive On
FileETag Digest
DavLockDB "{dir}/lock/DavLock"
DocumentRoot "{www}"
<Directory "{www}">
  Dav On
  Require all granted
</Directory>
<Directory "{www}/private">
  AuthType Basic
  AuthName "kivo"
  AuthBasicProvider file
  AuthUserFile "{dir}/htpasswd"
  Require valid-user
</Directory>
)",
        fmt::arg("dir", dav->dir_.string()), fmt::arg("www", dav->www_.string()), fmt::arg("port", dav->port_),
        fmt::arg("mods", kModules), fmt::arg("user", root ? "User nobody\nGroup nogroup" : ""));
    write_text(dav->dir_ / "httpd.conf", conf);

    ChildSpec spec;
    // FOREGROUND keeps Apache from detaching, so the child held in process_ is the server itself
    // and waiting or signalling reaches it.
    spec.argv = {binary, "-f", (dav->dir_ / "httpd.conf").string(), "-DFOREGROUND"};
    spec.env = ChildProcess::current_env();
    spec.stderr_path = dav->dir_ / "stderr.log";
    dav->process_ = std::make_unique<ChildProcess>(spec);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < deadline) {
      if (accepts(dav->port_)) return dav;
      // The 20 ms wait also paces the polling. A child that has exited ends this attempt early
      // instead of using up the 15 seconds.
      if (dav->process_->wait_exit(std::chrono::milliseconds(20))) break;
    }
    dav->process_.reset();
  }
  // The logs must be copied into the message before the throw, because unwinding destroys dav and
  // its folder with them.
  std::string log;
  if (auto text = files::read_file_if_exists(dav->dir_ / "error.log")) log += *text;
  if (auto text = files::read_file_if_exists(dav->dir_ / "stderr.log")) log += *text;
  throw std::runtime_error("apache did not start: " + log);
}

ApacheDav::~ApacheDav() {
  if (process_) {
    process_->kill_now(SIGTERM);
    // SIGTERM lets the parent stop its workers; SIGKILL follows only if it has not exited after 10
    // seconds.
    if (!process_->wait_exit(std::chrono::seconds(10))) process_->kill_now(SIGKILL);
    process_.reset();
  }
  std::error_code ec;
  // The error_code form keeps a failed removal from throwing out of a destructor.
  fs::remove_all(dir_, ec);
}

std::string ApacheDav::base_url() const { return fmt::format("http://127.0.0.1:{}", port_); }

}  // namespace kivo::testing
