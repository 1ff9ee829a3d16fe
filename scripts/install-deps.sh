#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need.
# Idempotent: prints nothing and touches nothing when all of it is already there.
set -euo pipefail

packages=(
  build-essential g++ cmake ninja-build ccache pkg-config git
  # The build links with lld when it is there: far quicker on the large test executables.
  lld
  libsqlite3-dev sqlite3
  libmimalloc-dev
  nlohmann-json3-dev
  libssl-dev
  libargon2-dev
  libcurl4-openssl-dev
  libpcre2-dev
  libicu-dev
  libhowardhinnant-date-dev tzdata
  libspdlog-dev libfmt-dev
  libqrencode-dev libpng-dev zbar-tools
  libgtest-dev libgmock-dev googletest
  libbenchmark-dev
  bash curl ripgrep python3
  # Apache's server binary and modules (mod_dav_fs) for the WebDAV tests, which start it on a
  # loopback port themselves; the "apache2" package would also install a system service.
  apache2-bin
)

# One question to the package database for all of them: run.sh asks it before every start.
# dpkg-query names the packages it knows (it fails when it knows only some of them).
declare -A installed=()
while read -r name want flag state; do
  [ "$want $flag $state" = "install ok installed" ] && installed[${name%%:*}]=1
done < <(dpkg-query -W -f='${binary:Package} ${Status}\n' "${packages[@]}" 2>/dev/null || true)
missing=()
for p in "${packages[@]}"; do
  [ -n "${installed[$p]:-}" ] || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  SUDO=sudo
else
  SUDO=
fi
echo "installing: ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq </dev/null >/dev/null
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null >/dev/null
