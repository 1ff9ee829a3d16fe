#pragma once
// A fake `curl` for a test's PATH: it records every command line and the config the host hands
// it on standard input ("--config -"), answers for https hosts that cannot be reached from a
// test by sending the request to a loopback server instead (the URL's scheme and host
// replaced, the https-only protocol pins dropped, the effective URL written as the one asked
// for), and runs the real curl with that config.
//
// Control files in its folder, read at every call:
//   delay  lines "<substring> <seconds>": a call whose arguments or config contain the
//          substring first sleeps that long (a cancel kills it while it sleeps).
//   calls  appended by it: "---" and then one argument a line, then "+++" and the config's
//          lines when it read one, per call.
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <utility>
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
  struct Call {
    std::vector<std::string> argv;    // the command line after the program name
    std::vector<std::string> config;  // the config lines read from standard input
  };
  // Every recorded call as it was made.
  std::vector<Call> recorded() const {
    std::vector<Call> out;
    std::istringstream in(slurp(dir_ / "calls"));
    bool in_config = false;
    for (std::string l; std::getline(in, l);) {
      if (l == "---") {
        out.emplace_back();
        in_config = false;
      } else if (l == "+++" && !out.empty()) {
        in_config = true;
      } else if (!out.empty()) {
        (in_config ? out.back().config : out.back().argv).push_back(l);
      }
    }
    return out;
  }
  // Every recorded call as the argument list curl acts on: "--config -" replaced by the
  // config's options, each as "--name" and its value.
  std::vector<std::vector<std::string>> calls() const {
    std::vector<std::vector<std::string>> out;
    for (const auto& c : recorded()) {
      auto& args = out.emplace_back();
      for (size_t i = 0; i < c.argv.size(); ++i) {
        if (c.argv[i] == "--config" && i + 1 < c.argv.size() && c.argv[i + 1] == "-") {
          for (const auto& line : c.config) {
            const auto [name, value] = config_option(line);
            args.push_back("--" + name);
            args.push_back(value);
          }
          ++i;
        } else {
          args.push_back(c.argv[i]);
        }
      }
    }
    return out;
  }
  // A `name = "value"` config line as the name and the value with its escapes undone; a
  // line of another shape comes back whole as the name, so that a test sees it.
  static std::pair<std::string, std::string> config_option(const std::string& line) {
    const size_t eq = line.find(" = \"");
    if (eq == std::string::npos || line.size() < eq + 5 || line.back() != '"') return {line, ""};
    std::string value;
    const std::string quoted = line.substr(eq + 4, line.size() - eq - 5);
    for (size_t i = 0; i < quoted.size(); ++i) {
      char c = quoted[i];
      if (c == '\\' && i + 1 < quoted.size()) {
        c = quoted[++i];
        c = c == 't' ? '\t' : c == 'n' ? '\n' : c == 'r' ? '\r' : c == 'v' ? '\v' : c;
      }
      value += c;
    }
    return {line.substr(0, eq), value};
  }
  void set_delay(const std::string& match, double seconds) {
    spit(dir_ / "delay", match + " " + std::to_string(seconds) + "\n", true);
  }
  void clear_delays() { spit(dir_ / "delay", ""); }

 private:
  static constexpr const char* kScript = R"SCRIPT(cfg=""
has_cfg=""
prev=""
for a in "$@"; do [ "$prev" = --config ] && [ "$a" = - ] && has_cfg=1; prev="$a"; done
[ -n "$has_cfg" ] && cfg="$(cat)"
{ printf '%s\n' '---' "$@"; [ -n "$has_cfg" ] && printf '%s\n' '+++' "$cfg"; } >> "$d/calls"
if [ -f "$d/delay" ]; then
  while read -r match secs; do
    [ -z "$match" ] && continue
    case "$* $cfg" in *"$match"*) sleep "$secs";; esac
  done < "$d/delay"
fi
args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --proto|--proto-redir) shift 2; continue;;
  esac
  args+=("$1")
  shift
done
orig=""
out_cfg=""
while IFS= read -r line; do
  case "$line" in
    'url = "https://'*)
      value="${line#url = \"}"; value="${value%\"}"
      orig="$value"
      rest="${value#https://}"
      case "$rest" in */*) line="url = \"$target/${rest#*/}\"";; *) line="url = \"$target/\"";; esac;;
  esac
  out_cfg+="$line"$'\n'
done <<< "$cfg"
# The host checks the address curl ended at: report the one it asked for.
if [ -n "$orig" ]; then
  for i in "${!args[@]}"; do [ "${args[$i]}" = '%{url_effective}' ] && args[$i]="$orig"; done
fi
[ -n "$has_cfg" ] && exec "$real" "${args[@]}" <<< "$out_cfg"
exec "$real" "${args[@]}"
)SCRIPT";
  std::filesystem::path dir_;
};

}  // namespace kivo::testing
