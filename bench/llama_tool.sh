# Sourced by the benchmarks. build_llama_tool PREFIX TARGET BUILD_DIR builds
# one of llama.cpp's own tools (llama-bench, llama-server) from the cached
# source in PREFIX into BUILD_DIR, outside the checkout, with the same ggml
# options as the library we link (read back from the installed ggml package),
# so that both run the same CPU kernels. Nothing is done when it exists.
build_llama_tool() {
  local prefix=$1 target=$2 build=$3 server=OFF
  [ -x "$build/bin/$target" ] && return 0
  [ "$target" = llama-server ] && server=ON
  local ggml_opts
  mapfile -t ggml_opts < <(sed -n 's/^set(\(GGML_[A-Z0-9_]*\) "\(ON\|OFF\)")$/-D\1=\2/p' \
    "$prefix/lib/cmake/ggml/ggml-config.cmake")
  cmake -S "$prefix/src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=OFF \
    -DLLAMA_BUILD_COMMON=ON -DLLAMA_BUILD_TOOLS=ON -DLLAMA_BUILD_SERVER=$server -DLLAMA_BUILD_APP=OFF \
    -DLLAMA_BUILD_TESTS=OFF -DLLAMA_BUILD_EXAMPLES=OFF -DLLAMA_CURL=OFF -DLLAMA_OPENSSL=OFF "${ggml_opts[@]}" >&2
  cmake --build "$build" --target "$target" -j2 >&2
}
