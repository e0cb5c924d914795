# Sourced by the tools that fetch Debian packages of another architecture: apt
# runs on a private state folder for that architecture alone, so the host's
# own package state is never touched and nothing is installed into it.

# private_apt_init ARCH STATE: sets apt_options and reads the package lists
# once (they are kept in STATE).
private_apt_init() {
  local arch=$1 state=$2
  for tool in apt-get apt-cache dpkg; do
    command -v "$tool" >/dev/null || { echo "$0: $tool is missing: this needs a Debian system" >&2; exit 1; }
  done
  mkdir -p "$state/lists/partial" "$state/cache/archives/partial" "$state/debs"
  touch "$state/status"
  apt_options=(
    -o APT::Architecture="$arch" -o APT::Architectures::="$arch"
    -o Dir::State="$state" -o Dir::State::Lists="$state/lists" -o Dir::State::status="$state/status"
    -o Dir::Cache="$state/cache" -o Debug::NoLocking=1 -q
  )
  if ! compgen -G "$state/lists/*Packages*" >/dev/null; then
    echo "$(basename "$0"): reading Debian's $arch package lists"
    apt-get "${apt_options[@]}" update >"$state/update.log" 2>&1 ||
      { cat "$state/update.log" >&2; echo "$0: apt-get update failed: is Debian's archive reachable?" >&2; exit 1; }
  fi
}

# private_apt_fetch STATE PACKAGE...: downloads into STATE/debs those of the
# packages that are not there yet.
private_apt_fetch() {
  local state=$1 package
  shift
  local missing=()
  for package in "$@"; do
    compgen -G "$state/debs/${package}_*.deb" >/dev/null || missing+=("$package")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "$(basename "$0"): downloading ${#missing[@]} packages"
  (cd "$state/debs" && apt-get "${apt_options[@]}" download "${missing[@]}" >"$state/download.log" 2>&1) ||
    { tail -20 "$state/download.log" >&2; echo "$0: apt-get download failed" >&2; exit 1; }
}
