#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Builds launcher-bench, generates the data, serves it with nginx on loopback and runs every
# figure side by side with its peer (curl, wc -w), then prints the table of medians.
#
#   bench/run.sh [--data DIR] [--build DIR] [--runs N] [--figures "1 2 3 4"]
#                [--port-base PORT] [--settings-iterations N]
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(dirname "$here")
data=/work/bench-data
build=/work/build-bench
runs=5
figures="1 2 3 4"
port_base=18700
settings_iterations=10000

while (($#)); do
  case $1 in
    --data) data=$2; shift 2 ;;
    --build) build=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --figures) figures=$2; shift 2 ;;
    --port-base) port_base=$2; shift 2 ;;
    --settings-iterations) settings_iterations=$2; shift 2 ;;
    -h|--help) sed -n '3,7p' "$0"; exit 0 ;;
    *) echo "run.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done

case $(realpath -m "$data")/ in
  "$(realpath "$repo")"/*) echo "run.sh: the data must stay outside the repository" >&2; exit 2 ;;
esac

large_bytes=$((1024 * 1024 * 1024))
small_counts=(5000 20000)
check_counts=(200000 400000)

want() { [[ " $figures " == *" $1 "* ]]; }
load_at_start=$(cut -d' ' -f1-3 /proc/loadavg)

# --- Build -----------------------------------------------------------------------------------
if [[ ! -f $build/CMakeCache.txt ]]; then
  cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release -DLAUNCHER_BUILD_TESTS=OFF >/dev/null
fi
cmake --build "$build" --target launcher-bench publish-update -j2 >/dev/null
bench=$build/bench/launcher-bench
publish=$build/tools/publish/publish-update
# The window's pictures, as an installed game directory has them: without them every repaint
# looks for the missing files again.
pictures=$build/Data/Menus/Launcher
cmake --build "$build" --target launcher-pictures -j2 >/dev/null 2>&1 || true
[[ -d $pictures ]] || { echo "run.sh: no launcher pictures in $pictures; the window runs without them" >&2; pictures=; }

# --- Environment of the launcher: offscreen widgets; Qt WebEngine refuses its sandbox as root.
export QT_QPA_PLATFORM=offscreen
export QTWEBENGINE_CHROMIUM_FLAGS="--disable-gpu --no-first-run"
if [[ $(id -u) -eq 0 ]]; then export QTWEBENGINE_DISABLE_SANDBOX=1; fi
export XDG_RUNTIME_DIR=$data/run/xdg
mkdir -p "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
work=$data/work
mkdir -p "$work"

# --- Data ------------------------------------------------------------------------------------
# Each tree is made once; a stamp tells that it is whole.
make_tree() {
  local name=$1; shift
  local root=$data/$name
  [[ -f $data/$name.done ]] && return
  echo "generating $name ..." >&2
  rm -rf "$root"
  python3 "$here/make_data.py" "$@"
  if [[ $1 != check ]]; then "$publish" "$root" >/dev/null; fi
  touch "$data/$name.done"
}

want 1 && make_tree large large "$data/large" "$large_bytes"
if want 2; then
  for n in "${small_counts[@]}"; do make_tree "small$n" small "$data/small$n" "$n" 4096; done
fi
if want 3; then
  for n in "${check_counts[@]}"; do make_tree "check$n" check "$data/check$n" "$data/check$n.maj.conf" "$n"; done
fi

# --- Servers ---------------------------------------------------------------------------------
serve=$repo/scripts/nginx-serve.sh
servers=()
stop_servers() {
  local run_dir
  for run_dir in "${servers[@]}"; do "$serve" stop "$run_dir" || true; done
}
trap stop_servers EXIT

declare -A port_of
next_port=$port_base
start_server() {
  local name=$1 run_dir=$data/run/nginx-$1
  "$serve" stop "$run_dir" >/dev/null 2>&1 || true
  # No access log: one line per request would be written on the cores the peers share.
  "$serve" start "$data/$name" "$next_port" "$run_dir" /dev/null >/dev/null
  servers+=("$run_dir")
  port_of[$name]=$next_port
  next_port=$((next_port + 1))
}

# --- Helpers ---------------------------------------------------------------------------------
fresh_game_dir() {
  rm -rf "$1"
  mkdir -p "$1"
  if [[ -n $pictures ]]; then
    mkdir -p "$1/Data/Menus"
    cp -r "$pictures" "$1/Data/Menus/"
  fi
  # The options dialog loads the settings at start; an empty file is a valid one.
  : >"$1/configuration.conf"
}

field() { # field KEY LINE
  local pair
  for pair in $2; do
    [[ $pair == "$1="* ]] && { echo "${pair#*=}"; return; }
  done
  echo "run.sh: no $1 in: $2" >&2
  return 1
}

median() { printf '%s\n' "$@" | sort -g | awk '{v[NR]=$1} END {print (NR%2) ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2}'; }
calc() { awk "BEGIN {printf \"%.${2:-3}f\", $1}"; }
now() { echo "$EPOCHREALTIME"; }
# Runs a peer command, leaving its user+system CPU seconds in $peer_cpu.
peer_cpu=
timed_peer() {
  local times=$work/peer.time
  /usr/bin/time -f '%U %S' -o "$times" "$@"
  peer_cpu=$(awk '{print $1 + $2}' "$times")
}
settle() { sync; }

rows=()
row() { # figure launcher peer ratio target peak verdict
  rows+=("$(printf '%s\t%s\t%s\t%s\t%s\t%s\t%s' "$@")")
}
verdict() { # verdict VALUE OP LIMIT
  if awk "BEGIN {exit !($1 $2 $3)}"; then echo pass; else echo FAIL; fi
}

log() { echo "$*" >&2; }

# --- Figure 1: one large file ----------------------------------------------------------------
if want 1; then
  start_server large
  url=http://127.0.0.1:${port_of[large]}
  launcher_s=() curl_s=() growth=() peak=() launcher_cpu=() curl_cpu=()
  for ((i = 1; i <= runs; i++)); do
    for who in launcher curl; do
      [[ $((i % 2)) -eq 0 ]] && who=$([[ $who == launcher ]] && echo curl || echo launcher)
      rm -rf "$work/large-launcher" "$work/large-curl"
      settle
      if [[ $who == launcher ]]; then
        fresh_game_dir "$work/large-launcher"
        line=$("$bench" install --server "$url" --dir "$work/large-launcher" 2>>"$data/run/bench.log")
        [[ $(field bytes "$line") -eq $large_bytes ]] || { log "large: launcher got $(field bytes "$line") bytes"; exit 1; }
        launcher_s+=("$(field seconds "$line")")
        launcher_cpu+=("$(field cpu_seconds "$line")")
        growth+=("$(field peak_growth_kib "$line")")
        peak+=("$(field peak_rss_kib "$line")")
        log "1 large launcher run $i: $line"
      else
        mkdir -p "$work/large-curl"
        # curl's own transfer time: its start-up is not counted, as the launcher's is not.
        t=$(timed_peer curl -s -o "$work/large-curl/big.bin" -w '%{time_total}' "$url/Fichiers_jeu/Vellamoria/big.bin"; echo " $peer_cpu")
        [[ $(stat -c %s "$work/large-curl/big.bin") -eq $large_bytes ]] || { log "large: curl got a short file"; exit 1; }
        curl_s+=("${t% *}")
        curl_cpu+=("${t#* }")
        log "1 large curl run $i: seconds=${t% *} cpu_seconds=${t#* }"
      fi
    done
  done
  rm -rf "$work/large-launcher" "$work/large-curl"
  l=$(median "${launcher_s[@]}") c=$(median "${curl_s[@]}")
  g=$(median "${growth[@]}") p=$(median "${peak[@]}")
  ratio=$(calc "$c / $l")
  row "1a 1 GiB throughput" "$(calc "$l" 3) s, $(calc "1024 / $l" 0) MiB/s (cpu $(calc "$(median "${launcher_cpu[@]}")" 2) s)" \
    "$(calc "$c" 3) s, $(calc "1024 / $c" 0) MiB/s (cpu $(calc "$(median "${curl_cpu[@]}")" 2) s)" \
    "$ratio" ">= 0.95" "$(calc "$p / 1024" 1) MiB" "$(verdict "$ratio" '>=' 0.95)"
  row "1b 1 GiB peak RSS growth" "$(calc "$g / 1024" 1) MiB" "-" "-" "<= 32 MiB" "$(calc "$p / 1024" 1) MiB" \
    "$(verdict "$g" '<=' $((32 * 1024)))"
fi

# --- Figure 2: many small files --------------------------------------------------------------
# Beside the launcher and curl, the transfer layer alone (HttpTransfer on the shared manager, no
# window, no record) runs as a diagnostic: the floor under the launcher's sequence.
if want 2; then
  declare -A small_median
  for n in "${small_counts[@]}"; do
    start_server "small$n"
    url=http://127.0.0.1:${port_of[small$n]}
    # One curl process, the URLs in manifest order, one kept-alive connection.
    config=$work/small$n.curl
    dirs=$work/small$n.dirs
    awk -v url="$url" -v out="$work/small-curl" \
      '$1 == "*" {printf "url = \"%s/Fichiers_jeu/Vellamoria/%s\"\noutput = \"%s/%s\"\n", url, $2, out, $2}' \
      "$data/small$n/Fichiers_jeu/maj.txt" >"$config"
    awk '$1 == "*" {sub(/[^\/]*$/, "", $2); print $2}' "$data/small$n/Fichiers_jeu/maj.txt" | sort -u >"$dirs"
    launcher_s=() launcher_cpu=() curl_s=() curl_cpu=() layer_s=() layer_cpu=() peak=()
    for ((i = 1; i <= runs; i++)); do
      order=(launcher curl layer)
      [[ $((i % 2)) -eq 0 ]] && order=(layer curl launcher)
      for who in "${order[@]}"; do
        rm -rf "$work/small-launcher" "$work/small-curl" "$work/small-layer"
        settle
        case $who in
          launcher)
            fresh_game_dir "$work/small-launcher"
            line=$("$bench" install --server "$url" --dir "$work/small-launcher" 2>>"$data/run/bench.log")
            [[ $(field files "$line") -eq $n && $(field bytes "$line") -eq $((n * 4096)) ]] ||
              { log "small$n: launcher line $line"; exit 1; }
            launcher_s+=("$(field seconds "$line")")
            launcher_cpu+=("$(field cpu_seconds "$line")")
            peak+=("$(field peak_rss_kib "$line")")
            log "2 small$n launcher run $i: $line"
            ;;
          layer)
            mkdir -p "$work/small-layer"
            line=$("$bench" transfers --server "$url" --dir "$work/small-layer" 2>>"$data/run/bench.log")
            [[ $(field files "$line") -eq $n ]] || { log "small$n: transfers line $line"; exit 1; }
            layer_s+=("$(field seconds "$line")")
            layer_cpu+=("$(field cpu_seconds "$line")")
            log "2 small$n transfer layer run $i: $line"
            ;;
          curl)
            # The launcher's check has made the directories before its clock starts; so here.
            mkdir -p "$work/small-curl"
            (cd "$work/small-curl" && xargs mkdir -p <"$dirs")
            t0=$(now)
            timed_peer curl -s -K "$config"
            t1=$(now)
            got=$(find "$work/small-curl" -type f | wc -l)
            [[ $got -eq $n ]] || { log "small$n: curl wrote $got files"; exit 1; }
            curl_s+=("$(calc "$t1 - $t0" 6)")
            curl_cpu+=("$peer_cpu")
            log "2 small$n curl run $i: seconds=$(calc "$t1 - $t0" 6) cpu_seconds=$peer_cpu"
            ;;
        esac
      done
    done
    rm -rf "$work/small-launcher" "$work/small-curl" "$work/small-layer"
    l=$(median "${launcher_s[@]}") c=$(median "${curl_s[@]}") p=$(median "${peak[@]}") y=$(median "${layer_s[@]}")
    small_median[$n]=$l
    ratio=$(calc "$l / $c")
    target="<= 1.5"
    [[ $n == "${small_counts[0]}" ]] || target="(<= 1.5)"
    row "2 $n x 4 KiB first install" "$(calc "$l") s (cpu $(calc "$(median "${launcher_cpu[@]}")" 2) s)" \
      "$(calc "$c") s (cpu $(calc "$(median "${curl_cpu[@]}")" 2) s)" "$ratio" "$target" "$(calc "$p / 1024" 1) MiB" \
      "$(verdict "$ratio" '<=' 1.5)"
    row "   transfer layer alone, $n files" "$(calc "$y") s (cpu $(calc "$(median "${layer_cpu[@]}")" 2) s)" \
      "$(calc "$c") s" "$(calc "$y / $c")" "diagnostic" "-" "-"
  done
  growth_ratio=$(calc "${small_median[${small_counts[1]}]} / ${small_median[${small_counts[0]}]}")
  row "2 growth 5,000 -> 20,000 files" "$growth_ratio x" "-" "-" "<= 4.4" "-" "$(verdict "$growth_ratio" '<=' 4.4)"
fi

# --- Figure 3: the update check --------------------------------------------------------------
if want 3; then
  declare -A check_median
  for n in "${check_counts[@]}"; do
    start_server "check$n"
    url=http://127.0.0.1:${port_of[check$n]}
    launcher_s=() wc_s=() peak=()
    for ((i = 1; i <= runs; i++)); do
      dir=$work/check
      fresh_game_dir "$dir"
      cp "$data/check$n.maj.conf" "$dir/maj.conf"
      settle
      line=$("$bench" check --server "$url" --dir "$dir" 2>>"$data/run/bench.log")
      [[ $(field manifest_entries "$line") -eq $n && $(field to_fetch "$line") -eq $((n / 10)) ]] ||
        { log "check$n: launcher line $line"; exit 1; }
      launcher_s+=("$(field seconds "$line")")
      peak+=("$(field maxrss_kib "$line")")
      log "3 check$n launcher run $i: $line"
      # The same two files, as the launcher read them.
      t0=$(now)
      wc -w "$dir/maj.txt" "$dir/maj.conf" >/dev/null
      t1=$(now)
      wc_s+=("$(calc "$t1 - $t0" 6)")
      log "3 check$n wc run $i: seconds=$(calc "$t1 - $t0" 6)"
    done
    rm -rf "$work/check"
    l=$(median "${launcher_s[@]}") w=$(median "${wc_s[@]}") p=$(median "${peak[@]}")
    check_median[$n]=$l
    ratio=$(calc "$l / $w")
    row "3 check $n entries" "$(calc "$l * 1000" 1) ms" "$(calc "$w * 1000" 1) ms" "$ratio" "<= 10" \
      "$(calc "$p / 1024" 1) MiB" "$(verdict "$ratio" '<=' 10)"
  done
  growth_ratio=$(calc "${check_median[${check_counts[1]}]} / ${check_median[${check_counts[0]}]}")
  row "3 growth 200,000 -> 400,000" "$growth_ratio x" "-" "-" "<= 2.2" "-" "$(verdict "$growth_ratio" '<=' 2.2)"
fi

# --- Figure 4: settings ----------------------------------------------------------------------
if want 4; then
  per_call=() load=() save=() peak=()
  for ((i = 1; i <= runs; i++)); do
    fresh_game_dir "$work/settings"
    line=$("$bench" settings --iterations "$settings_iterations" --dir "$work/settings" 2>>"$data/run/bench.log")
    per_call+=("$(field per_call_us "$line")")
    load+=("$(field load_us "$line")")
    save+=("$(field save_us "$line")")
    peak+=("$(field maxrss_kib "$line")")
    log "4 settings run $i: $line"
  done
  rm -rf "$work/settings"
  row "4 settings load+save ($settings_iterations x)" \
    "$(calc "$(median "${per_call[@]}")" 1) us/call (load $(calc "$(median "${load[@]}")" 1), save $(calc "$(median "${save[@]}")" 1))" \
    "-" "-" "-" "$(calc "$(median "${peak[@]}") / 1024" 1) MiB" "-"
fi

# --- Table -----------------------------------------------------------------------------------
# The machine may be shared: its load at both ends of the run goes with the figures.
{
  printf 'figure\tlauncher (median of %s)\tpeer (median)\tratio\ttarget\tpeak RSS\tresult\n' "$runs"
  printf '%s\n' "${rows[@]}"
} >"$data/last-table.tsv"
{
  echo "$(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores, load average at start $load_at_start, at end $(cut -d' ' -f1-3 /proc/loadavg)"
  column -t -s $'\t' "$data/last-table.tsv"
} | tee "$data/last-table.txt"
