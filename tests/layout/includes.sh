#!/usr/bin/env bash
# Holds the server's include directions: each folder of server/ may include
# only the folders its row names (standard and library headers are free).
# The root's own files (app, main, the JSON implementation) and the fuzz
# targets put everything together and may include anything. Tests may also
# include test_support.h and test_names.h.
#
# Usage: tests/layout/includes.sh [SERVER_DIR]   (default: server/ of this checkout)
set -euo pipefail
server=${1:-$(cd "$(dirname "$0")/../../server" && pwd)}

declare -A may=(
  [base]="base"
  [search]="base search"
  [runs]="base runs"
  [config]="base config"
  [http]="base http"
  [mcp]="base http mcp"
  [oauth]="base http oauth"
  [manage]="base http mcp oauth manage"
  [tools]="base search config mcp runs tools"
)

# The layer of an include or of a file: its folder under server/, or for a
# file at the root its name without the extension (config.h is "config").
layer() {
  case $1 in
    */*) echo "${1%%/*}" ;;
    *) local name=${1##*/}; echo "${name%%.*}" ;;
  esac
}

problems=0
checked=0
cd "$server"
while IFS= read -r -d '' file; do
  file=${file#./}
  from=$(layer "$file")
  [[ -v "may[$from]" ]] || continue
  checked=$((checked + 1))
  allowed=" ${may[$from]} "
  [[ $file == *_test.cc ]] && allowed+="test_support test_names "
  while IFS= read -r line; do
    inc=${line#*\"}
    inc=${inc%%\"*}
    to=$(layer "$inc")
    if [[ $allowed != *" $to "* ]]; then
      echo "$file includes \"$inc\": $from may use only ${may[$from]}"
      problems=$((problems + 1))
    fi
  done < <(grep -E '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$file" || true)
done < <(find . -name '*.h' -print0 -o -name '*.cc' -print0)

if ((checked == 0)); then
  echo "no source files found under $server" >&2
  exit 2
fi
if ((problems)); then
  echo "$problems include(s) against the layering" >&2
  exit 1
fi
echo "includes follow the layering ($checked files)"
