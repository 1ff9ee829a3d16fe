// libcurl, loaded when the WebDAV client first needs it rather than linked.
//
// libcurl brings some thirty shared libraries with it (TLS, Kerberos, LDAP, SSH, IDN, ...).
// Linked, every start of this executable maps and relocates all of them, and that includes the
// shell-runner mode that every Bash call starts, which never makes a request. So the executable
// is not linked against libcurl: the functions the client calls are defined here and forward
// to the library, which is opened on the first call. They are hidden, so the loaded library
// always reaches its own definitions, never these.
//
// Without the library every call fails softly: no handle, CURLE_FAILED_INIT, and an error text
// that names the library, so a sync reports a transport failure instead of the host not starting.
#include <dlfcn.h>

#include <cstdarg>
#include <mutex>
#include <string>

#define CURL_DISABLE_TYPECHECK 1
#pragma GCC visibility push(hidden)
#include <curl/curl.h>
#pragma GCC visibility pop

namespace {

#ifdef __APPLE__
constexpr const char* kLibrary = "libcurl.4.dylib";
#else
constexpr const char* kLibrary = "libcurl.so.4";
#endif

using GlobalInit = CURLcode (*)(long);
using EasyInit = CURL* (*)();
using EasySetopt = CURLcode (*)(CURL*, CURLoption, ...);
using EasyPerform = CURLcode (*)(CURL*);
using EasyCleanup = void (*)(CURL*);
using EasyReset = void (*)(CURL*);
using EasyStrerror = const char* (*)(CURLcode);
using ShareInit = CURLSH* (*)();
using ShareSetopt = CURLSHcode (*)(CURLSH*, CURLSHoption, ...);
using ShareCleanup = CURLSHcode (*)(CURLSH*);
using SlistAppend = curl_slist* (*)(curl_slist*, const char*);
using SlistFreeAll = void (*)(curl_slist*);

struct Library {
  GlobalInit global_init = nullptr;
  EasyInit easy_init = nullptr;
  EasySetopt easy_setopt = nullptr;
  EasyPerform easy_perform = nullptr;
  EasyCleanup easy_cleanup = nullptr;
  EasyReset easy_reset = nullptr;
  EasyStrerror easy_strerror = nullptr;
  ShareInit share_init = nullptr;
  ShareSetopt share_setopt = nullptr;
  ShareCleanup share_cleanup = nullptr;
  SlistAppend slist_append = nullptr;
  SlistFreeAll slist_free_all = nullptr;
  bool loaded = false;
  std::string failure;  // why it is not loaded
};

template <typename F>
bool bind(void* handle, const char* name, F& out) {
  out = reinterpret_cast<F>(::dlsym(handle, name));
  return out != nullptr;
}

Library open_library() {
  Library lib;
  // Kept open for the life of the process; its symbols stay out of the global scope.
  void* handle = ::dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = ::dlerror();
    lib.failure = std::string("libcurl could not be loaded: ") + (why ? why : kLibrary);
    return lib;
  }
  const bool all = bind(handle, "curl_global_init", lib.global_init) && bind(handle, "curl_easy_init", lib.easy_init) &&
                   bind(handle, "curl_easy_setopt", lib.easy_setopt) &&
                   bind(handle, "curl_easy_perform", lib.easy_perform) &&
                   bind(handle, "curl_easy_cleanup", lib.easy_cleanup) &&
                   bind(handle, "curl_easy_reset", lib.easy_reset) &&
                   bind(handle, "curl_easy_strerror", lib.easy_strerror) &&
                   bind(handle, "curl_share_init", lib.share_init) &&
                   bind(handle, "curl_share_setopt", lib.share_setopt) &&
                   bind(handle, "curl_share_cleanup", lib.share_cleanup) &&
                   bind(handle, "curl_slist_append", lib.slist_append) &&
                   bind(handle, "curl_slist_free_all", lib.slist_free_all);
  if (!all) {
    lib = Library{};
    lib.failure = std::string("libcurl could not be loaded: ") + kLibrary + " lacks a function the host needs";
    return lib;
  }
  lib.loaded = true;
  return lib;
}

const Library& library() {
  static std::once_flag once;
  static Library lib;
  std::call_once(once, [] { lib = open_library(); });
  return lib;
}

}  // namespace

extern "C" {

CURLcode curl_global_init(long flags) {
  const Library& lib = library();
  return lib.loaded ? lib.global_init(flags) : CURLE_FAILED_INIT;
}

CURL* curl_easy_init() {
  const Library& lib = library();
  return lib.loaded ? lib.easy_init() : nullptr;
}

// Every option takes one argument, whose type the option's number range gives (as libcurl
// itself reads it).
CURLcode curl_easy_setopt(CURL* curl, CURLoption option, ...) {
  const Library& lib = library();
  if (!lib.loaded) return CURLE_FAILED_INIT;
  va_list args;
  va_start(args, option);
  CURLcode rc;
  switch (static_cast<int>(option) / 10000 * 10000) {
    case CURLOPTTYPE_LONG: rc = lib.easy_setopt(curl, option, va_arg(args, long)); break;
    case CURLOPTTYPE_OFF_T: rc = lib.easy_setopt(curl, option, va_arg(args, curl_off_t)); break;
    case CURLOPTTYPE_FUNCTIONPOINT: rc = lib.easy_setopt(curl, option, va_arg(args, void (*)())); break;
    default: rc = lib.easy_setopt(curl, option, va_arg(args, void*)); break;
  }
  va_end(args);
  return rc;
}

CURLcode curl_easy_perform(CURL* curl) {
  const Library& lib = library();
  return lib.loaded ? lib.easy_perform(curl) : CURLE_FAILED_INIT;
}

void curl_easy_cleanup(CURL* curl) {
  const Library& lib = library();
  if (lib.loaded) lib.easy_cleanup(curl);
}

void curl_easy_reset(CURL* curl) {
  const Library& lib = library();
  if (lib.loaded) lib.easy_reset(curl);
}

const char* curl_easy_strerror(CURLcode code) {
  const Library& lib = library();
  return lib.loaded ? lib.easy_strerror(code) : lib.failure.c_str();
}

CURLSH* curl_share_init() {
  const Library& lib = library();
  return lib.loaded ? lib.share_init() : nullptr;
}

CURLSHcode curl_share_setopt(CURLSH* share, CURLSHoption option, ...) {
  const Library& lib = library();
  if (!lib.loaded) return CURLSHE_NOT_BUILT_IN;
  va_list args;
  va_start(args, option);
  CURLSHcode rc;
  switch (option) {
    case CURLSHOPT_SHARE:
    case CURLSHOPT_UNSHARE: rc = lib.share_setopt(share, option, va_arg(args, int)); break;
    case CURLSHOPT_LOCKFUNC:
    case CURLSHOPT_UNLOCKFUNC: rc = lib.share_setopt(share, option, va_arg(args, void (*)())); break;
    default: rc = lib.share_setopt(share, option, va_arg(args, void*)); break;
  }
  va_end(args);
  return rc;
}

CURLSHcode curl_share_cleanup(CURLSH* share) {
  const Library& lib = library();
  return lib.loaded ? lib.share_cleanup(share) : CURLSHE_INVALID;
}

curl_slist* curl_slist_append(curl_slist* list, const char* data) {
  const Library& lib = library();
  return lib.loaded ? lib.slist_append(list, data) : nullptr;
}

void curl_slist_free_all(curl_slist* list) {
  const Library& lib = library();
  if (lib.loaded) lib.slist_free_all(list);
}

}  // extern "C"
