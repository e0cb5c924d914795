# Sourced by the tools that fetch Debian packages of another architecture: apt
# runs on a private state folder for that architecture alone, so the host's
# own package state is never touched and nothing is installed into it.

# private_apt_init ARCH STATE [SOURCE_LINE]: sets apt_options and reads the
# package lists once (they are kept in STATE). With SOURCE_LINE, apt reads
# that one sources.list line instead of the host's (for a deb-src line).
private_apt_init() {
  local arch=$1 state=$2 source_line=${3:-} lists=Packages what="$1 package lists"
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
  if [ -n "$source_line" ]; then
    echo "$source_line" >"$state/sources.list"
    apt_options+=(-o Dir::Etc::SourceList="$state/sources.list" -o Dir::Etc::SourceParts=/nonexistent)
    lists=Sources what="source package lists"
  fi
  if ! compgen -G "$state/lists/*$lists*" >/dev/null; then
    echo "$(basename "$0"): reading Debian's $what" >&2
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
  echo "$(basename "$0"): downloading ${missing[*]}" >&2
  (cd "$state/debs" && apt-get "${apt_options[@]}" download "${missing[@]}" >"$state/download.log" 2>&1) ||
    { tail -20 "$state/download.log" >&2; echo "$0: apt-get download failed" >&2; exit 1; }
}

# debian_mirror CODENAME: the archive that the machine's own apt takes
# CODENAME's main component from (sources.list and the deb822 .sources files
# alike, as apt itself reads them), or $DEBIAN_MIRROR when that is set.
debian_mirror() {
  local codename=$1 mirror
  if [ -n "${DEBIAN_MIRROR:-}" ]; then
    echo "$DEBIAN_MIRROR"
    return 0
  fi
  mirror=$(apt-get indextargets --format '$(REPO_URI)' "Release: $codename" 'Component: main' \
    'Identifier: Packages' 2>/dev/null | head -n 1)
  if [ -z "$mirror" ]; then
    echo "$0: this machine's apt configuration has no source for $codename main:" \
      "add one, or set DEBIAN_MIRROR to a Debian archive" >&2
    exit 1
  fi
  echo "$mirror"
}

# private_apt_source STATE PACKAGE DIR: fetches Debian's source package
# PACKAGE for the host's release into DIR and unpacks it there with Debian's
# patches applied; apt checks each file against the release's signed index.
# Prints the unpacked folder.
private_apt_source() {
  local state=$1 package=$2 dir=$3 codename mirror
  command -v dpkg-source >/dev/null ||
    { echo "$0: dpkg-source is missing: install dpkg-dev" >&2; exit 1; }
  codename=$(. /etc/os-release && echo "${VERSION_CODENAME:?}")
  mirror=$(debian_mirror "$codename")
  private_apt_init "$(dpkg --print-architecture)" "$state" \
    "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $mirror $codename main"
  mkdir -p "$dir"
  if ! compgen -G "$dir/${package}_*.dsc" >/dev/null; then
    echo "$(basename "$0"): downloading the source package $package" >&2
    (cd "$dir" && apt-get "${apt_options[@]}" source --download-only "$package" >"$state/source.log" 2>&1) ||
      { tail -20 "$state/source.log" >&2; echo "$0: apt-get source $package failed" >&2; exit 1; }
  fi
  local dsc unpacked
  dsc=$(compgen -G "$dir/${package}_*.dsc" | head -n 1)
  unpacked=$dir/$(basename "$dsc" .dsc)
  if [ ! -d "$unpacked" ]; then
    rm -rf "$unpacked.tmp"
    dpkg-source -x "$dsc" "$unpacked.tmp" >"$state/unpack.log" 2>&1 ||
      { tail -20 "$state/unpack.log" >&2; echo "$0: dpkg-source could not unpack $dsc" >&2; exit 1; }
    mv "$unpacked.tmp" "$unpacked"
  fi
  echo "$unpacked"
}
