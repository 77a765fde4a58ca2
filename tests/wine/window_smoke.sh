#!/usr/bin/env bash
# Smoke test of the real Tollane.exe under Wine on a private Xvfb display, with a Wine virtual
# desktop (1024 x 768) so that windows get Wine's own frame:
#   window_smoke.sh --window Tollane.exe --probe window_probe.exe --view-tests TESTS.exe
#                   --port CDN_PORT --work DIR --screenshots DIR
# The Win32 view's own tests (TESTS.exe, GoogleTest) run first on the same display.
# In a fresh install directory, with nothing listening on the build's CDN port, Tollane.exe comes
# up titled "Zarn 自动更新" with a client area of 534 x 392 and the controls at their places, its
# run fails and the window grows to 534 x 674 with the failure display; "复制诊断" puts the report
# on the Windows clipboard; a second Tollane.exe (another install directory) is answered by the
# information box and exits with 0; closing the window ends the first with 0. Screenshots of each
# state go to the screenshot directory.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
window="" probe="" view_tests="" port="" work="" shots=""
while [ $# -gt 0 ]; do
  case "$1" in
    --window) window=$2; shift 2 ;;
    --probe) probe=$2; shift 2 ;;
    --view-tests) view_tests=$2; shift 2 ;;
    --port) port=$2; shift 2 ;;
    --work) work=$2; shift 2 ;;
    --screenshots) shots=$2; shift 2 ;;
    *) echo "window_smoke.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done
[ -n "$window" ] && [ -n "$probe" ] && [ -n "$view_tests" ] && [ -n "$port" ] && [ -n "$work" ] &&
  [ -n "$shots" ] || {
  echo "usage: $0 --window EXE --probe EXE --view-tests EXE --port PORT --work DIR" \
       "--screenshots DIR" >&2
  exit 2
}

fail() {
  echo "FAIL: $*" >&2
  # What the screen showed when it failed.
  [ -n "${DISPLAY:-}" ] && import -silent -window root "$shots/failure.png" 2>/dev/null &&
    echo "screenshot: $shots/failure.png" >&2
  exit 1
}

# The run must fail at the network: nothing may listen on the CDN port.
if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
  fail "something listens on 127.0.0.1:$port; the test needs the CDN down"
fi

rm -rf "$work"
mkdir -p "$work" "$shots"
rm -f "$shots"/{window-start,window-failed,second-instance-box,failure}.png

# A display of our own.
exec 5> >(cat >"$work/xvfb.log")
display_file="$work/display"
Xvfb -displayfd 6 -screen 0 1024x768x24 -nolisten tcp 6>"$display_file" 2>&5 &
xvfb=$!
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  WINEPREFIX="$prefix" wineserver -k 2>/dev/null || true
  kill "$xvfb" 2>/dev/null || true
}
prefix="$work/wine-prefix"
trap cleanup EXIT
for _ in $(seq 100); do [ -s "$display_file" ] && break; sleep 0.1; done
[ -s "$display_file" ] || fail "Xvfb did not start"
export DISPLAY=":$(cat "$display_file")"

# A prefix of this test's own: "宋体" and "SimSun" map to an installed CJK font, and every program
# runs in one virtual desktop, which draws frames without a window manager.
export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" WINEARCH=win64
export LC_ALL=C.UTF-8
bash "$here/../../scripts/wine-prefix.sh" "$prefix"
# Wine's Marlett (fonts-wine) draws the caption buttons; without it they show letters. Only
# Marlett: Wine's Tahoma has no CJK glyphs and would turn the Chinese title into boxes.
if [ -f /usr/share/wine/fonts/marlett.ttf ]; then
  cp /usr/share/wine/fonts/marlett.ttf "$prefix/drive_c/windows/Fonts/"
fi
cat >"$work/settings.reg" <<'EOF'
Windows Registry Editor Version 5.00

[HKEY_CURRENT_USER\Software\Wine\Fonts\Replacements]
"宋体"="WenQuanYi Zen Hei"
"SimSun"="WenQuanYi Zen Hei"

[HKEY_CURRENT_USER\Software\Wine\Explorer]
"Desktop"="Default"

[HKEY_CURRENT_USER\Software\Wine\Explorer\Desktops]
"Default"="1024x768"
EOF
# regedit reads a UTF-16 file with its byte-order mark whatever the locale.
{ printf '\xff\xfe'; iconv -f UTF-8 -t UTF-16LE "$work/settings.reg"; } >"$work/settings16.reg"
wine regedit /S "$(winepath -w "$work/settings16.reg")" >/dev/null 2>&1
wineserver -w
grep -q '\\x5b8b\\x4f53"="WenQuanYi Zen Hei"' "$prefix/user.reg" ||
  fail "the font replacement for 宋体 is not in the prefix"
