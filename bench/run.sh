#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Runs the benchmarks side by side with their peers and prints a markdown table of medians
# (bench/README.md says what each figure drives). Figures 0 to 5, 8 and 9 run the real launcher
# (or update-game) against nginx in a network namespace of their own, the launcher under Xvfb,
# with a round trip made by netdelay: they need root. Figures 6 and 7 run launcher-bench
# offscreen.
#
#   bench/run.sh [--figures "0 1 2 3 4 5 6 7 8 9"] [--runs N] [--data DIR] [--build DIR]
#                [--run-timeout SECONDS] [--total-timeout SECONDS] [--idle-wait SECONDS]
#                [--port-base PORT] [--settings-iterations N] [--profile DIR]
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(dirname "$here")
build=$repo/build/bench
data= # default: <build>/bench-data
runs=5
figures="0 1 2 3 4 5 6 7 8 9"
run_timeout=900
total_timeout=$((6 * 3600))
idle_wait=60
port_base=18700
settings_iterations=10000
profile= # a directory: perf profiles of the launcher's runs

while (($#)); do
  case $1 in
    --data) data=$2; shift 2 ;;
    --build) build=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --figures) figures=$2; shift 2 ;;
    --run-timeout) run_timeout=$2; shift 2 ;;
    --total-timeout) total_timeout=$2; shift 2 ;;
    --idle-wait) idle_wait=$2; shift 2 ;;
    --port-base) port_base=$2; shift 2 ;;
    --settings-iterations) settings_iterations=$2; shift 2 ;;
    --profile) profile=$(realpath -m "$2"); shift 2 ;;
    -h|--help) sed -n '3,11p' "$0"; exit 0 ;;
    *) echo "run.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done

# Absolute: nginx and the driver run from other directories.
build=$(realpath -m "$build")
data=$(realpath -m "${data:-$build/bench-data}")
[[ $runs =~ ^[1-9][0-9]*$ ]] || { echo "run.sh: --runs wants a positive number" >&2; exit 2; }
for figure in $figures; do
  [[ $figure =~ ^[0-9]$ ]] || { echo "run.sh: no figure '$figure' (0 to 9)" >&2; exit 2; }
