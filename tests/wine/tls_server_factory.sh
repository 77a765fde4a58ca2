#!/usr/bin/env bash
# The TLS test server factory of a Windows test run (tests/net/server/tls_server_factory.py),
# started and stopped by CTest around the suites that need it:
#   tls_server_factory.sh start DIR BUILD_DIR    start it, and trust its test CA in the run's
#                                                Wine prefix
#   tls_server_factory.sh stop DIR BUILD_DIR
# The prefix is the one scripts/wine-run.sh gives the run's programs: TOLLANE_WINEPREFIX, else
# BUILD_DIR/wine-prefix.
set -euo pipefail

if [ $# -ne 3 ] || { [ "$1" != start ] && [ "$1" != stop ]; }; then
  echo "usage: $0 start|stop DIR BUILD_DIR" >&2
  exit 2
fi
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
factory="$here/../net/server/tls_server_factory.py"
prefix=${TOLLANE_WINEPREFIX:-$3/wine-prefix}

if [ "$1" = stop ]; then
  python3 "$factory" stop --dir "$2"
  exit 0
fi
python3 "$factory" start --dir "$2"
bash "$here/../../scripts/wine-prefix.sh" "$prefix"
bash "$here/../../scripts/wine-trust-ca.sh" "$prefix" "$2/ca.crt"
