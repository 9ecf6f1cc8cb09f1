#!/usr/bin/env bash
# Formats the project's own C++ sources with .clang-format; with --check, only
# lists the files that differ from it and fails if there are any.
# Usage: scripts/format.sh [--check]
# CLANG_FORMAT names the program (default: clang-format; Debian 12 ships 14).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
clang_format=${CLANG_FORMAT:-clang-format}
command -v "$clang_format" >/dev/null \
  || { echo "format: $clang_format not found (Debian: apt-get install clang-format)" >&2; exit 1; }

cd "$root"
# Tracked files only: build folders, fetched npm packages and llama.cpp stay out.
mapfile -t sources < <(git ls-files -- '*.cpp' '*.hpp' '*.h')
case ${1:-} in
  "") "$clang_format" -i -- "${sources[@]}" ;;
  --check) "$clang_format" --dry-run --Werror -- "${sources[@]}" ;;
  *) echo "usage: scripts/format.sh [--check]" >&2; exit 2 ;;
esac