done
# About 1.3 GB: in a build tree or outside the repository, where neither git nor CMake looks.
case $(realpath -m "$data")/ in
  "$(realpath "$repo")"/build/*) ;;
  "$(realpath "$repo")"/*) echo "run.sh: the data must stay under build/ or outside the repository" >&2; exit 2 ;;
esac

want() { [[ " $figures " == *" $1 "* ]]; }
want_any() { local f; for f in "$@"; do want "$f" && return 0; done; return 1; }
log() { echo "$*" >&2; }

network_figures=()
for figure in 0 1 2 3 4 5 8 9; do want $figure && network_figures+=("$figure"); done
if ((${#network_figures[@]})) && [[ $(id -u) -ne 0 ]]; then
  echo "run.sh: figures ${network_figures[*]} need root (a network namespace, iptables and NFQUEUE);" \
    "run as root, or choose --figures \"6 7\"" >&2
  exit 1
fi

large_bytes=$((1024 * 1024 * 1024))
many_records=14000000 # of 18 bytes: a manifest under the size limit, 14 × the record limit
check_counts=(200000 400000)
load_at_start=$(cut -d' ' -f1-3 /proc/loadavg)
mkdir -p "$data/run"
rows=$data/run/rows.tsv
calibration=$data/run/calibration.md
notes=$data/run/notes.txt
: >"$rows"
rm -f "$calibration" "$notes"

# --- Build -----------------------------------------------------------------------------------
if [[ ! -f $build/CMakeCache.txt ]]; then
  cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release -DLAUNCHER_BUILD_TESTS=OFF >/dev/null
fi
cmake "$build" -DLAUNCHER_BUILD_BENCHMARKS=ON >/dev/null
targets=(publish-update launcher-pictures)
want_any 6 7 && targets+=(launcher-bench)
if ((${#network_figures[@]})); then
  grep -q '^NETFILTER_QUEUE_FOUND:INTERNAL=1' "$build/CMakeCache.txt" || {
    echo "run.sh: CMake found no libnetfilter_queue in $build (scripts/install-deps.sh installs" \
      "libnetfilter-queue-dev; then remove $build/CMakeCache.txt)" >&2
    exit 1
  }
  targets+=(launcher-bench-http launcher-bench-https netdelay)
  if want 8; then
    grep -q '^XCB_FOUND:INTERNAL=1' "$build/CMakeCache.txt" || {
      echo "run.sh: CMake found no libxcb in $build for windowping (figure 8): install libxcb1-dev, then" \
        "remove $build/CMakeCache.txt" >&2
      exit 1
    }
    targets+=(windowping)
  fi
  want 9 && targets+=(update-game)
fi
build_log=$data/run/build.log
cmake --build "$build" --target "${targets[@]}" -j2 >"$build_log" 2>&1 || {
  tail -n 30 "$build_log" >&2
  echo "run.sh: the build failed; see $build_log" >&2
  exit 1
}
publish=$build/tools/publish/publish-update
pictures=$build/Data/Menus/Launcher
cache_value() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }

# --- Data ------------------------------------------------------------------------------------
# Each tree is made once (a stamp tells that it is whole) and published at every run, as the
# publishing tool of this build does it: what it writes beside the manifest may have changed, and
# a checksum file expires.
make_tree() {
  local name=$1; shift
  local root=$data/$name
  if [[ ! -f $data/$name.done ]]; then
    log "generating $name ..."
    rm -rf "$root"
    python3 "$here/make_data.py" "$@"
    touch "$data/$name.done"
  fi
  # A manifest made without its files is served as it is.
  if [[ $1 != check && $1 != records ]]; then "$publish" "$root" >/dev/null; fi
}

# Figure 8 compares with an ordinary check of this tree.
want_any 0 1 2 3 5 8 9 && make_tree small5000 small "$data/small5000" 5000 4096
want 5 && make_tree small20000 small "$data/small20000" 20000 4096
want 4 && make_tree large large "$data/large" "$large_bytes"
want 8 && make_tree records14m records "$data/records14m" "$many_records"
if want 6; then
  for n in "${check_counts[@]}"; do make_tree "check$n" check "$data/check$n" "$data/check$n.maj.conf" "$n"; done
fi

# --- Clean-up of everything started here, also on failure or interruption --------------------
namespace=
servers=()
cleanup() {
  local run_dir pid
  for run_dir in "${servers[@]}"; do "$repo/scripts/nginx-serve.sh" stop "$run_dir" >/dev/null 2>&1 || true; done
  if [[ -n $namespace ]]; then
    # Whatever still runs in the bench's namespace was started by this script (nginx, Xvfb,
    # netdelay, the launcher and its helpers, curl): ask, then insist.
    for pid in $(ip netns pids "$namespace" 2>/dev/null); do kill -TERM "$pid" 2>/dev/null || true; done
    for _ in $(seq 1 50); do
      [[ -z $(ip netns pids "$namespace" 2>/dev/null) ]] && break
      sleep 0.1
    done
    for pid in $(ip netns pids "$namespace" 2>/dev/null); do kill -KILL "$pid" 2>/dev/null || true; done
    # Its firewall rules and loopback go with it.
    ip netns delete "$namespace" 2>/dev/null || true
  fi
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Figures that could not be measured; the others still make the table.
failed=()

# --- Figures 0 to 5, 8 and 9: the launcher and update-game over the network ----------------------
if ((${#network_figures[@]})); then
  namespace=launcher-bench-$$
  ip netns add "$namespace"
  ip -n "$namespace" link set lo up
  # In the background, so that a signal reaches the traps at once rather than after the figures.
  status=0
  (timeout --kill-after=30 "$total_timeout" \
    ip netns exec "$namespace" python3 "$here/netbench.py" \
    --repo "$repo" --data "$data" --work "$data/run/net" --pictures "$pictures" \
    --pictures-tool "$build/tools/pictures/draw-pictures" \
    --http-launcher "$build/bench/launcher-bench-http" --https-launcher "$build/bench/launcher-bench-https" \
    --netdelay "$build/bench/netdelay" --update-game "$build/src/app/update-game" \
    --windowping "$build/bench/windowping" \
    --http-port "$(cache_value BENCH_HTTP_PORT)" --https-port "$(cache_value BENCH_HTTPS_PORT)" \
    --runs "$runs" --figures "${network_figures[*]}" --run-timeout "$run_timeout" --idle-wait "$idle_wait" \
    --rows "$rows" --calibration "$calibration" --notes "$notes" ${profile:+--profile "$profile"} \
    2>&1 | tee "$data/run/netbench.log" >&2) &
  wait $! || status=$?
  if ((status != 0)); then
    failed+=("figures ${network_figures[*]} stopped with status $status: see $data/run/netbench.log")
  fi
fi

# --- Figures 6 and 7: launcher-bench offscreen ---------------------------------------------------
field() { # field KEY LINE
  local pair
  for pair in $2; do
    [[ $pair == "$1="* ]] && { echo "${pair#*=}"; return; }
  done
  log "run.sh: no $1 in: $2"
  return 1
}
median() { printf '%s\n' "$@" | sort -g | awk '{v[NR]=$1} END {print (NR%2) ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2}'; }
calc() { awk "BEGIN {printf \"%.${2:-3}f\", $1}"; }
now() { echo "$EPOCHREALTIME"; }
met() { # met VALUE OP LIMIT
  if awk "BEGIN {exit !($1 $2 $3)}"; then echo yes; else echo "**no**"; fi
}
row() { printf '%s\t%s\t%s\t%s\t%s\t%s\n' "$@" >>"$rows"; }
thousands() { # 200000 -> 200,000
  local s=$1
  while [[ $s =~ ^([0-9]+)([0-9]{3})(.*)$ ]]; do s="${BASH_REMATCH[1]},${BASH_REMATCH[2]}${BASH_REMATCH[3]}"; done
  echo "$s"
}

if want_any 6 7; then
  bench=$build/bench/launcher-bench
  export QT_QPA_PLATFORM=offscreen
  export QTWEBENGINE_CHROMIUM_FLAGS="--disable-gpu --no-first-run"
  if [[ $(id -u) -eq 0 ]]; then export QTWEBENGINE_DISABLE_SANDBOX=1; fi
  export XDG_RUNTIME_DIR=$data/run/xdg
  mkdir -p "$XDG_RUNTIME_DIR"
  chmod 700 "$XDG_RUNTIME_DIR"
  work=$data/work
  mkdir -p "$work"
  fresh_game_dir() {
    rm -rf "$1"
    mkdir -p "$1/Data/Menus"
    cp -r "$pictures" "$1/Data/Menus/"
    # The options dialog loads the settings at start; an empty file is a valid one.
    : >"$1/configuration.conf"
  }
fi

figure_check() {
  local n i line l w p ratio growth_ratio
  local -A check_median
  for n in "${check_counts[@]}"; do
    run_dir=$data/run/nginx-check$n
    port=$((port_base + ${#servers[@]}))
    "$repo/scripts/nginx-serve.sh" stop "$run_dir" >/dev/null 2>&1 || true
    "$repo/scripts/nginx-serve.sh" start "$data/check$n" "$port" "$run_dir" /dev/null >/dev/null
    servers+=("$run_dir")
    url=http://127.0.0.1:$port
    launcher_s=() wc_s=() peak=()
    for ((i = 1; i <= runs; i++)); do
      dir=$work/check
      fresh_game_dir "$dir"
      cp "$data/check$n.maj.conf" "$dir/maj.conf"
      sync
      line=$(timeout "$run_timeout" "$bench" check --server "$url" --dir "$dir" 2>>"$data/run/bench.log") ||
        { log "6 check$n: launcher-bench failed: $(tail -n 1 "$data/run/bench.log")"; return 1; }
      [[ $(field manifest_entries "$line") -eq $n && $(field to_fetch "$line") -eq $((n / 10)) ]] ||
        { log "6 check$n: unexpected launcher-bench line: $line"; return 1; }
      launcher_s+=("$(field seconds "$line")")
      peak+=("$(field maxrss_kib "$line")")
      log "6 check$n launcher run $i: $line"
      # The same two files, as the launcher read them.
      t0=$(now)
      wc -w "$dir/maj.txt" "$dir/maj.conf" >/dev/null
      t1=$(now)
      wc_s+=("$(calc "$t1 - $t0" 6)")
      log "6 check$n wc run $i: seconds=$(calc "$t1 - $t0" 6)"
    done
    rm -rf "$work/check"
    l=$(median "${launcher_s[@]}") w=$(median "${wc_s[@]}") p=$(median "${peak[@]}")
    check_median[$n]=$l
    ratio=$(calc "$l / $w" 2)
    row "6 update check, $(thousands "$n") entries" "$(calc "$l * 1000" 1) ms (peak RSS $(calc "$p / 1024" 1) MiB)" \
      "wc -w $(calc "$w * 1000" 1) ms" "$ratio" "≤ 10" "$(met "$ratio" '<=' 10)"
  done
  growth_ratio=$(calc "${check_median[${check_counts[1]}]} / ${check_median[${check_counts[0]}]}" 2)
  row "6 growth 200,000 → 400,000 entries" "$growth_ratio ×" "" "" "≤ 2.2" "$(met "$growth_ratio" '<=' 2.2)"
}

figure_settings() {
  local i line per_call=() load=() save=() peak=()
  for ((i = 1; i <= runs; i++)); do
    fresh_game_dir "$work/settings"
    line=$(timeout "$run_timeout" "$bench" settings --iterations "$settings_iterations" --dir "$work/settings" \
      2>>"$data/run/bench.log") ||
      { log "7: launcher-bench failed: $(tail -n 1 "$data/run/bench.log")"; return 1; }
    per_call+=("$(field per_call_us "$line")")
    load+=("$(field load_us "$line")")
    save+=("$(field save_us "$line")")
    peak+=("$(field maxrss_kib "$line")")
    log "7 settings run $i: $line"
  done
  rm -rf "$work/settings"
  row "7 settings load + save ($settings_iterations ×)" \
    "$(calc "$(median "${per_call[@]}")" 1) µs per call (load $(calc "$(median "${load[@]}")" 1), save $(calc "$(median "${save[@]}")" 1); peak RSS $(calc "$(median "${peak[@]}") / 1024" 1) MiB)" \
    "" "" "(regression guard)" "—"
}

if want 6 && ! figure_check; then failed+=("figure 6: $(tail -n 1 "$data/run/bench.log")"); fi
if want 7 && ! figure_settings; then failed+=("figure 7: $(tail -n 1 "$data/run/bench.log")"); fi

# --- Table -----------------------------------------------------------------------------------
# The machine may be shared: its load at both ends of the run goes with the figures.
table=$data/last-table.md
{
  echo "$(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores, medians of $runs runs, load average at start" \
    "$load_at_start, at end $(cut -d' ' -f1-3 /proc/loadavg)"
  if [[ -f $notes ]]; then cat "$notes"; fi
  echo
  echo "| Figure | Launcher | Peer | Ratio | Target | Met? |"
  echo "|---|---|---|---|---|---|"
  sort -s -t $'\t' -k1,1n "$rows" | awk -F '\t' '{printf "| %s | %s | %s | %s | %s | %s |\n", $1, $2, $3, $4, $5, $6}'
  if ((${#failed[@]})); then
    echo
    printf 'Not measured: %s\n' "${failed[@]}"
  fi
  if [[ -f $calibration ]]; then
    echo
    echo "Link calibration (figure 0):"
    echo
    cat "$calibration"
  fi
} | tee "$table"
((${#failed[@]} == 0))
