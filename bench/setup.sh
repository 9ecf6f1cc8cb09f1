# Sourced first by each benchmark, with the benchmark's own arguments:
# installs what is missing, builds the project into BUILD_DIR (the first
# argument, default build), brings in llama_tool (llama_tool.sh), and makes a
# work folder that is removed on exit, after every process whose id was added
# to `pids` has been stopped. Sets root, build_dir, llama_prefix, work, pids.
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=${1:-$root/build}
llama_prefix=$("$root/scripts/deps.sh" | tail -n 1)
"$root/scripts/build.sh" "$build_dir" >&2
source "$root/bench/llama_tool.sh"

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT
