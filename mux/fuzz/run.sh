#!/usr/bin/env bash
# Builds the multiplexer wire's libFuzzer target with clang (ASan + UBSan) in its own
# build directory and runs it on the committed seed corpus.
# Usage: mux/fuzz/run.sh [seconds]   (default 30)
set -euo pipefail
seconds=${1:-30}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
top=$(cd "$here/../.." && pwd)
build="$top/build/mux-fuzz"
mkdir -p "$build/corpus"
# clang 14 cannot compile code that uses std::expected. libstdc++ 12 offers it only when
# the compiler claims C++20 concepts in full, which clang 16 supports but does not claim.
cxx=$(command -v clang++-16 || command -v clang++)
expected_flags="-Wno-macro-redefined -D__cpp_concepts=202002L"
fmtlib=$(pkg-config --cflags --libs fmt)
# The wire readers, the codec under them and the wiping of secrets they hold, and for the
# enrollment URI its key fingerprint, URL reader and error texts: no connection code.
wire="envelope frame handshake invitation json_text lane lane_json line_packet relay_control
service_control tagged_json relay/relay_batch enrollment keys errors"
srcs="$(for f in $wire; do echo "$top/mux/$f.cpp"; done)
$(find "$top/platform/codec" -maxdepth 1 -name '*.cpp' | sort)
$(for f in secure_bytes hash random x25519 crypto_error bytes; do echo "$top/platform/crypto/$f.cpp"; done)
$top/platform/crypto/detail/openssl.cpp
$top/platform/os/panic.cpp
$top/platform/net/url.cpp"
cryptolib=$(pkg-config --libs libcrypto libqrencode)
bin="$build/mux_fuzz"
newest=$(find "$top/mux" "$top/platform/codec" "$top/platform/crypto" "$top/platform/net" "$top/platform/os" -maxdepth 2 \( -name '*.cpp' -o -name '*.h' \) -newer "$bin" 2>/dev/null | head -1 || true)
if [[ ! -x "$bin" || -n "$newest" ]]; then
  # shellcheck disable=SC2086
  "$cxx" -std=c++2b -O1 -g -fno-omit-frame-pointer -fsanitize=fuzzer,address,undefined \
    -fno-sanitize-recover=undefined $expected_flags -I"$top" $srcs "$here/mux_fuzz.cpp" $fmtlib $cryptolib -o "$bin"
fi
# Fresh findings go to the build directory; the committed corpus stays as it is.
"$bin" -max_total_time="$seconds" -timeout=10 -artifact_prefix="$build/" -rss_limit_mb=2048 -max_len=65536 \
  -print_final_stats=1 "$build/corpus" "$here/corpus"
