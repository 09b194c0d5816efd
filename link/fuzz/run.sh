#!/usr/bin/env bash
# Builds the phone link's libFuzzer target with clang (ASan + UBSan) in the shared fuzz build
# (scripts/fuzz) and runs it on the committed seed corpus.
# Usage: link/fuzz/run.sh [seconds]   (default 30)
set -euo pipefail
exec "$(dirname "${BASH_SOURCE[0]}")/../../scripts/fuzz" "${1:-30}" link_fuzz