wineserver -p60 </dev/null >/dev/null 2>&1 || true

# Install directories on the prefix's drive C: the updater refuses Wine's Z: (the Unix root),
# which is no protected local disk.
first_dir="$prefix/drive_c/Zarn/first"
second_dir="$prefix/drive_c/Zarn/second"
mkdir -p "$first_dir" "$second_dir"
cp "$window" "$first_dir/Tollane.exe"
cp "$window" "$second_dir/Tollane.exe"

shot() {  # name
  sleep 1  # the last change must have been painted; the picture is looked at, not compared
  import -silent -window root "$shots/$1.png" || fail "could not take the screenshot $1"
  echo "screenshot: $shots/$1.png"
}

probe() { wine "$probe" "$@" 2>/dev/null | tr -d '\r'; }

# 0. The Win32 view's own tests.
set +e
wine "$view_tests" </dev/null 2>&1 | tr -d '\r'
status=${PIPESTATUS[0]}
set -e
[ "$status" -eq 0 ] || fail "the Win32 view's tests failed ($status)"

# 1. The window comes up.
wine "$first_dir/Tollane.exe" >"$work/first.out" 2>&1 &
first=$!
pids+=("$first")
out=$(probe wait-window 60000) || fail "Tollane.exe showed no window"
echo "$out"
grep -qx 'title=Zarn 自动更新' <<<"$out" || fail "wrong title: $out"
grep -qx 'client=534x392' <<<"$out" || fail "wrong client size: $out"
controls=$(probe controls)
echo "$controls"
# id class x y w h visible enabled tabstop text (a few of the table's rows, as created)
for row in '1005 Static 0 0 532 94 1 1 0' \
           '1009 ComboBox 96 264 420 ' \
           '1010 Button 16 297 250 22 1 . 1 记住本程序的连接方式' \
           '1006 Button 16 352 160 30 0 . 1 检测并重试' \
           '1007 Button 184 352 96 30 0 . 1 重试更新' \
           '1008 Button 288 352 110 30 0 . 1 复制诊断'; do
  grep -q "^${row}" <<<"$controls" || fail "no control row matching: $row"
done
grep -q '^0 msctls_progress32 16 138 500 24 1 1 0' <<<"$controls" || fail "no progress bar at 16,138"
shot window-start

# 2. The run fails with the CDN down: the failure display, grown to 534 x 674.
out=$(probe wait-client 534 674 240000) || fail "the window did not grow: $out"
echo "$out"
controls=$(probe controls)
echo "$controls"
grep -q '^1001 Button 406 352 110 30 1 1 1 关闭$' <<<"$controls" || fail "no close button"
grep -q '^1008 Button 288 352 110 30 1 1 1 复制诊断$' <<<"$controls" || fail "no copy button shown"
grep -q '^0 Edit 16 396 500 262 1 1 0 更新器版本：1.1.5' <<<"$controls" ||
  fail "the diagnostics box is not at 16,396,500,262 with the report"
shot window-failed

# 3. "复制诊断" puts the report on the Windows clipboard, as Unicode text.
probe click 复制诊断 || fail "could not click 复制诊断"
clipboard=$(probe clipboard) || fail "no Unicode text on the clipboard"
head -c 200 <<<"$clipboard"; echo
[[ "$clipboard" == 更新器版本：1.1.5* ]] || fail "the clipboard does not hold the report"
grep -q 'DL-' <<<"$clipboard" || fail "the clipboard's report has no diagnostic code"

# 4. A second instance, from another install directory, is answered by the information box.
wine "$second_dir/Tollane.exe" >"$work/second.out" 2>&1 &
second=$!
pids+=("$second")
sleep 2
shot second-instance-box
out=$(probe wait-box 60000) || fail "the second instance showed no box"
echo "$out"
[ "$out" = 'box=Zarn 自动更新器已经在运行。' ] || fail "wrong box: $out"
status=0
wait "$second" || status=$?
[ "$status" -eq 0 ] || fail "the second instance exited with $status"
echo "second instance: exit 0"

# 5. Closing the window ends the program with 0.
probe close || fail "no window to close"
status=0
wait "$first" || status=$?
[ "$status" -eq 0 ] || fail "Tollane.exe exited with $status after close"
echo "close: exit 0"
echo "PASS"
