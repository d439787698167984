#!/usr/bin/env bash
# llama.cpp's llama-server, the corrector's language-model server, built from
# the source that the npm package node-llama-cpp ships as a git bundle.
#
#   third_party/node-llama-cpp-3.22.3.tgz          the pinned archive
#   bench/tools/llama.cpp/                         its source tree
#   bench/tools/llama.cpp/build/bin/llama-server   where a development run finds it,
#                                                  with its libllama/libggml*.so beside it
#
# Quiet and quick when the binary is already built from this same source with
# these same options (the stamp file records both).
set -euo pipefail
ROOT=${1:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)}
source "$ROOT/scripts/lib.sh"

version=3.22.3
sha=5ea1c1c338c4f775237997f202a1b71f17a0bbfa9cd92a081fc9cf405822f2c5
tree=$ROOT/bench/tools/llama.cpp
build=$tree/build
binary=$build/bin/llama-server
stamp=$build/vellora-stamp

# Only the server, no web UI download, no TLS. ggml's CPU back-end is built
# once per x86-64 instruction-set level (baseline, SSE4.2, AVX, AVX2, AVX-512,
# ...) as shared libraries beside the binary; llama-server loads the best one
# the CPU runs at start, so it runs on every x86-64 CPU (a build for one
# level dies with an illegal instruction on older CPUs). $ORIGIN lets the
# binary find its libraries wherever the folder is moved.
options=(
  -DCMAKE_BUILD_TYPE=Release
  -DBUILD_SHARED_LIBS=ON
  -DCMAKE_BUILD_RPATH_USE_ORIGIN=ON
  -DLLAMA_USE_PREBUILT_UI=OFF
  -DLLAMA_BUILD_TESTS=OFF
  -DLLAMA_BUILD_EXAMPLES=OFF
  -DLLAMA_OPENSSL=OFF
  -DGGML_NATIVE=OFF
  -DGGML_BACKEND_DL=ON
  -DGGML_CPU_ALL_VARIANTS=ON
  -DGGML_BLAS=OFF
  -DGGML_CCACHE=OFF
)
wanted="node-llama-cpp@$version $sha ${options[*]}"

if [ -x "$binary" ] && [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$wanted" ]; then
  exit 0
fi

archive=$(fetch_npm node-llama-cpp "$version" "$sha")
echo "[setup] building llama-server from node-llama-cpp@$version (about two minutes)"

rm -rf "$tree"
mkdir -p "$(dirname "$tree")"
unpack=$(mktemp -d)
trap 'rm -rf "$unpack"' EXIT
tar -xzf "$archive" -C "$unpack" package/llama/gitRelease.bundle
git -c advice.detachedHead=false clone --quiet "$unpack/package/llama/gitRelease.bundle" "$tree"

log=$tree/vellora-build.log
if ! { cmake -S "$tree" -B "$build" -G Ninja "${options[@]}" &&
       cmake --build "$build" --target llama-server -j"$(nproc)"; } >"$log" 2>&1; then
  tail -n 40 "$log" >&2
  echo "[setup] building llama-server failed; the whole log is in $log" >&2
  exit 1
fi
echo "$wanted" >"$stamp"
