#!/usr/bin/env bash
# Builds the remote client's libFuzzer target (links.json, store files, listings, attach
# lines) with clang (ASan + UBSan) in the shared fuzz build (scripts/fuzz) and runs it on
# the committed seed corpus.
# Usage: remote/fuzz/run.sh [seconds]   (default 30)
set -euo pipefail
exec "$(dirname "${BASH_SOURCE[0]}")/../../scripts/fuzz" "${1:-30}" remote_fuzz
