#!/usr/bin/env bash
# Builds the link's libFuzzer target with clang (ASan + UBSan) in its own build folder
# and runs it on the committed seed corpus.
# Usage: link/fuzz/run.sh [seconds]   (default 30)
set -euo pipefail
seconds=${1:-30}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
top=$(cd "$here/../.." && pwd)
build="$top/build/link-fuzz"
mkdir -p "$build/corpus"
# libstdc++ 12 offers std::expected only when the compiler claims C++20 concepts in full,
# which clang 16 supports but does not claim.
cxx=$(command -v clang++-16 || command -v clang++)
"$cxx" -std=c++2b -Wno-macro-redefined -D__cpp_concepts=202002L -O1 -g \
  -fsanitize=fuzzer,address,undefined -I"$top" \
  "$here/link_fuzz.cpp" "$top/link/codec.cpp" "$top/link/input_keys.cpp" \
  "$top/link/ticket_claims.cpp" "$top/link/relay/control.cpp" "$top"/platform/codec/*.cpp \
  $(pkg-config --cflags --libs fmt libqrencode) -o "$build/link_fuzz"
cp -n "$here"/corpus/link_fuzz/* "$build/corpus/" 2>/dev/null || true
"$build/link_fuzz" -max_total_time="$seconds" -max_len=70000 -timeout=5 -rss_limit_mb=2048 -print_final_stats=1 "$build/corpus"
