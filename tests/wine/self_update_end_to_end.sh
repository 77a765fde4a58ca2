#!/usr/bin/env bash
# The self-update end to end under Wine, with the real windowed updater on a private Xvfb display,
# nginx serving the game release and the updater channel over HTTPS on loopback, the helper that
# Tollane.exe carries, and the real 1.1.6 build of the updater as the published new release:
#   1. Tollane.exe 1.1.5 in a fresh directory installs the game and starts Zarn.exe; the channel
#      publishes this very 1.1.5, so the run records it as the committed release.
#   2. With 1.1.6 published, 1.1.5 hands off to Tollane.Helper.exe, which replaces it and starts
#      1.1.6 with "--self-resume"; that one commits and starts the game. Tollane.exe is then the
#      1.1.6 program byte for byte, and the next start finds nothing to do but the game.
#   3. A published "1.1.6" that exits at once is rolled back: the helper restores 1.1.5 and starts
#      it with "--self-recovered", and that one goes on with the game.
#   4. A helper killed in "Replacing" (once Tollane.exe is the new program) and in
#      "AwaitingHealth" leaves the transaction pending; the next normal start settles it and
#      ends with one of the two releases committed.
#
#   self_update_end_to_end.sh --window Tollane.exe --next NEXT/Tollane.exe --zarn Zarn.exe
#                             --broken EXE --release TOOL --key KEY.pem --port PORT --work DIR
# NEXT/Tollane.exe is the 1.1.6 build (tollane-window-next); EXE is a Windows program that exits
# at once with 1; TOOL is a tollane-release for this machine or tollane-release.exe (run under
# Wine). The updaters must be built for the CDN host "localhost" and PORT. The test has a Wine
# prefix of its own under DIR, whose Root store trusts the test CA (scripts/wine-trust-ca.sh).
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
scripts="$here/../../scripts"
window="" next="" zarn="" broken="" tool="" key="" port="" work=""
while [ $# -ge 2 ]; do
  case "$1" in
    --window) window=$2 ;;
    --next) next=$2 ;;
    --zarn) zarn=$2 ;;
    --broken) broken=$2 ;;
    --release) tool=$2 ;;
    --key) key=$2 ;;
    --port) port=$2 ;;
    --work) work=$2 ;;
    *) echo "unknown argument $1" >&2; exit 2 ;;
  esac
  shift 2
done
for value in "$window" "$next" "$zarn" "$broken" "$tool" "$key" "$port" "$work"; do
  [ -n "$value" ] || { echo "usage: see the head of $0" >&2; exit 2; }
done

source "$here/lib.sh"
start_work "$work"
started=$(date +%s)
elapsed() { echo "$(($(date +%s) - started)) s"; }

xvfb_pid="" sampler_pid=""
cleanup() {
  stop_nginx
  [ -z "$sampler_pid" ] || kill "$sampler_pid" 2>/dev/null || true
  stop_wine
  [ -z "$xvfb_pid" ] || kill "$xvfb_pid" 2>/dev/null || true
}
trap cleanup EXIT

echo "== A display of the test's own =="
Xvfb -displayfd 6 -screen 0 1024x768x24 -nolisten tcp 6>"$work/display" 2>"$work/xvfb.log" &
xvfb_pid=$!
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
[ -s "$work/display" ] || { echo "Xvfb did not start"; cat "$work/xvfb.log"; exit 1; }
export DISPLAY=":$(cat "$work/display")"

echo "== A test CA and a server certificate for localhost =="
make_ca trusted
make_server valid trusted localhost "DNS:localhost,IP:127.0.0.1,IP:::1" "$(cert_time -1)" \
  "$(cert_time 30)"

echo "== A Wine prefix of this test that trusts the test CA =="
make_prefix_trusting trusted

# Each CDN tree holds the game release R1 with Zarn.exe.
game="$work/game"
mkdir -p "$game/data"
cp "$zarn" "$game/Zarn.exe"
echo "the world" >"$game/data/world.pak"
publish_game() {  # cdn tree
  run_tool publish --input "$game" --release-id R1 --key "$key" --out "$1" \
    >>"$work/publish.log" 2>&1 || { cat "$work/publish.log"; exit 1; }
  chmod -R a+rX "$1"
}
publish_updater() {  # cdn tree, executable, release id
  run_tool publish-updater --exe "$2" --release-id "$3" --key "$key" --out "$1" \
    --published-at 2024-03-05T07:08:09Z >>"$work/publish.log" 2>&1 ||
    { cat "$work/publish.log"; exit 1; }
  chmod -R a+rX "$1"
}
chmod a+x "$work"

