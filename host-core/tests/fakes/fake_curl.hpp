#pragma once
// A fake `curl` for a test's PATH: it records every command line, answers for https hosts that
// cannot be reached from a test by sending the request to a loopback server instead (the URL's
// scheme and host replaced, the https-only protocol pins dropped, the effective URL written as
// the one asked for), and runs the real curl.
//
// Control files in its folder, read at every call:
//   delay  lines "<substring> <seconds>": a call whose arguments contain the substring first
//          sleeps that long (a cancel kills it while it sleeps).
//   calls  appended by it: "---" and then one argument a line, per call.
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "test_files.hpp"

namespace kivo::testing {

class FakeCurl {
 public:
  // Installs the fake as `dir`/curl, sending https requests to `target` ("http://127.0.0.1:N").
  FakeCurl(const std::filesystem::path& dir, const std::string& target) : dir_(dir) {
    std::string real = "/usr/bin/curl";
    if (const char* path = std::getenv("PATH")) {
      std::istringstream in(path);
      for (std::string p; std::getline(in, p, ':');)
        if (!p.empty() && std::filesystem::path(p) != dir && std::filesystem::exists(std::filesystem::path(p) / "curl")) {
          real = (std::filesystem::path(p) / "curl").string();
          break;
        }
    }
    spit(dir / "curl", "#!/bin/bash\n"
                       "d='" + dir.string() + "'\n"
                       "real='" + real + "'\n"
                       "target='" + target + "'\n" + kScript);
    std::filesystem::permissions(dir / "curl", std::filesystem::perms::owner_all);
  }
  // Every recorded call, as its argument list.
  std::vector<std::vector<std::string>> calls() const {
    std::vector<std::vector<std::string>> out;
    std::istringstream in(slurp(dir_ / "calls"));
    for (std::string l; std::getline(in, l);) {
      if (l == "---") {
        out.emplace_back();
      } else if (!out.empty()) {
        out.back().push_back(l);
      }
    }
    return out;
  }
  void set_delay(const std::string& match, double seconds) {
    spit(dir_ / "delay", match + " " + std::to_string(seconds) + "\n", true);
  }
  void clear_delays() { spit(dir_ / "delay", ""); }

 private:
  static constexpr const char* kScript = R"(printf '%s\n' '---' "$@" >> "$d/calls"
if [ -f "$d/delay" ]; then
  while read -r match secs; do
    [ -z "$match" ] && continue
    case "$*" in *"$match"*) sleep "$secs";; esac
  done < "$d/delay"
fi
args=()
orig=""
while [ $# -gt 0 ]; do
  case "$1" in
    --proto|--proto-redir) shift 2; continue;;
  esac
  a="$1"
  case "$a" in
    https://*) orig="$a"; rest="${a#https://}"; case "$rest" in */*) a="$target/${rest#*/}";; *) a="$target/";; esac;;
  esac
  args+=("$a")
  shift
done
# The host checks the address curl ended at: report the one it asked for.
if [ -n "$orig" ]; then
  for i in "${!args[@]}"; do [ "${args[$i]}" = '%{url_effective}' ] && args[$i]="$orig"; done
fi
exec "$real" "${args[@]}"
)";
  std::filesystem::path dir_;
};

}  // namespace kivo::testing
