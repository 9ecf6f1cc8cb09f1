# Sourced by bench/setup.sh. llama_tool PREFIX TARGET builds one of llama.cpp's
# own tools (llama-bench, llama-server) from the cached source in PREFIX, with
# the same ggml options as the library we link (read back from the installed
# ggml package) so that both run the same CPU kernels, and prints the tool's
# path. All tools share one build folder beside PREFIX, outside the checkout;
# nothing is built when the tool exists.
llama_tool() {
  local prefix=$1 target=$2
  local build
  build=$(dirname "$prefix")/llama-tools-$(basename "$prefix")
  if [ ! -x "$build/bin/$target" ]; then
    local ggml_opts
    mapfile -t ggml_opts < <(sed -n 's/^set(\(GGML_[A-Z0-9_]*\) "\(ON\|OFF\)")$/-D\1=\2/p' \
      "$prefix/lib/cmake/ggml/ggml-config.cmake")
    cmake -S "$prefix/src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=OFF \
      -DLLAMA_BUILD_COMMON=ON -DLLAMA_BUILD_TOOLS=ON -DLLAMA_BUILD_SERVER=ON -DLLAMA_BUILD_APP=OFF \
      -DLLAMA_BUILD_TESTS=OFF -DLLAMA_BUILD_EXAMPLES=OFF -DLLAMA_CURL=OFF -DLLAMA_OPENSSL=OFF "${ggml_opts[@]}" >&2
    cmake --build "$build" --target "$target" -j2 >&2
  fi
  echo "$build/bin/$target"
}
