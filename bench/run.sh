#!/usr/bin/env bash
# Runs every benchmark program of a build directory: ./run bench [name-filter]
set -euo pipefail
build=$1
filter=${2:-}
status=0
for b in "$build"/bench/*_bench; do
  [ -x "$b" ] || continue
  case "$(basename "$b")" in *"$filter"*) ;; *) continue ;; esac
  echo "== $(basename "$b")"
  "$b" || status=1
done
exit $status
