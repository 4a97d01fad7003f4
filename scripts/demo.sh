#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The demo: makes an update key with minisign (once, kept in build/demo-key), builds the launcher
# with it, publishes the sample server tree of demo/server with publish-update and signs it,
# serves it with nginx on 127.0.0.1:8080, lays out a fresh game directory with `cmake --install`
# and runs the launcher there twice: a signed first install, then a signed update of one changed
# and one added game file.
#
# With a display the windows open for you. Without one they run under Xvfb: the demo presses the
# buttons where a user would, checks what arrived, and saves screenshots under build/demo-run/.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
port=8080
build_dir=$repo/build/demo
key_dir=$repo/build/demo-key
public_key=$key_dir/maj.pub
secret_key=$key_dir/maj.key
run_dir=$repo/build/demo-run
server_dir=$run_dir/server
game_dir=$run_dir/game
nginx_dir=$run_dir/nginx
access_log=$run_dir/access.log
manifest=$server_dir/Fichiers_jeu/maj.txt
checksums=$server_dir/Fichiers_jeu/maj.sha256
game_files=$server_dir/Fichiers_jeu/Vellamoria

# Window-relative places of the launcher's widgets (its layout is fixed, 500 × 600).
update_button=(249 375)
options_button=(249 463)
quit_button=(249 499)
news_frame=(66 162 368 156) # x y width height of the news page

launcher_pid=""
xvfb_pid=""
failures=0

say() { echo "demo: $*"; }
fail() {
  echo "demo: FAILED: $*" >&2
  failures=$((failures + 1))
}

cleanup() {
  if [[ -n $launcher_pid ]] && kill -0 "$launcher_pid" 2>/dev/null; then
    kill "$launcher_pid" 2>/dev/null || true
    wait "$launcher_pid" 2>/dev/null || true
  fi
  "$repo/scripts/nginx-serve.sh" stop "$nginx_dir" || true
  if [[ -n $xvfb_pid ]]; then
    kill "$xvfb_pid" 2>/dev/null || true
    wait "$xvfb_pid" 2>/dev/null || true
  fi
}
trap cleanup EXIT

# wait_until <seconds> <what> <command...>: polls the command until it succeeds.
wait_until() {
  local seconds=$1 what=$2
  shift 2
  local deadline=$((SECONDS + seconds))
  until "$@"; do
    if ((SECONDS >= deadline)); then
      fail "timed out after ${seconds}s waiting for $what"
      return 1
    fi
    sleep 0.2
  done
}

# --- build, publish, serve, install --------------------------------------------------------

"$repo/scripts/install-deps.sh"

# The operator's key pair, made once and kept: launchers built with the public key accept only
# what the secret key signed. -W: no password, so that the demo runs unattended.
if [[ ! -f $public_key || ! -f $secret_key ]]; then
  say "making the update key in $key_dir"
  mkdir -p "$key_dir"
  rm -f "$public_key" "$secret_key"
  minisign -G -W -p "$public_key" -s "$secret_key" </dev/null
fi

say "building in $build_dir"
cmake -S "$repo" -B "$build_dir" -DCMAKE_BUILD_TYPE=Release -DLAUNCHER_BUILD_TESTS=OFF \
  -DADRESSE_SERVEUR="http://127.0.0.1:$port" -DCLE_PUBLIQUE_MAJ="$public_key"
cmake --build "$build_dir" -j"$(nproc)"

# publish-update writes maj.txt and maj.sha256; the signature follows at once.
publish_and_sign() {
  "$build_dir/tools/publish/publish-update" "$server_dir"
  minisign -S -s "$secret_key" -m "$checksums" </dev/null
}

"$repo/scripts/nginx-serve.sh" stop "$nginx_dir" # a server left by an interrupted demo
rm -rf "$run_dir"
mkdir -p "$run_dir"
cp -a "$repo/demo/server" "$server_dir"

say "publishing and signing the sample tree"
publish_and_sign
"$repo/scripts/nginx-serve.sh" start "$server_dir" "$port" "$nginx_dir" "$access_log"

say "laying out a fresh game directory in $game_dir"
cmake --install "$build_dir" --prefix "$game_dir" >"$run_dir/install.log"
cmp -s "$public_key" "$game_dir/maj.pub" || fail "cmake --install laid out no maj.pub with the update key"

# Qt WebEngine refuses its sandbox as root; a normal user keeps it.
if [[ $(id -u) -eq 0 ]]; then
  export QTWEBENGINE_DISABLE_SANDBOX=1
fi

# --- helpers shared by both runs -------------------------------------------------------------

# "name version" of every record of a manifest (name path version) or install record (name
# version). Names are Latin-1 bytes, so they are sorted and compared byte by byte.
manifest_entries() { LC_ALL=C awk '$1 == "*" { print $2, $4 }' "$1" | LC_ALL=C sort; }
record_entries() { [[ -f $1 ]] && LC_ALL=C awk '$1 == "*" { print $2, $3 }' "$1" | LC_ALL=C sort; }

