# shellcheck shell=bash
# Sourced by the tools that fetch Debian packages of another architecture: apt
# runs on a private state folder for that architecture alone, so the host's
# own package state is never touched and nothing is installed into it.

# private_apt_init ARCH STATE [SOURCE_LINES]: sets apt_options and reads the
# package lists once (they are kept in STATE). With SOURCE_LINES, apt reads
# those sources.list lines instead of the host's (for deb-src lines), and
# reads the lists again whenever they change.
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
  local stale=false
  if [ -n "$source_line" ]; then
    if [ "$(cat "$state/sources.list" 2>/dev/null)" != "$source_line" ]; then
      echo "$source_line" >"$state/sources.list"
      stale=true
    fi
    apt_options+=(-o Dir::Etc::SourceList="$state/sources.list" -o Dir::Etc::SourceParts=/nonexistent)
    lists=Sources what="source package lists"
  fi
  if $stale || ! compgen -G "$state/lists/*$lists*" >/dev/null; then
    echo "$(basename "$0"): reading Debian's $what" >&2
    # A mirror in the middle of a sync serves an index that does not match
    # its Release file for a while; that passes, so it is asked again. If one
    # suite's index still fails, what the others hold is used.
    local attempt syncing='Mirror sync in progress|Hash Sum mismatch|unexpected size'
    for attempt in 1 2 3 4; do
      apt-get "${apt_options[@]}" update >"$state/update.log" 2>&1 && return 0
      grep -qE "$syncing" "$state/update.log" || break
      [ "$attempt" -eq 4 ] || sleep $((attempt * 5))
    done
    if grep -qE "$syncing" "$state/update.log" && compgen -G "$state/lists/*$lists*" >/dev/null; then
      grep -E '^E: Failed to fetch' "$state/update.log" >&2 || true
      echo "$(basename "$0"): going on without the index above, which the mirror is still syncing" >&2
      return 0
    fi
    cat "$state/update.log" >&2
    echo "$0: apt-get update failed: is Debian's archive reachable?" >&2
    exit 1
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

# deb_src_lines CODENAME: a deb-src line for each suite of CODENAME that the
# machine's own apt takes main from (sources.list and the deb822 .sources
# files alike, as apt itself reads them): the release, its updates and its
# security suite, each from its own archive. $DEBIAN_MIRROR, when set, takes
# the place of the archive of every suite but security.
deb_src_lines() {
  local codename=$1 uri suite keyring=/usr/share/keyrings/debian-archive-keyring.gpg lines=()
  # shellcheck disable=SC2016 # apt's own fields, not the shell's
  while read -r uri suite; do
    case $suite in
      "$codename" | "$codename-updates") uri=${DEBIAN_MIRROR:-$uri} ;;
      "$codename-security") ;;
      *) continue ;;
    esac
    lines+=("deb-src [signed-by=$keyring] $uri $suite main")
  done < <(apt-get indextargets --format '$(REPO_URI) $(RELEASE)' 'Component: main' 'Identifier: Packages' \
             2>/dev/null | sort -u)
  if [ ${#lines[@]} -eq 0 ] && [ -n "${DEBIAN_MIRROR:-}" ]; then
    lines+=("deb-src [signed-by=$keyring] $DEBIAN_MIRROR $codename main")
  fi
  if [ ${#lines[@]} -eq 0 ]; then
    echo "$0: this machine's apt configuration has no source for $codename main:" \
      "add one, or set DEBIAN_MIRROR to a Debian archive" >&2
    exit 1
  fi
  printf '%s\n' "${lines[@]}"
}

# newest_first: the Debian versions on standard input, one a line, newest
# first as dpkg orders them.
newest_first() {
  local sorted=() version i
  while read -r version; do
    [ -n "$version" ] || continue
    for ((i = ${#sorted[@]}; i > 0; i--)); do
      dpkg --compare-versions "$version" gt "${sorted[i - 1]}" || break
      sorted[i]=${sorted[i - 1]}
    done
    sorted[i]=$version
  done
  [ ${#sorted[@]} -eq 0 ] || printf '%s\n' "${sorted[@]}"
}

# private_apt_source STATE PACKAGE DIR: fetches the newest version of
# Debian's source package PACKAGE that any suite of the host's release holds
# into DIR and unpacks it there with Debian's patches applied; apt checks each
# file against the release's signed index. Prints the unpacked folder. A
# version whose files the archive answers with 404 (a mirror may carry a
# suite's index without its sources) is said aloud and passed over for the
# next newest; DIR/PACKAGE.versions keeps what was built, what each suite
# holds and what the archive refused, for the suite to check.
private_apt_source() {
  local state=$1 package=$2 dir=$3 codename line suite version offers=() chosen="" refused=()
  command -v dpkg-source >/dev/null ||
    { echo "$0: dpkg-source is missing: install dpkg-dev" >&2; exit 1; }
  codename=$(. /etc/os-release && echo "${VERSION_CODENAME:?}")
  private_apt_init "$(dpkg --print-architecture)" "$state" "$(deb_src_lines "$codename")"
  mkdir -p "$dir"
  # What each suite offers, as "VERSION SUITE", the version as the file names
  # hold it (without an epoch).
  while read -r line; do
    suite=$(echo "$line" | cut -d' ' -f4)
    version=$(apt-get "${apt_options[@]}" source --print-uris --only-source "$package/$suite" 2>/dev/null |
      sed -n "s/^'[^']*' ${package}_\(.*\)\.dsc .*/\1/p")
    [ -z "$version" ] || offers+=("$version $suite")
  done <"$state/sources.list"
  [ ${#offers[@]} -gt 0 ] || { echo "$0: no suite of $codename has the source package $package" >&2; exit 1; }
  local newest
  mapfile -t newest < <(printf '%s\n' "${offers[@]}" | cut -d' ' -f1 | sort -u | newest_first)
  for version in "${newest[@]}"; do
    local dsc=$dir/${package}_$version.dsc
    suite=$(printf '%s\n' "${offers[@]}" | awk -v version="$version" '$1 == version { print $2; exit }')
    if [ ! -f "$dsc" ] && [ ! -f "$dsc.refused" ]; then
      echo "$(basename "$0"): downloading the source package $package $version ($suite)" >&2
      if ! (cd "$dir" && apt-get "${apt_options[@]}" source --download-only --only-source "$package/$suite" \
              >"$state/source.log" 2>&1); then
        if ! grep -q ' 404 ' "$state/source.log"; then
          tail -20 "$state/source.log" >&2
          echo "$0: apt-get source $package/$suite failed: is Debian's archive reachable?" >&2
          exit 1
        fi
        grep -m 1 -o "http[^ ]*${package}_[^ ]*" "$state/source.log" >"$dsc.refused" || echo "$suite" >"$dsc.refused"
      fi
    fi
    if [ -f "$dsc.refused" ]; then
      echo "$(basename "$0"): warning: the archive answers 404 for $package $version of $suite" \
        "($(cat "$dsc.refused")): building the next newest" >&2
      refused+=("$version")
      continue
    fi
    chosen=$version
    break
  done
  [ -n "$chosen" ] || { echo "$0: the archive serves no version of $package's source" >&2; exit 1; }
  {
    echo "built $chosen"
    printf 'offered %s\n' "${offers[@]}"
    [ ${#refused[@]} -eq 0 ] || printf 'refused %s\n' "${refused[@]}"
  } >"$dir/$package.versions"
  local unpacked=$dir/${package}_$chosen
  if [ ! -d "$unpacked" ]; then
    rm -rf "$unpacked.tmp"
    dpkg-source -x "$unpacked.dsc" "$unpacked.tmp" >"$state/unpack.log" 2>&1 ||
      { tail -20 "$state/unpack.log" >&2; echo "$0: dpkg-source could not unpack $unpacked.dsc" >&2; exit 1; }
    mv "$unpacked.tmp" "$unpacked"
  fi
  echo "$unpacked"
}

# private_apt_upstream_source STATE PACKAGE DIR: like private_apt_source, for
# a source package whose Debian changes the archive may not serve: the newest
# version's .dsc and upstream tarball are fetched, each checked by apt
# against the release's signed index and the tarball against the .dsc's
# SHA-256 as well. Where the Debian tarball comes too, the package is
# unpacked with Debian's patches as dpkg-source does; where the archive
# answers 404 for it, the upstream tarball is unpacked alone, and
# DIR/PACKAGE.versions says so. Prints the unpacked folder.
private_apt_upstream_source() {
  local state=$1 package=$2 dir=$3 codename uri name hash version
  local dsc_uri="" dsc_hash="" dsc_name="" orig_uri="" orig_hash="" orig_name="" debian_uri="" debian_hash="" debian_name=""
  codename=$(. /etc/os-release && echo "${VERSION_CODENAME:?}")
  private_apt_init "$(dpkg --print-architecture)" "$state" "$(deb_src_lines "$codename")"
  mkdir -p "$dir"
  local uris
  uris=$(apt-get "${apt_options[@]}" source --print-uris --only-source "$package" 2>"$state/source.log") ||
    { cat "$state/source.log" >&2; echo "$0: no suite of $codename has the source package $package" >&2; exit 1; }
  while read -r uri name _ hash; do
    uri=${uri//\'/}
    case $name in
      *.dsc) dsc_uri=$uri dsc_hash=$hash dsc_name=$name ;;
      *.orig.tar.*) orig_uri=$uri orig_hash=$hash orig_name=$name ;;
      *.debian.tar.*) debian_uri=$uri debian_hash=$hash debian_name=$name ;;
    esac
  done < <(grep "^'" <<<"$uris")
  if [ -z "$dsc_name" ] || [ -z "$orig_name" ]; then
    echo "$0: apt names no .dsc and upstream tarball for $package" >&2
    exit 1
  fi
  version=${dsc_name#"${package}_"} version=${version%.dsc}
  # fetch URI NAME HASH: NAME in DIR, checked against HASH; 1 on a 404.
  fetch() {
    [ -f "$dir/$2" ] && return 0
    echo "$(basename "$0"): downloading $2" >&2
    if ! /usr/lib/apt/apt-helper "${apt_options[@]}" download-file "$1" "$dir/$2.part" "$3" >"$state/fetch.log" 2>&1; then
      rm -f "$dir/$2.part"
      grep -q ' 404 ' "$state/fetch.log" && return 1
      tail -5 "$state/fetch.log" >&2
      echo "$0: could not download $1: is Debian's archive reachable?" >&2
      exit 1
    fi
    mv "$dir/$2.part" "$dir/$2"
  }
  fetch "$dsc_uri" "$dsc_name" "$dsc_hash" ||
    { echo "$0: the archive answers 404 for $dsc_uri" >&2; exit 1; }
  fetch "$orig_uri" "$orig_name" "$orig_hash" ||
    { echo "$0: the archive answers 404 for $orig_uri" >&2; exit 1; }
  local in_dsc
  in_dsc=$(sed -n '/^Checksums-Sha256:/,/^[^ ]/p' "$dir/$dsc_name" | awk -v name="$orig_name" '$3 == name { print $1 }')
  if [ -z "$in_dsc" ] || [ "$in_dsc" != "$(sha256sum "$dir/$orig_name" | cut -d' ' -f1)" ]; then
    rm -f "$dir/$orig_name"
    echo "$0: $orig_name does not match the SHA-256 that $dsc_name gives it: run again" >&2
    exit 1
  fi
  local unpacked=$dir/${package}_$version with=""
  if [ -n "$debian_name" ] && fetch "$debian_uri" "$debian_name" "$debian_hash"; then
    with="with Debian's patches"
  else
    with="without Debian's patches: the archive answers 404 for ${debian_uri:-its Debian tarball}"
    echo "$(basename "$0"): warning: $package $version $with; building the upstream source as it stands" >&2
    unpacked=$dir/${package}_${version%-*}-upstream
  fi
  printf 'built %s\nunpacked %s\n' "$version" "$with" >"$dir/$package.versions"
  if [ ! -d "$unpacked" ]; then
    rm -rf "$unpacked.tmp"
    if [ -n "${with%%without*}" ]; then
      dpkg-source -x "$dir/$dsc_name" "$unpacked.tmp" >"$state/unpack.log" 2>&1 ||
        { tail -20 "$state/unpack.log" >&2; echo "$0: dpkg-source could not unpack $dsc_name" >&2; exit 1; }
    else
      mkdir -p "$unpacked.tmp"
      tar -xf "$dir/$orig_name" -C "$unpacked.tmp" --strip-components=1
    fi
    mv "$unpacked.tmp" "$unpacked"
  fi
  echo "$unpacked"
}
