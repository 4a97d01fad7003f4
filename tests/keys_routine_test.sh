#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The README's keys routine followed step by step, as an operator would: keys made by Debian's
# minisign, documents written by `publish-update cles` and signed with the commands it prints,
# releases published and signed, served by nginx, installed by update-game. From a first set-up
# through a release key's rotation and its revocation to a root rotation.
#
#   keys_routine_test.sh <publish-update> <update-game> <nginx-serve.sh>
set -euo pipefail

publish=$1
update_game=$2
nginx_serve=$3

work=$(mktemp -d)
run_dir=$work/nginx
cleanup() {
  "$nginx_serve" stop "$run_dir" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "keys_routine_test: $*" >&2
  exit 1
}
say() { echo "== $*"; }

keys=$work/keys
srv=$work/srv
game=$work/game
mkdir -p "$keys" "$srv/Fichiers_jeu/Vellamoria" "$game"

port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
"$nginx_serve" start "$srv" "$port" "$run_dir" >/dev/null
server=http://127.0.0.1:$port
log=$run_dir/access.log

# Runs publish-update cles, then the minisign commands it printed.
keys_document() {
  local printed
  printed=$("$publish" cles "$@" "$srv") || fail "publish-update cles $* failed"
  echo "$printed"
  grep -q '^  minisign -S ' <<<"$printed" || fail "publish-update cles printed no minisign command"
  grep '^  minisign -S ' <<<"$printed" | sh || fail "the printed minisign command failed"
}

# A new release of one file, signed with the release key `$1`.
release() {
  echo "$2" >"$srv/Fichiers_jeu/Vellamoria/jeu.txt"
  "$publish" --sans-blocs "$srv" >/dev/null
  minisign -S -s "$keys/$1.key" -m "$srv/Fichiers_jeu/maj.sha256" >/dev/null
}

# update-game apply; its exit status must be `$1`.
apply() {
  local status=0
  "$update_game" --dir "$game" --server "$server" --quiet apply 2>"$work/stderr" || status=$?
  [[ $status -eq $1 ]] || fail "update-game apply exited with $status, not $1: $(cat "$work/stderr")"
}

# The keys requests that nginx logged after line `$1`, sorted: nginx logs the requests made at
# once in the order they end.
# The key id of a .pub file, in 16 digits: minisign's comment leaves out leading zeros.
key_id() {
  printf '%016s' "$(sed -n '1s/.* //p' "$1")" | tr ' ' 0
}

requested_since() {
  tail -n +"$(($1 + 1))" "$log" | grep -o '"GET /Fichiers_jeu/cles/[^ ]* HTTP/1.1" [0-9]*' | sort || true
}

say "first set-up: the root key (the launcher's maj.pub) and one release key"
# The README gives the root a password; a test cannot type it.
minisign -G -W -p "$keys/maj.pub" -s "$keys/maj.key" >/dev/null
minisign -G -W -p "$keys/release-1.pub" -s "$keys/release-1.key" >/dev/null
cp "$keys/maj.pub" "$game/maj.pub"
keys_document --racine "$keys/maj.pub" --cle "$keys/release-1.pub"
release release-1 "version 1"
mark=$(wc -l <"$log")
apply 0
cmp -s "$game/maj.cles" "$srv/Fichiers_jeu/cles/1.txt" || fail "maj.cles is not document 1"
[[ $(cat "$game/jeu.txt") == "version 1" ]] || fail "release 1 was not installed"
expected='"GET /Fichiers_jeu/cles/1.txt HTTP/1.1" 200
"GET /Fichiers_jeu/cles/1.txt.minisig HTTP/1.1" 200
"GET /Fichiers_jeu/cles/2.txt HTTP/1.1" 404'
[[ $(requested_since "$mark") == "$(sort <<<"$expected")" ]] || fail "nginx logged $(requested_since "$mark")"

say "publish-update cles refuses to skip a number and a root that is not in force"
touch "$srv/Fichiers_jeu/cles/3.txt"
if "$publish" cles --racine "$keys/maj.pub" --cle "$keys/release-1.pub" "$srv" 2>/dev/null; then
  fail "publish-update cles wrote a document beside a gap"
