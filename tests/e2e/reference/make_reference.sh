#!/bin/bash
# Writes the reference screens of the login page (see README.md) from the app
# at $TAVRINE_BIN (default build-e2e/desktop/tavrine-desktop).
set -euo pipefail
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/../../.." && pwd)"
cd "$repo"
TAVRINE_E2E_WRITE_REFERENCE=1 exec tests/e2e/run.sh tests/e2e/test_login.py -q \
    -k "first_start or enter-empty or failed_save" "$@"
