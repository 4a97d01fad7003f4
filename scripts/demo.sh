#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The demo: makes an update key with minisign (once, kept in build/demo-key), builds the launcher
# with it, publishes the sample server tree of demo/server with publish-update and signs it,
# serves it with nginx on 127.0.0.1:8080, lays out a fresh game directory with `cmake --install`
# and runs the launcher there twice: a signed first install, then a signed update of one changed
# and one added game file, and of a large pack changed in part, of which only the chunks that the
# installed copy lacks are fetched.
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
pack=Data/Musique/ambiances.pak
pack_size=$((8 << 20))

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
# A large pack, too large to keep in the repository: random bytes, as compressed game data looks.
mkdir -p "$game_files/$(dirname "$pack")"
head -c "$pack_size" /dev/urandom >"$game_files/$pack"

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
  say "publishing an update: Data/Maps/carte.map changes, Data/Maps/marais.map is new, 1 MiB of $pack changes"
  head -c $((1 << 20)) /dev/urandom | dd of="$game_files/$pack" bs=1M seek=4 conv=notrunc status=none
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
    fail "the update should fetch exactly Data/Maps/carte.map and Data/Maps/marais.map, and $pack from chunks"
  fi
  local chunks chunk_bytes
  read -r chunks chunk_bytes < <(tail -n +"$((from + 1))" "$access_log" \
    | awk '$3 ~ /^\/Fichiers_jeu\/(blocs|index)\// { n++; bytes += $NF } END { print n + 0, bytes + 0 }')
  say "$pack: $chunk_bytes bytes fetched in $chunks requests (its index and chunks) for a file of $pack_size bytes"
  ((chunks > 0 && chunk_bytes < pack_size / 4)) || fail "$pack should have come from a few chunks"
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

start_launcher() {
  (cd "$game_dir" && exec ./launcher) >"$run_dir/launcher-$1.log" 2>&1 &
  launcher_pid=$!
}

# drive <command> ...: the launcher's window found, clicked and pictured by the end-to-end tests'
# own code (tests/e2e/drive_window.py --help), its widgets named as the window names them.
drive() {
  python3 "$repo/tests/e2e/drive_window.py" --pictures-tool "$build_dir/tools/pictures/draw-pictures" \
    --pid "$launcher_pid" "$@"
}

manifest_received() { cmp -s "$manifest" "$game_dir/maj.txt"; }
news_served() { grep -q '"GET /pages/news.php HTTP/1.1" 200' "$access_log" 2>/dev/null; }

# Waits for the window, the manifest check and the news page; then lets the last paint land.
settle() {
  drive window || { fail "the launcher window did not show"; return 1; }
  wait_until 60 "the manifest check" manifest_received || return 1
  wait_until 60 "the news page request" news_served && { drive news-drawn || say "the news page was not drawn"; }
  sleep 1
}

# screenshot <file> [<drive_window.py screenshot option>]: the launcher window, as a user sees it.
screenshot() {
  if drive screenshot "$run_dir/$1" "${@:2}"; then
    say "screenshot: $run_dir/$1"
  else
    fail "no screenshot $1"
  fi
}

# Presses the update button until the first game file is requested: the button turns enabled
# only once the manifest check has ended, and a press on a disabled button does nothing.
press_update() {
  local from=$1
  for _ in $(seq 1 20); do
    drive click boutonMiseAJour || break
    for _ in $(seq 1 10); do
      [[ -n $(game_file_requests "$from") ]] && return 0
      sleep 0.2
    done
  done
  fail "pressing « Mettre le jeu à jour » started no download"
  return 1
}

quit_launcher() {
  drive click boutonQuitter || fail "« Quitter » could not be pressed"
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

say "first run: a signed first install"
mark=$(log_lines)
start_launcher first
settle
screenshot launcher-first-start.png
press_update "$mark" && wait_until 120 "the first install to finish" install_complete
sleep 1
screenshot launcher.png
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
screenshot launcher-update.png
press_update "$mark" && wait_until 120 "the update to finish" install_complete
sleep 1
screenshot launcher-updated.png
check_game_files
check_update_requests "$mark"

if drive click boutonOptions && drive --timeout 20 dialog; then
  sleep 1
  screenshot launcher-options.png --dialog
  drive --timeout 10 close-dialog || fail "the options dialog did not close"
fi
quit_launcher

# --- the same window on Wayland, where Weston is installed ------------------------------------

# Weston's headless back end draws with pixman; --debug lets weston-screenshooter take the output.
# The launcher finds a Wayland session by WAYLAND_DISPLAY and runs on it.
wayland_screenshot() {
  local runtime=$run_dir/weston-runtime shots=$run_dir/weston-shots weston_pid
  rm -rf "$runtime" "$shots"
  mkdir -p -m 700 "$runtime"
  mkdir -p "$shots"
  printf '[core]\nidle-time=0\n[shell]\nbackground-color=0xff2a7f62\npanel-position=none\nlocking=false\n' \
    >"$run_dir/weston.ini"
  XDG_RUNTIME_DIR=$runtime weston --backend=headless-backend.so --use-pixman --width=620 --height=700 \
    --socket=demo --config="$run_dir/weston.ini" --debug --log="$run_dir/weston.log" &
  weston_pid=$!
  socket_ready() { [[ -S $runtime/demo ]]; }
  if wait_until 20 "Weston's socket" socket_ready; then
    mark=$(log_lines)
    (cd "$game_dir" && unset DISPLAY && WAYLAND_DISPLAY=$runtime/demo exec ./launcher) \
      >"$run_dir/launcher-wayland.log" 2>&1 &
    launcher_pid=$!
    wait_until 60 "the news page request" news_served_since "$mark"
    # The window shows and draws its news: a few seconds on a loaded machine.
    sleep 5
    if (cd "$shots" && XDG_RUNTIME_DIR=$runtime WAYLAND_DISPLAY=demo weston-screenshooter) \
      && mv "$shots"/*.png "$run_dir/launcher-wayland.png"; then
      say "screenshot: $run_dir/launcher-wayland.png"
    else
      fail "no screenshot on Wayland"
    fi
    # No pointer on a headless compositor to press « Quitter » with.
    kill "$launcher_pid" 2>/dev/null || true
    wait "$launcher_pid" 2>/dev/null || true
    launcher_pid=""
  fi
  kill "$weston_pid" 2>/dev/null || true
  wait "$weston_pid" 2>/dev/null || true
}

news_served_since() { tail -n +"$(($1 + 1))" "$access_log" | grep -q '"GET /pages/news.php HTTP/1.1" 200'; }

if command -v weston >/dev/null && command -v weston-screenshooter >/dev/null; then
  say "third run: the window on Wayland (Weston, headless)"
  wayland_screenshot
else
  say "Weston is not installed: no screenshot on Wayland"
fi

if ((failures > 0)); then
  say "$failures check(s) failed; the launcher's output is in $run_dir/launcher-*.log"
  exit 1
fi
say "done: a signed first install and a signed update, screenshots in $run_dir"