fi
rm "$srv/Fichiers_jeu/cles/3.txt"
if "$publish" cles --racine "$keys/release-1.pub" --cle "$keys/release-1.pub" "$srv" 2>/dev/null; then
  fail "publish-update cles took a root that is not in force"
fi
[[ ! -e $srv/Fichiers_jeu/cles/2.txt ]] || fail "a refused document was written"

say "rotating the release key, with an overlap"
minisign -G -W -p "$keys/release-2.pub" -s "$keys/release-2.key" >/dev/null
keys_document --racine "$keys/maj.pub" --cle "$keys/release-1.pub" --cle "$keys/release-2.pub"
release release-2 "version 2"
apply 0
[[ $(cat "$game/jeu.txt") == "version 2" ]] || fail "release 2 was not installed"
cmp -s "$game/maj.cles" "$srv/Fichiers_jeu/cles/2.txt" || fail "maj.cles is not document 2"

say "revoking release key 1, which was stolen"
keys_document --racine "$keys/maj.pub" --cle "$keys/release-2.pub"
release release-1 "version 3"
apply 3
grep -q "update refused: .*signature of maj.sha256 is not valid" "$work/stderr" \
  || fail "no refusal line: $(cat "$work/stderr")"
[[ $(cat "$game/jeu.txt") == "version 2" ]] || fail "the thief's release was installed"
cmp -s "$game/maj.cles" "$srv/Fichiers_jeu/cles/3.txt" || fail "the revocation was not kept"
minisign -S -s "$keys/release-2.key" -m "$srv/Fichiers_jeu/maj.sha256" >/dev/null
apply 0
[[ $(cat "$game/jeu.txt") == "version 3" ]] || fail "release 3 was not installed"
"$update_game" --dir "$game" --server "$server" check >"$work/check" 2>&1 || true
grep -q "keys document in force: version 3, root $(key_id "$keys/maj.pub")" "$work/check" \
  || fail "update-game check did not tell the keys in force: $(cat "$work/check")"

say "rotating the root key, signed by both"
minisign -G -W -p "$keys/racine-2.pub" -s "$keys/racine-2.key" >/dev/null
keys_document --racine "$keys/maj.pub" --nouvelle-racine "$keys/racine-2.pub" --cle "$keys/release-2.pub"
[[ -s $srv/Fichiers_jeu/cles/4.txt.racine.minisig ]] || fail "no signature by the new root"
# check walks the new document and tells it, but writes nothing.
"$update_game" --dir "$game" --server "$server" check >"$work/check" 2>&1 || true
grep -q "keys document in force: version 4, root $(key_id "$keys/racine-2.pub")" "$work/check" \
  || fail "update-game check did not tell the new root: $(cat "$work/check")"
cmp -s "$game/maj.cles" "$srv/Fichiers_jeu/cles/3.txt" || fail "update-game check changed maj.cles"
keys_document --racine "$keys/racine-2.pub" --cle "$keys/release-2.pub"
release release-2 "version 4"
mark=$(wc -l <"$log")
apply 0
[[ $(cat "$game/jeu.txt") == "version 4" ]] || fail "release 4 was not installed"
cmp -s "$game/maj.cles" "$srv/Fichiers_jeu/cles/5.txt" || fail "maj.cles is not document 5"
expected='"GET /Fichiers_jeu/cles/4.txt HTTP/1.1" 200
"GET /Fichiers_jeu/cles/4.txt.minisig HTTP/1.1" 200
"GET /Fichiers_jeu/cles/4.txt.racine.minisig HTTP/1.1" 200
"GET /Fichiers_jeu/cles/5.txt HTTP/1.1" 200
"GET /Fichiers_jeu/cles/5.txt.minisig HTTP/1.1" 200
"GET /Fichiers_jeu/cles/6.txt HTTP/1.1" 404'
[[ $(requested_since "$mark") == "$(sort <<<"$expected")" ]] || fail "nginx logged $(requested_since "$mark")"

say "verify works offline from maj.cles and maj.sha256"
"$nginx_serve" stop "$run_dir" >/dev/null
"$update_game" --dir "$game" verify >"$work/verify" || fail "update-game verify failed: $(cat "$work/verify")"
grep -q "keys document in force: version 5, root $(key_id "$keys/racine-2.pub")" "$work/verify" \
  || fail "update-game verify did not tell the keys in force: $(cat "$work/verify")"
say "done"