# True once maj.conf records every file of the manifest at the manifest's version.
install_complete() {
  [[ -f $game_dir/maj.conf ]] || return 1
  [[ -z $(LC_ALL=C comm -23 <(manifest_entries "$manifest") <(record_entries "$game_dir/maj.conf")) ]]
}

# Every game file of the server has arrived byte for byte. The manifest's names are Latin-1; the
# files on disk have UTF-8 names, as the launcher writes them.
check_game_files() {
  local name file count=0 matching=0
  while read -r name _; do
    count=$((count + 1))
    file=$(printf '%s' "$name" | iconv -f ISO-8859-1 -t UTF-8)
    if cmp -s "$game_files/$file" "$game_dir/$file"; then
      matching=$((matching + 1))
    else
      fail "$file differs from the server's copy"
    fi
  done < <(manifest_entries "$manifest")
  say "$matching of the $count game files in $game_dir match the server's"
  if cmp -s "$checksums" "$game_dir/maj.sha256"; then
    say "the launcher accepted the signed checksum file and keeps it as $game_dir/maj.sha256"
  else
    fail "$game_dir/maj.sha256 is not the signed checksum file of the server"
  fi
}

game_file_requests() { tail -n +"$(($1 + 1))" "$access_log" | grep -o 'GET /Fichiers_jeu/Vellamoria/[^ ]*' || true; }
log_lines() { if [[ -f $access_log ]]; then wc -l <"$access_log"; else echo 0; fi; }

change_server_tree() {
  say "publishing an update: Data/Maps/carte.map changes, Data/Maps/marais.map is new"
  sed -i 's/^~~~~PP~~~~~~~~~~~~~~~~~~$/~~~~PP~~~~~~=~~~~~~~~~~~/' "$game_files/Data/Maps/carte.map"
  echo "# Un pont relie désormais Port-Aubier aux Marais de Brumeval." >>"$game_files/Data/Maps/carte.map"
  cat >"$game_files/Data/Maps/marais.map" <<'MAP'
# Les Marais de Brumeval. ~ eau, , vase, T saules, = ponton, R ruines
nom Marais-de-Brumeval
taille 16 6
~~~,,,TT,,,~~~~~
~~,,T,,,~~,,,R,~
~,,,,==~~~,,,,,~
~~,TT,,~~==,,T,~
~~~,,,,,~~,,,,~~
~~~~~~~~~~~~~~~~
MAP
  publish_and_sign
}

check_update_requests() {
  local from=$1 fetched
  fetched=$(game_file_requests "$from" | sort | tr '\n' ' ')
  say "the update run fetched: ${fetched:-nothing}"
  if [[ $fetched != "GET /Fichiers_jeu/Vellamoria/Data/Maps/carte.map GET /Fichiers_jeu/Vellamoria/Data/Maps/marais.map " ]]; then
    fail "the update should fetch exactly Data/Maps/carte.map and Data/Maps/marais.map"
  fi
}

# --- with a display: the user drives ----------------------------------------------------------

if [[ -n ${DISPLAY:-} ]] && xdpyinfo >/dev/null 2>&1; then
  say "first run: press « Télécharger et installer », then « Quitter » once the files are in"
  (cd "$game_dir" && ./launcher) || say "the launcher ended with status $?"
  if install_complete; then
    check_game_files
  else
    say "the first install did not finish"
  fi

  change_server_tree
  mark=$(log_lines)
  say "second run: the launcher offers « Mise à jour disponible. »; press it, then « Quitter »"
  (cd "$game_dir" && ./launcher) || say "the launcher ended with status $?"
  if install_complete; then
    check_game_files
    check_update_requests "$mark"
  else
    say "the update was not installed"
  fi
  exit $((failures > 0))
fi

# --- without a display: Xvfb, clicks and screenshots -------------------------------------------

display_number=99
while [[ -e /tmp/.X11-unix/X$display_number || -e /tmp/.X$display_number-lock ]]; do
  display_number=$((display_number + 1))
done
Xvfb ":$display_number" -screen 0 1280x1024x24 -nolisten tcp >"$run_dir/xvfb.log" 2>&1 &
xvfb_pid=$!
export DISPLAY=:$display_number
display_ready() { xdpyinfo >/dev/null 2>&1; }
wait_until 20 "the virtual display $DISPLAY" display_ready || exit 1
export QTWEBENGINE_CHROMIUM_FLAGS=${QTWEBENGINE_CHROMIUM_FLAGS:---disable-gpu}
say "no display: running under Xvfb on $DISPLAY"

window=""
window_x=0
window_y=0

start_launcher() {
  (cd "$game_dir" && exec ./launcher) >"$run_dir/launcher-$1.log" 2>&1 &
  launcher_pid=$!
  window=""
}

# The launcher's mapped 500 × 600 window, once it is there.
find_window() {
  local id geometry
  for id in $(xdotool search --onlyvisible --pid "$launcher_pid" 2>/dev/null); do
    geometry=$(xdotool getwindowgeometry --shell "$id")
    if grep -q '^WIDTH=500$' <<<"$geometry" && grep -q '^HEIGHT=600$' <<<"$geometry"; then
      window=$id
      window_x=$(sed -n 's/^X=//p' <<<"$geometry")
      window_y=$(sed -n 's/^Y=//p' <<<"$geometry")
      return 0
    fi
  done
  return 1
}

