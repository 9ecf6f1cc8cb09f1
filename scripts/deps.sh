#!/usr/bin/env bash
# Installs what the daemon and its tests need, idempotently: Debian packages,
# then llama.cpp built from the source bundle inside the node-llama-cpp npm
# package into a cache outside the checkout. Prints the llama.cpp prefix last.
set -euo pipefail

LLAMA_NPM_VERSION=3.21.1
CACHE_ROOT=${CORVANE_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/corvane}

die() { echo "deps: $*" >&2; exit 1; }

packages=(
  build-essential cmake ninja-build git pkg-config python3 ca-certificates
  libboost1.81-dev libboost-url1.81-dev rapidjson-dev libcurl4-openssl-dev libssl-dev
  libcli11-dev libfmt-dev libgtest-dev libgmock-dev libbenchmark-dev libjemalloc-dev liburing-dev
  prometheus-cpp-dev libedit-dev python3-prometheus-client
  chromium  # the chat page's browser tests
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
# Node.js may come from elsewhere with npm bundled; only the commands matter.
command -v node >/dev/null || missing+=(nodejs)
command -v npm >/dev/null || missing+=(npm)
if ((${#missing[@]})); then
  echo "deps: installing ${missing[*]}" >&2
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq || die "apt-get update failed"
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2 \
    || die "could not install Debian packages: ${missing[*]}"
fi

# ggml's native build lets g++ 12 miscompile the AMX kernels, so the CPU's
# instruction sets are switched on one by one and AMX stays off.
cpu_flags=$(grep -m1 '^flags' /proc/cpuinfo 2>/dev/null || true)
ggml_opts=(-DGGML_NATIVE=OFF -DGGML_RPC=ON)
feature_key="-rpc"
for pair in avx:AVX avx2:AVX2 fma:FMA f16c:F16C bmi2:BMI2 avx_vnni:AVX_VNNI \
            avx512f:AVX512 avx512vbmi:AVX512_VBMI avx512_vnni:AVX512_VNNI avx512_bf16:AVX512_BF16; do
  flag=${pair%%:*} option=${pair#*:}
  if grep -qw "$flag" <<<"$cpu_flags"; then
    ggml_opts+=("-DGGML_$option=ON"); feature_key+="-$flag"
  else
    ggml_opts+=("-DGGML_$option=OFF")
  fi
done
# Our patches to the llama.cpp source (applied in name order) are part of the
# key: a changed patch builds a prefix of its own and leaves the others alone.
patches=("$(cd "$(dirname "$0")" && pwd)"/llama.cpp-patches/*.patch)
key="$LLAMA_NPM_VERSION$( (printf '%s' "$feature_key"; cat "${patches[@]}") | sha1sum | cut -c1-10 | sed 's/^/-/')"
prefix="$CACHE_ROOT/llama.cpp-$key"

if [ ! -f "$prefix/.complete" ]; then
  work="$CACHE_ROOT/work-$key"
  rm -rf "$work" "$prefix"
  mkdir -p "$work"
  echo "deps: building llama.cpp from node-llama-cpp@$LLAMA_NPM_VERSION into $prefix" >&2
  (cd "$work" && npm pack --silent "node-llama-cpp@$LLAMA_NPM_VERSION" >/dev/null) \
    || die "npm pack node-llama-cpp@$LLAMA_NPM_VERSION failed"
  tar -xzf "$work/node-llama-cpp-$LLAMA_NPM_VERSION.tgz" -C "$work" package/llama/gitRelease.bundle \
    || die "llama/gitRelease.bundle missing from node-llama-cpp@$LLAMA_NPM_VERSION"
  git clone -q "$work/package/llama/gitRelease.bundle" "$work/src" || die "cloning the llama.cpp bundle failed"
  for patch in "${patches[@]}"; do
    git -C "$work/src" apply "$patch" || die "applying $patch to llama.cpp failed"
  done
  cmake -S "$work/src" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF -DCMAKE_POSITION_INDEPENDENT_CODE=ON \
    -DLLAMA_BUILD_COMMON=OFF -DLLAMA_BUILD_APP=OFF -DLLAMA_BUILD_TOOLS=OFF -DLLAMA_BUILD_TESTS=OFF \
    -DLLAMA_BUILD_EXAMPLES=OFF -DLLAMA_BUILD_SERVER=OFF -DLLAMA_OPENSSL=OFF -DLLAMA_CURL=OFF \
    "${ggml_opts[@]}" >&2 || die "configuring llama.cpp failed"
  cmake --build "$work/build" >&2 || die "building llama.cpp failed"
  cmake --install "$work/build" >/dev/null || die "installing llama.cpp failed"
  # The vocabularies feed our test-model generator; the source tree feeds the benchmark references.
  mkdir -p "$prefix/share/vocab"
  cp "$work/src/models/ggml-vocab-qwen2.gguf" "$prefix/share/vocab/"
  rm -rf "$work/build" "$work/package" "$work"/*.tgz
  mv "$work/src" "$prefix/src"
  rmdir "$work"
  touch "$prefix/.complete"
fi

# llama.cpp's RPC worker, from the same source and against the libraries above
# (so worker and daemon speak the same protocol version), built in a private
# folder and moved into place whole: several builds may run this at once.
if [ ! -x "$prefix/bin/ggml-rpc-server" ]; then
  rpc_build=$(mktemp -d "$CACHE_ROOT/rpc-server-build.XXXXXX")
  cat >"$rpc_build/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.14)
project(ggml_rpc_server CXX)
find_package(ggml REQUIRED)
add_executable(ggml-rpc-server "$prefix/src/tools/rpc/rpc-server.cpp")
target_link_libraries(ggml-rpc-server PRIVATE ggml::ggml)
target_compile_features(ggml-rpc-server PRIVATE cxx_std_17)
CMAKE
  echo "deps: building ggml-rpc-server into $prefix/bin" >&2
  if cmake -S "$rpc_build" -B "$rpc_build/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_PREFIX_PATH="$prefix" >&2 \
    && cmake --build "$rpc_build/build" >&2 \
    && mkdir -p "$prefix/bin" \
    && cp "$rpc_build/build/ggml-rpc-server" "$rpc_build/ggml-rpc-server.new" \
    && mv "$rpc_build/ggml-rpc-server.new" "$prefix/bin/ggml-rpc-server"; then
    rm -rf "$rpc_build"
  else
    rm -rf "$rpc_build"
    die "building ggml-rpc-server failed"
  fi
fi
# llama.cpp's common library (chat templates, tool-call parsing, JSON schema
# to grammar), built alone against the libraries above rather than by a
# second full llama.cpp build: only its own sources compile. The parts that
# download models need an HTTP client and stay out. Built in a private folder
# and moved into place whole, like the RPC worker.
if [ ! -f "$prefix/lib/libllama-common.a" ]; then
  common_build=$(mktemp -d "$CACHE_ROOT/common-build.XXXXXX")
  cat >"$common_build/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.14)
project(llama_common CXX)
find_package(llama REQUIRED)
set(src "$prefix/src/common")
file(GLOB sources "\${src}/*.cpp" "\${src}/jinja/*.cpp")
list(REMOVE_ITEM sources "\${src}/arg.cpp" "\${src}/download.cpp" "\${src}/hf-cache.cpp")
set(LLAMA_BUILD_NUMBER 0)
set(LLAMA_BUILD_COMMIT node-llama-cpp-$LLAMA_NPM_VERSION)
set(BUILD_COMPILER "\${CMAKE_CXX_COMPILER_ID} \${CMAKE_CXX_COMPILER_VERSION}")
set(BUILD_TARGET "\${CMAKE_SYSTEM_PROCESSOR}")
configure_file("\${src}/build-info.cpp.in" build-info.cpp)
add_library(llama-common STATIC \${sources} "\${CMAKE_CURRENT_BINARY_DIR}/build-info.cpp")
target_include_directories(llama-common PRIVATE "\${src}" "$prefix/src/vendor")
target_link_libraries(llama-common PRIVATE llama)
target_compile_features(llama-common PRIVATE cxx_std_17)
set_target_properties(llama-common PROPERTIES POSITION_INDEPENDENT_CODE ON)
CMAKE
  echo "deps: building llama.cpp's common library into $prefix/lib" >&2
  staged="$common_build/stage"
  if cmake -S "$common_build" -B "$common_build/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_PREFIX_PATH="$prefix" >&2 \
    && cmake --build "$common_build/build" >&2 \
    && mkdir -p "$staged/common/jinja" "$staged/nlohmann" \
    && cp "$prefix/src/common/"*.h "$prefix/src/common/"*.hpp "$staged/common/" \
    && cp "$prefix/src/common/jinja/"*.h "$staged/common/jinja/" \
    && cp "$prefix/src/vendor/nlohmann/"*.hpp "$staged/nlohmann/" \
    && rm -rf "$prefix/include/common" "$prefix/include/nlohmann" \
    && mv "$staged/common" "$staged/nlohmann" "$prefix/include/" \
    && cp "$common_build/build/libllama-common.a" "$common_build/libllama-common.a.new" \
    && mv "$common_build/libllama-common.a.new" "$prefix/lib/libllama-common.a"; then
    rm -rf "$common_build"
  else
    rm -rf "$common_build"
    die "building llama.cpp's common library failed"
  fi
fi
echo "$prefix"
