#!/usr/bin/env bash
# usage: tests/shell_scripts.sh SOURCE_DIR
# Every shell script of the project (a sh or bash shebang, or a sourced
# library's shell directive) says nothing under shellcheck -x.
set -euo pipefail
if [ $# -ne 1 ]; then
  echo "usage: tests/shell_scripts.sh SOURCE_DIR" >&2
  exit 2
fi
cd "$1"
command -v shellcheck >/dev/null || { echo "FAIL: shellcheck is missing: install the shellcheck package"; exit 1; }
scripts=()
while IFS= read -r -d '' file; do
  first=$(head -n 1 "$file" 2>/dev/null | tr -d '\0') || first=
  case $first in
    '#!'*sh | '# shellcheck shell='*) scripts+=("$file") ;;
  esac
done < <(find . -path ./build -prune -o -path ./.git -prune -o -type f -print0)
[ ${#scripts[@]} -gt 0 ] || { echo "FAIL: no shell scripts found under $1"; exit 1; }
status=0
for script in "${scripts[@]}"; do
  said=$(shellcheck -x "$script" 2>&1) || status=1
  [ -z "$said" ] || { echo "$said"; status=1; }
done
[ $status -eq 0 ] && echo "${#scripts[@]} scripts, shellcheck -x says nothing"
exit $status
