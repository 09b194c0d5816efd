#!/usr/bin/env bash
# Builds the remote client's libFuzzer target with clang (ASan + UBSan) in its own build
# folder from the readers it drives and what they stand on (no connection code), and
# runs it on the committed seed corpus.
# Usage: remote/fuzz/run.sh [seconds]   (default 30)
set -euo pipefail
seconds=${1:-30}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
top=$(cd "$here/../.." && pwd)
build="$top/build/remote-fuzz"
mkdir -p "$build/corpus"
# libstdc++ 12 offers std::expected only when the compiler claims C++20 concepts in full,
# which clang 16 supports but does not claim.
cxx=$(command -v clang++-16 || command -v clang++)
expected_flags="-Wno-macro-redefined -D__cpp_concepts=202002L"
# links.json, the store files, listings and attach lines; the model's file reading and
# log they write through; the key code the identity file needs.
srcs="$(for f in links_store remote_store attach_lines utf8_error; do echo "$top/remote/$f.cpp"; done)
$(for f in file_store data_folder logger redact; do echo "$top/model/$f.cpp"; done)
$top/mux/keys.cpp
$(find "$top/platform/codec" -maxdepth 1 -name '*.cpp' ! -name 'qr_code.cpp' | sort)
$(find "$top/platform/crypto" "$top/platform/crypto/noise" "$top/platform/crypto/detail" -maxdepth 1 -name '*.cpp' ! -name 'test_vectors.cpp' | sort)
$(for f in folders environment panic; do echo "$top/platform/os/$f.cpp"; done)"
bin="$build/remote_fuzz"
flags="-std=c++2b -O1 -g -fno-omit-frame-pointer -fsanitize=fuzzer,address,undefined
-fno-sanitize-recover=undefined $expected_flags -I$top $(pkg-config --cflags fmt libcrypto icu-uc)"
# One object per source, kept: a source newer than its object is compiled again, and a
# header newer than the target compiles them all.
headers_newer=$(find "$top/remote" "$top/model" "$top/mux" "$top/platform/codec" "$top/platform/crypto" "$top/platform/os" -maxdepth 2 -name '*.h' -newer "$bin" 2>/dev/null | head -1 || true)
objs=()
for src in $srcs "$here/remote_fuzz.cpp"; do
  obj="$build/obj/$(realpath --relative-to="$top" "$src" | tr / _).o"
  objs+=("$obj")
  if [[ ! -f "$obj" || "$src" -nt "$obj" || -n "$headers_newer" ]]; then
    mkdir -p "$build/obj"
    # shellcheck disable=SC2086
    "$cxx" $flags -c "$src" -o "$obj"
  fi
done
# shellcheck disable=SC2086
"$cxx" -fsanitize=fuzzer,address,undefined "${objs[@]}" $(pkg-config --libs fmt libcrypto icu-uc) \
  -pthread -o "$bin"
# Fresh findings go to the build folder; the committed corpus stays as it is.
"$bin" -max_total_time="$seconds" -timeout=5 -artifact_prefix="$build/" -rss_limit_mb=2048 \
  -max_len=1048576 -len_control=0 -print_final_stats=1 "$build/corpus" "$here/corpus/remote_fuzz"
