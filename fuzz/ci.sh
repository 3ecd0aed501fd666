#!/usr/bin/env bash
# Brief fuzzing for CI: every driver over its seeds and the bad-input corpus, then a
# few seconds of new inputs each (about a minute in all). Fails on any crash.
set -euo pipefail
cd "$(dirname "$0")/.."
bash fuzz/run.sh "${FUZZ_CI_SECONDS:-8}"
