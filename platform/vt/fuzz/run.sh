#!/usr/bin/env bash
# Builds the terminal engine's libFuzzer target with clang (ASan + UBSan) in its
# own build directory and runs it on the committed seed corpus.
# Usage: platform/vt/fuzz/run.sh [seconds]   (default 30)
set -euo pipefail
seconds=${1:-30}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
top=$(cd "$here/../../.." && pwd)
build="$top/build/vt-fuzz"
mkdir -p "$build/corpus"
cxx=$(command -v clang++-14 || command -v clang++)
icu=$(pkg-config --cflags --libs icu-uc icu-i18n)
fmtlib=$(pkg-config --cflags --libs fmt)
srcs="$(find "$top/platform/vt" -maxdepth 1 -name '*.cpp' | sort) $top/platform/codec/utf8.cpp"
bin="$build/vt_fuzz"
stamp="$build/.sources"
# Rebuild when a source or header changed.
newest=$(find "$top/platform/vt" -maxdepth 2 \( -name '*.cpp' -o -name '*.h' \) -newer "$bin" 2>/dev/null | head -1 || true)
if [[ ! -x "$bin" || -n "$newest" ]]; then
  # shellcheck disable=SC2086
  "$cxx" -std=c++2b -O1 -g -fno-omit-frame-pointer -fsanitize=fuzzer,address,undefined \
    -fno-sanitize-recover=undefined -I"$top" $srcs "$here/vt_fuzz.cpp" $icu $fmtlib -o "$bin"
  touch "$stamp"
fi
# Fresh findings go to the build directory; the committed corpus stays as it is.
"$bin" -max_total_time="$seconds" -timeout=5 -len_control=0 -max_len=1048576 -artifact_prefix="$build/" -rss_limit_mb=2048 \
  -print_final_stats=1 "$build/corpus" "$here/corpus"