click() { xdotool mousemove "$((window_x + $1))" "$((window_y + $2))" click 1; }

news_fingerprint() {
  import -silent -window root \
    -crop "${news_frame[2]}x${news_frame[3]}+$((window_x + news_frame[0]))+$((window_y + news_frame[1]))" \
    +repage png:- 2>/dev/null
}

# The news page has been served and drawn: its frame shows many colours and has stopped changing.
last_news=""
news_rendered() {
  grep -q '"GET /pages/news.php HTTP/1.1" 200' "$access_log" 2>/dev/null || return 1
  local picture colours digest
  picture=$(mktemp)
  news_fingerprint >"$picture"
  colours=$(identify -format '%k' "$picture" 2>/dev/null || echo 0)
  digest=$(md5sum <"$picture")
  rm -f "$picture"
  if ((colours > 16)) && [[ $digest == "$last_news" ]]; then
    return 0
  fi
  last_news=$digest
  sleep 0.3
  return 1
}

manifest_received() { cmp -s "$manifest" "$game_dir/maj.txt"; }

# Waits for the window, the manifest check and the news page; then lets the last paint land.
settle() {
  wait_until 60 "the launcher window" find_window || return 1
  say "window $window at $window_x,$window_y"
  wait_until 60 "the manifest check" manifest_received || return 1
  last_news=""
  wait_until 60 "the news page to render" news_rendered || true
  sleep 1
}

# screenshot <file> [<x> <y> <width> <height>]: the screen, or that part of it, as a user sees it.
screenshot() {
  local crop=()
  if (($# == 5)); then
    crop=(-crop "${4}x${5}+${2}+${3}" +repage)
  fi
  import -silent -window root "${crop[@]}" "$run_dir/$1"
  say "screenshot: $run_dir/$1"
}

screenshot_launcher() { screenshot "$1" "$window_x" "$window_y" 500 600; }

# Presses the update button until the first game file is requested: the button turns enabled
# only once the manifest check has ended, and a press on a disabled button does nothing.
press_update() {
  local from=$1
  for _ in $(seq 1 20); do
    click "${update_button[@]}"
    for _ in $(seq 1 10); do
      [[ -n $(game_file_requests "$from") ]] && return 0
      sleep 0.2
    done
  done
  fail "pressing « Mettre le jeu à jour » started no download"
  return 1
}

quit_launcher() {
  click "${quit_button[@]}"
  local deadline=$((SECONDS + 15))
  while kill -0 "$launcher_pid" 2>/dev/null && ((SECONDS < deadline)); do
    sleep 0.2
  done
  if kill -0 "$launcher_pid" 2>/dev/null; then
    fail "the launcher did not end after « Quitter »"
    kill "$launcher_pid" 2>/dev/null || true
  fi
  local status=0
  wait "$launcher_pid" || status=$?
  launcher_pid=""
  ((status == 0)) || fail "the launcher ended with status $status"
}

# The options dialog: a 600 × 500 window of the launcher's process.
dialog_x=0
dialog_y=0
options_window() {
  local id geometry
  for id in $(xdotool search --onlyvisible --pid "$launcher_pid" 2>/dev/null); do
    geometry=$(xdotool getwindowgeometry --shell "$id")
    if grep -q '^WIDTH=600$' <<<"$geometry"; then
      dialog_x=$(sed -n 's/^X=//p' <<<"$geometry")
      dialog_y=$(sed -n 's/^Y=//p' <<<"$geometry")
      return 0
    fi
  done
  return 1
}

options_closed() { ! options_window; }

say "first run: a signed first install"
mark=$(log_lines)
start_launcher first
settle
screenshot_launcher launcher-first-start.png
press_update "$mark" && wait_until 120 "the first install to finish" install_complete
sleep 1
screenshot_launcher launcher.png
check_game_files
fetched=$(game_file_requests "$mark" | wc -l)
published=$(manifest_entries "$manifest" | wc -l)
say "the first install fetched $fetched game files"
((fetched == published)) || fail "the first install should fetch each of the $published game files once"
quit_launcher

change_server_tree
mark=$(log_lines)
say "second run: a signed update"
start_launcher update
settle
screenshot_launcher launcher-update.png
press_update "$mark" && wait_until 120 "the update to finish" install_complete
sleep 1
screenshot_launcher launcher-updated.png
check_game_files
check_update_requests "$mark"

click "${options_button[@]}"
if wait_until 20 "the options dialog" options_window; then
  sleep 1
  screenshot launcher-options.png "$dialog_x" "$dialog_y" 600 500
  xdotool key Escape
  wait_until 10 "the options dialog to close" options_closed || true
fi
quit_launcher

if ((failures > 0)); then
  say "$failures check(s) failed; the launcher's output is in $run_dir/launcher-*.log"
  exit 1
fi
say "done: a signed first install and a signed update, screenshots in $run_dir"