# The install directories live on the prefix's drive C: (the updater refuses Wine's Z:).
installs="$TOLLANE_WINEPREFIX/drive_c/Games"
log_file=$(echo "$TOLLANE_WINEPREFIX"/drive_c/users/*/AppData/Local)/Kelvory/Tollane/Tollane.log

# Every command line Wine shows while the test runs, to see how the programs were started.
(while :; do ps -eo args= 2>/dev/null | grep -aE -- '^[A-Z]:.*\.exe --self-' || true; sleep 0.05; done) \
  >"$work/command-lines.txt" &
sampler_pid=$!

# Processes of the self-update chain of an install directory: its updaters and helpers.
chain_running() {  # install directory
  local name
  name=$(basename "$1")
  ps -eo args= | grep -aE "Games\\\\$name\\\\(Tollane\\.exe|\\.zarn-update\\\\self\\\\[0-9A-F]{32}\\\\worker\\.exe)" \
    | grep -qv grep
}
# Waits up to 120 s for every process of the chain to end by itself.
wait_chain() {  # install directory
  for _ in $(seq 1200); do chain_running "$1" || return 0; sleep 0.1; done
  fail "the self-update chain in $1 did not end"
  ps -eo pid,args | grep -a "Games" | grep -v grep || true
  return 1
}
# Starts Tollane.exe from the install directory and waits up to 300 s for it; sets code. A run
# that fails keeps its window open for the player: the wait then ends it, with code 124.
run_window() {  # install directory
  set +e
  (cd "$1" && timeout 300 "$scripts/wine-run.sh" "$1/Tollane.exe" >>"$1.out" 2>&1 </dev/null)
  code=$?
  set -e
}
# Waits up to 120 s for Zarn.exe's marker in the install directory.
game_started() {  # install directory
  for _ in $(seq 1200); do [ -s "$1/zarn-started.txt" ] && return 0; sleep 0.1; done
  return 1
}
transactions() {  # install directory
  ls "$1/.zarn-update/self" 2>/dev/null | grep -E '^[0-9A-F]{32}$' || true
}
# The manifest bytes of a signature record (after its 392-byte header).
record_manifest() {  # record file
  tail -c +393 "$1" 2>/dev/null || true
}
show() {  # install directory
  echo "--- what the programs said:"; cat "$1.out" 2>/dev/null || true
  echo "--- log:"; cat "$log_file" 2>/dev/null || true
  echo "--- self:"; ls -la "$1/.zarn-update/self" 2>/dev/null || true
}
# The one transaction of INSTALL: its id in txids, its directory's parent in self, its state in
# state. Another count fails LABEL and returns 1; a state other than STATE fails LABEL.
one_transaction() {  # label, state, install directory
  txids=$(transactions "$3")
  self="$3/.zarn-update/self"
  if [ "$(wc -w <<<"$txids")" != 1 ]; then
    fail "$1: transactions '$txids', not one"; show "$3"; return 1
  fi
  state=$(cat "$self/$txids/state" 2>/dev/null || true)
  [ "$state" = "$2" ] || { fail "$1: transaction state '$state'"; show "$3"; }
  return 0
}

echo "== 1. Tollane.exe 1.1.5 in a fresh directory installs the game and starts Zarn.exe =="
cdn="$work/cdn"
publish_game "$cdn"
publish_updater "$cdn" "$window" U115
start_nginx valid "$cdn"
install="$installs/first"
mkdir -p "$install"
cp "$window" "$install/Tollane.exe"
run_window "$install"
[ "$code" = 0 ] || { fail "1.1.5: exit code $code"; show "$install"; }
if game_started "$install"; then
  echo "1.1.5: $(cat "$install/zarn-started.txt") ($(elapsed))"
else
  fail "1.1.5: Zarn.exe left no marker"; show "$install"
fi
cmp -s "$game/data/world.pak" "$install/data/world.pak" || fail "1.1.5: data/world.pak not installed"
cmp -s "$window" "$install/Tollane.exe" || fail "1.1.5: Tollane.exe changed"
cmp -s <(record_manifest "$install/.zarn-update/self/committed.record") \
  "$cdn/updater/manifest.json" || fail "1.1.5: the channel's 1.1.5 is not the committed release"
[ -z "$(transactions "$install")" ] || fail "1.1.5: a transaction without a newer updater"
wait_chain "$install" || true

echo "== 2. With 1.1.6 published, 1.1.5 hands off to the helper, which installs 1.1.6 =="
publish_updater "$cdn" "$next" U116
rm -f "$install/zarn-started.txt"
run_window "$install"
[ "$code" = 0 ] || { fail "self-update: the old updater's exit code $code"; show "$install"; }
game_started "$install" || { fail "self-update: the game was not started"; show "$install"; }
wait_chain "$install" || show "$install"
if one_transaction self-update Committed "$install"; then
  cmp -s "$next" "$install/Tollane.exe" || fail "self-update: Tollane.exe is not the 1.1.6 program"
  cmp -s <(record_manifest "$self/committed.record") "$cdn/updater/manifest.json" ||
    fail "self-update: committed.record is not the channel's 1.1.6"
  [ ! -e "$self/pending" ] || fail "self-update: pending left behind"
  [ ! -e "$self/failed.record" ] || fail "self-update: failed.record written"
  [ "$(cat "$self/retained" 2>/dev/null)" = "$txids" ] || fail "self-update: retained is not $txids"
  [ -e "$self/$txids/old.record" ] || fail "self-update: no old.record for the verified 1.1.5"
  grep -aq -- "--self-resume $txids" "$work/command-lines.txt" ||
    fail "self-update: no updater was seen started with --self-resume $txids"
  cmp -s "$game/data/world.pak" "$install/data/world.pak" || fail "self-update: game data lost"
  echo "self-update: $txids $state, Tollane.exe is 1.1.6 ($(elapsed))"
fi

# The next start is 1.1.6, already current: it only starts the game.
rm -f "$install/zarn-started.txt"
failures_before=$failures
run_window "$install"
[ "$code" = 0 ] || fail "1.1.6 again: exit code $code"
game_started "$install" || fail "1.1.6 again: the game was not started"
wait_chain "$install" || true
[ "$(transactions "$install")" = "$txids" ] || fail "1.1.6 again: a new transaction"
cmp -s "$next" "$install/Tollane.exe" || fail "1.1.6 again: Tollane.exe is not 1.1.6"
[ "$failures" != "$failures_before" ] ||
  echo "1.1.6 again: game started, nothing else to do ($(elapsed))"

echo "== 3. A new updater that does not come up is rolled back =="
# A "1.1.6" that exits at once with 1, signed and published like any release, carrying the build
# metadata line the publisher's tool reads.
metadata=$(grep -aoE '\{"kind":"zarn-updater-build"[^}]*\}' "$next" | head -n 1)
[ -n "$metadata" ] || { echo "no build metadata in $next"; exit 1; }
cp "$broken" "$work/broken.exe"
printf '\n# %s\n' "$metadata" >>"$work/broken.exe"
cdn="$work/cdn-broken"
publish_game "$cdn"
publish_updater "$cdn" "$window" U115
start_nginx valid "$cdn"
install="$installs/second"
mkdir -p "$install"
cp "$window" "$install/Tollane.exe"
run_window "$install"
[ "$code" = 0 ] || fail "1.1.5 before the broken one: exit code $code"
game_started "$install" || { fail "1.1.5 before the broken one: the game was not started"; show "$install"; }
wait_chain "$install" || true
committed_before=$(record_manifest "$install/.zarn-update/self/committed.record")
publish_updater "$cdn" "$work/broken.exe" U116broken
rm -f "$install/zarn-started.txt"
: >"$work/command-lines.txt"
run_window "$install"
[ "$code" = 0 ] || { fail "rollback: the old updater's exit code $code"; show "$install"; }
game_started "$install" || { fail "rollback: the game was not started"; show "$install"; }
wait_chain "$install" || show "$install"
if one_transaction rollback RolledBack "$install"; then
  cmp -s "$window" "$install/Tollane.exe" || fail "rollback: Tollane.exe is not the 1.1.5 program"
  cmp -s <(record_manifest "$self/failed.record") "$cdn/updater/manifest.json" ||
    fail "rollback: failed.record is not the broken release"
  [ "$(record_manifest "$self/committed.record")" = "$committed_before" ] ||
    fail "rollback: committed.record changed"
  [ ! -e "$self/pending" ] || fail "rollback: pending left behind"
  grep -aq "；进程退出码=1" "$self/$txids/failure.log" 2>/dev/null ||
    fail "rollback: failure.log does not tell the exit code 1"
  grep -aq "已恢复可信旧版更新器，本次继续检查游戏更新。" "$log_file" ||
    { fail "rollback: the recovered updater's notice is not in the log"; show "$install"; }
  grep -aq -- "--self-recovered - " "$work/command-lines.txt" ||
    fail "rollback: no updater was seen started with --self-recovered"
  echo "rollback: $txids $state, Tollane.exe is 1.1.5 again ($(elapsed))"
fi

echo "== 4. A helper killed in Replacing or in AwaitingHealth is settled by the next start =="
# Each case: 1.1.5 installed and committed, 1.1.6 published; the helper dies the moment its
# transaction reaches the state (strike_helper.py), a new updater it had started is ended too
# (it would wait for a commit that never comes), and the next normal start must end with one of
# the two releases, its record committed, nothing pending, and the game started.
cdn="$work/cdn-strike"
publish_game "$cdn"
publish_updater "$cdn" "$window" U115
start_nginx valid "$cdn"
for state in Replacing AwaitingHealth; do
  install="$installs/strike-$state"
  mkdir -p "$install"
  cp "$window" "$install/Tollane.exe"
  run_window "$install"
  game_started "$install" || { fail "$state: 1.1.5 did not start the game"; show "$install"; }
  wait_chain "$install" || true
done
release115=$(cat "$cdn/updater/manifest.json")
publish_updater "$cdn" "$next" U116
release116=$(cat "$cdn/updater/manifest.json")
for state in Replacing AwaitingHealth; do
  install="$installs/strike-$state"
  self="$install/.zarn-update/self"
  rm -f "$install/zarn-started.txt"
  # In "Replacing" the helper is struck once Tollane.exe is the new program, before it is proven:
  # Wine's ReplaceFileW is two renames with no Tollane.exe in between (the old program waits under
  # a temporary name), where Windows replaces the file in one step, so a strike before the
  # replacement could leave under Wine what Windows never does.
  replaced=()
  [ "$state" != Replacing ] || replaced=(--replaced "$install")
  python3 "$here/strike_helper.py" "$self" "$state" 120 "${replaced[@]}" \
    >"$work/strike-$state.txt" 2>&1 &
  striker=$!
  run_window "$install"
  [ "$code" = 0 ] || { fail "$state: the old updater's exit code $code"; show "$install"; }
  set +e
  wait "$striker"
  struck=$?
  set -e
  if [ "$struck" != 0 ]; then
    fail "$state: $(cat "$work/strike-$state.txt")"; show "$install"
    continue
  fi
  txid=$(transactions "$install")
  # What the helper had started goes with it; the old updater ended at the takeover.
  for _ in $(seq 50); do chain_running "$install" || break; sleep 0.1; done
  for pid in $(ps -eo pid=,args= | grep -a "Games\\\\strike-$state\\\\Tollane\\.exe" |
                 grep -v grep | awk '{print $1}' || true); do
    kill -9 "$pid" 2>/dev/null || true
  done
  wait_chain "$install" || true
  [ "$(cat "$self/$txid/state" 2>/dev/null)" = "$state" ] ||
    fail "$state: the state after the kill is '$(cat "$self/$txid/state" 2>/dev/null)'"
  [ -e "$self/pending" ] || fail "$state: pending gone before the next start"

  run_window "$install"
  [ "$code" = 0 ] || { fail "$state: the next start's exit code $code"; show "$install"; }
  game_started "$install" || { fail "$state: the next start did not start the game"; show "$install"; }
  wait_chain "$install" || true
  if cmp -s "$next" "$install/Tollane.exe"; then
    ends="the committed 1.1.6"
    [ "$(record_manifest "$self/committed.record")" = "$release116" ] ||
      fail "$state: 1.1.6 installed but committed.record is not its release"
  elif cmp -s "$window" "$install/Tollane.exe"; then
    ends="the verified 1.1.5"
    [ "$(record_manifest "$self/committed.record")" = "$release115" ] ||
      fail "$state: 1.1.5 installed but committed.record is not its release"
  else
    ends="neither release"
    fail "$state: Tollane.exe is neither 1.1.5 nor 1.1.6"
  fi
  [ ! -e "$self/pending" ] || { fail "$state: pending left after the next start"; show "$install"; }
  [ "$(transactions "$install")" = "$txid" ] || fail "$state: a new transaction was started"
  echo "$(cat "$work/strike-$state.txt"); the next start ends with $ends ($(elapsed))"
done

# A program that crashed is a failure of its own, whatever the checks above found.
for out in "$installs"/*.out; do
  if grep -aq "Unhandled page fault\|Unhandled exception" "$out"; then
    fail "a program crashed under $(basename "$out" .out): $(grep -a Unhandled "$out" | head -n 1)"
  fi
done
if [ "$failures" != 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "All self-update checks passed ($(elapsed))."
