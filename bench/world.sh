#!/usr/bin/env bash
# The world benchmark: whole sync worlds built through the built programs (bench_syncd_round,
# bench_syncd_rename, bench_syncd_realtime: the fake cloud on loopback, qorsad and qorsa-cli), one
# table of figures at each size, each row with the 1-minute load it ran at (the mean of the load
# read every 2 s while its measurement ran). With --peers, Unison (two local folders), Syncthing
# (two local devices, trees seeded alike) and rclone (bisync to its own `serve webdav`) run on
# trees of the same shape in the same run, where installed (scripts/install-deps peers), and each
# row shows their figure and the ratio ours / theirs (below 1: ours is smaller, so faster or
# leaner). Everything lives in temporary folders under /var/tmp and goes at the end.
#
# Pin it as a whole, and the children run pinned alike: taskset -c 0-12 bench/world.sh --peers
#
#   --build DIR     the build tree with the bench programs (default build/rel)
#   --files LIST    sizes, separated by "," (default 1000,100000)
#   --peers         the peers as well; --peers=LIST names some (unison,syncthing,rclone)
#   --smoke         a tiny world (20 files, 5 renames, 3 rounds, 1 sample), no peers: shows that
#                   every measurement still runs to the end; its figures mean nothing
set -euo pipefail

usage() {
  sed -n '/^#   --/p' "$0" >&2
  exit 2
}
here=$(cd "$(dirname "$0")/.." && pwd -P)
build=$here/build/rel
sizes=1000,100000
peers=
smoke=0
while [ $# -gt 0 ]; do
  case $1 in
    --build) [ $# -ge 2 ] || usage; build=$(cd "$2" && pwd -P); shift ;;
    --files) [ $# -ge 2 ] || usage; sizes=$2; shift ;;
    --peers) peers=unison,syncthing,rclone ;;
    --peers=*) peers=${1#--peers=} ;;
    --smoke) smoke=1 ;;
    *) usage ;;
  esac
  shift
done
# The rename round is one round of a fresh world, whose time swings by a good part of a second on
# a loaded machine: its figure is the median of rename_runs worlds.
renames=1000 rounds=100 samples=10 rename_bytes=65536 rename_runs=3
if [ "$smoke" = 1 ]; then
  sizes=20 renames=5 rounds=3 samples=1 rename_runs=1 peers=
fi
for p in bench_syncd_round bench_syncd_rename bench_syncd_realtime; do
  [ -x "$build/bench/$p" ] || { echo "world.sh: $build/bench/$p is not built" >&2; exit 2; }
done
command -v jq >/dev/null || { echo "world.sh: needs jq" >&2; exit 2; }
tools=(qorsa)
IFS=',' read -r -a wanted <<<"$peers"
for t in "${wanted[@]}"; do
  case $t in unison | syncthing | rclone) ;; *) usage ;; esac
  if command -v "$t" >/dev/null; then tools+=("$t"); else echo "world.sh: $t is not installed; left out" >&2; fi
done

work=$(mktemp -d /var/tmp/qorsa-world.XXXXXX)
started_pids=()
on_exit() {
  local rc=$? p
  for p in "${started_pids[@]}"; do
    kill "$p" 2>/dev/null || true
    wait "$p" 2>/dev/null || true
  done
  if [ "$rc" != 0 ]; then echo "world.sh: failed; what it wrote stays in $work" >&2; else rm -rf "$work"; fi
}
trap on_exit EXIT

# The load, read every 2 s into a file of "<epoch> <1-minute load>" lines.
(while :; do echo "$(date +%s) $(cut -d' ' -f1 /proc/loadavg)"; sleep 2; done) >"$work/load" &
started_pids+=($!)
now() { date +%s; }
# The mean load between two epochs; the present one when no reading fell between them.
load_between() {
  awk -v a="$1" -v b="$2" -v now="$(cut -d' ' -f1 /proc/loadavg)" \
    '$1 >= a && $1 <= b { s += $2; n++ } END { if (n) printf "%.1f", s / n; else printf "%.1f", now }' "$work/load"
}

# Figures by key "<size>:<figure>:<tool>", and the load each ran at by the same key.
declare -A val load
put() { val[$1:$2:$3]=$4; load[$1:$2:$3]=$5; }

# One bench program with its filter, its JSON report in $work/<name>.json; environment settings
# go before the program's name, further arguments of the program after the filter:
# bench_json NAME VAR=value... PROGRAM FILTER [ARG...]. run_load: the load it ran at.
bench_json() {
  local name=$1
  shift
  local settings=()
  while [[ $1 == *=* ]]; do settings+=("$1"); shift; done
  local program=$1 filter=$2 t0
  shift 2
  echo "== $name: $program $filter ${settings[*]} $*" >&2
  t0=$(now)
  if ! env "${settings[@]}" "$build/bench/$program" --benchmark_filter="$filter" "$@" --benchmark_format=json \
    --benchmark_out="$work/$name.json" >"$work/$name.out" 2>"$work/$name.err"; then
    echo "world.sh: $program failed:" >&2
    tail -40 "$work/$name.err" >&2
    jq -r '.benchmarks[]? | select(.error_occurred) | "\(.name): \(.error_message)"' "$work/$name.json" >&2 || true
    exit 1
  fi
  run_load=$(load_between "$t0" "$(now)")
}
# A figure of a run in the last report as ours: qput SIZE FIGURE REPORT RUN_PREFIX EXPRESSION, the
# expression over the run's fields (of the median of its repetitions when it had some); a run or
# field missing from the report ends the benchmark.
qput() {
  local v
  v=$(jq -r --arg run "$4" \
    "[.benchmarks[] | select(.name | startswith(\$run))] | (map(select(.aggregate_name == \"median\")) + .)[0] | $5 // empty" \
    "$work/$3.json")
  [ -n "$v" ] || { echo "world.sh: no $5 of $4 in the report $3" >&2; exit 1; }
  put "$1" "$2" qorsa "$v" "$run_load"
}

qorsa_figures() {
  local n=$1
  bench_json "first-$n" QORSA_BENCH_FIRST_FILES="$n" QORSA_BENCH_FIRST_BYTES=1024 QORSA_BENCH_FIRST_FOLDERS=100 \
    QORSA_BENCH_FIRST_DEFAULTS=1 bench_syncd_round '^BM_FirstSync/'
  qput "$n" first_s "first-$n" BM_FirstSync '.real_time / 1000'
  qput "$n" peak_first_mb "first-$n" BM_FirstSync '.peak_MB'
  qput "$n" cpu_per_file_ms "first-$n" BM_FirstSync '.qorsad_cpu_ms_per_file'
  qput "$n" other_cpu_per_file_ms "first-$n" BM_FirstSync '.fake_cpu_ms_per_file'

  bench_json "rounds-$n" QORSA_BENCH_FILES="$n" QORSA_BENCH_ROUNDS="$rounds" bench_syncd_round \
    '^BM_(UpToDateRound|RssOverRounds|OneChangedRound)/'
  qput "$n" uptodate_ms "rounds-$n" BM_UpToDateRound '.real_time'
  qput "$n" changed_ms "rounds-$n" BM_OneChangedRound '.real_time'
  qput "$n" start_mb "rounds-$n" BM_UpToDateRound '.start_MB'
  qput "$n" rest_b_per_file "rounds-$n" BM_UpToDateRound '.after_above_start_B_per_file'
  qput "$n" rss_rounds_mb "rounds-$n" BM_RssOverRounds '.rss_last_MB'
  qput "$n" rss_growth_kb "rounds-$n" BM_RssOverRounds '.growth_kB_per_round'

  bench_json "rename-$n" QORSA_BENCH_FILES="$n" QORSA_BENCH_RENAMES="$renames" bench_syncd_rename '^BM_RenameInOneFolder/' \
    --benchmark_repetitions="$rename_runs"
  qput "$n" rename_s "rename-$n" BM_RenameInOneFolder '.real_time / 1000'

  bench_json "realtime-$n" QORSA_BENCH_ROOT_FILES="$n" QORSA_BENCH_LATENCY_N="$samples" bench_syncd_realtime \
    '^BM_(LocalChangeToUploaded|RemoteChangeToDownloaded|DeviceToDevice|DeviceToDeviceBack)/'
  qput "$n" saved_out_s "realtime-$n" BM_LocalChangeToUploaded '.median_s'
  qput "$n" saved_in_s "realtime-$n" BM_RemoteChangeToDownloaded '.median_s'
  qput "$n" device_ab_s "realtime-$n" 'BM_DeviceToDevice/' '.median_s'
  qput "$n" device_ba_s "realtime-$n" BM_DeviceToDeviceBack '.median_s'
}

# ---- the peers ----

# n files of 1 KiB of their own in 100 folders below $1.
make_tree() {
  local dir=$1 n=$2 k per
  per=$(((n + 99) / 100))
  for k in $(seq -w 0 99); do
    mkdir -p "$dir/d$k"
    head -c $((per * 1024)) /dev/urandom | (cd "$dir/d$k" && split -b 1024 -a 6 -d - f)
  done
}
# The folder "renames" below $1: $renames files of 64 KiB.
make_renames() {
  mkdir -p "$1/renames"
  head -c $((renames * rename_bytes)) /dev/urandom | (cd "$1/renames" && split -b "$rename_bytes" -a 5 -d - f)
}
rename_all() {
  local f
  for f in "$1"/renames/f*; do mv "$f" "${f%/f*}/g${f##*/f}"; done
}
# Whole process timed: "wall_s cpu_s peak_kB" of the command.
timed() {
  /usr/bin/time -f '%e %U %S %M' -o "$work/time" "$@" >>"$work/peer.out" 2>&1 || {
    echo "world.sh: $* failed:" >&2
    tail -20 "$work/peer.out" >&2
    return 1
  }
  awk '{ printf "%s %.3f %s", $1, $2 + $3, $4 }' "$work/time"
}
ticks() { awk '{ sub(/.*\) /, ""); print $12 + $13 }' "/proc/$1/stat"; }
kb() { awk -v k="$2:" '$1 == k { print $2 }' "/proc/$1/status"; }
tick_ms=$(awk -v hz="$(getconf CLK_TCK)" 'BEGIN { print 1000 / hz }')
calc() { awk "BEGIN { printf \"%.4g\", $1 }"; }
median() { sort -g | awk '{ v[NR] = $1 } END { if (NR) print v[int(NR / 2) + 1] }'; }
# Seconds until the command holds (polled every 10 ms), at most $1 s.
until_holds() {
  local limit=$1 start
  shift
  start=$(date +%s.%N)
  until "$@"; do
    if awk -v a="$start" -v b="$(date +%s.%N)" -v l="$limit" 'BEGIN { exit !(b - a > l) }'; then return 1; fi
    sleep 0.01
  done
  since "$start"
}
same_file() { cmp -s "$1" "$2"; }
# Seconds since a time of date +%s.%N.
since() { awk -v a="$1" -v b="$(date +%s.%N)" 'BEGIN { printf "%.3f", b - a }'; }
# Every file of the folder renames below $1 has its new name, and none its old one.
renamed_in() { [ "$(find "$1/renames" -name 'g*' | wc -l)" = "$renames" ] && [ -z "$(find "$1/renames" -name 'f*' -print -quit)" ]; }
# Median seconds over $samples files written in $1 until $2 holds them.
latency() {
  local from=$1 to=$2 tag=$3
  (
    for i in $(seq 1 "$samples"); do
      echo "$tag sample $i $(date +%s.%N)" >"$work/sample"
      cp "$work/sample" "$from/$tag-$i.txt"
      until_holds 120 same_file "$work/sample" "$to/$tag-$i.txt" || { echo "world.sh: $tag-$i.txt never arrived" >&2; exit 1; }
      echo
      sleep 1
    done
  ) | median
}
free_port() {
  local p
  for _ in $(seq 1 200); do
    p=$((20000 + RANDOM % 40000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then echo "$p"; return; fi
  done
  return 1
}

# The figures of a tool that syncs in one run of a command: its first sync (the tree below DIR to
# an empty other side), an up-to-date run, a run after one changed file, and one after the
# renames; FIRST and RENAME are an argument added to those runs ("" for none). With server_pid
# set, that process's CPU time over the first sync as well.
# command_rounds TOOL N DIR FIRST RENAME COMMAND...
command_rounds() {
  local tool=$1 n=$2 dir=$3 first=$4 rename=$5 t0 r l before
  shift 5
  t0=$(now)
  [ -z "${server_pid:-}" ] || before=$(ticks "$server_pid")
  r=($(timed "$@" ${first:+"$first"}))
  l=$(load_between "$t0" "$(now)")
  [ -z "${server_pid:-}" ] || put "$n" other_cpu_per_file_ms "$tool" "$(calc "($(ticks "$server_pid") - $before) * $tick_ms / $n")" "$l"
  put "$n" first_s "$tool" "${r[0]}" "$l"
  put "$n" peak_first_mb "$tool" "$(calc "${r[2]} / 1024")" "$l"
  put "$n" cpu_per_file_ms "$tool" "$(calc "${r[1]} * 1000 / $n")" "$l"
  t0=$(now)
  r=($(timed "$@"))
  put "$n" uptodate_ms "$tool" "$(calc "${r[0]} * 1000")" "$(load_between "$t0" "$(now)")"
  echo "changed $(date +%s.%N)" >"$dir/d00/f000000"
  t0=$(now)
  r=($(timed "$@"))
  put "$n" changed_ms "$tool" "$(calc "${r[0]} * 1000")" "$(load_between "$t0" "$(now)")"
  make_renames "$dir"
  timed "$@" >/dev/null
  rename_all "$dir"
  t0=$(now)
  r=($(timed "$@" ${rename:+"$rename"}))
  put "$n" rename_s "$tool" "${r[0]}" "$(load_between "$t0" "$(now)")"
}

unison_figures() {
  local n=$1 w=$work/unison t0 pid
  mkdir -p "$w/a" "$w/b" "$w/home"
  make_tree "$w/a" "$n"
  export UNISON=$w/home
  local u=(unison "$w/a" "$w/b" -batch -silent -confirmbigdeletes=false)
  command_rounds unison "$n" "$w/a" "" "" "${u[@]}"
  # Resident with nothing to sync first, the "logged in" state of a program with no account.
  mkdir -p "$w/empty1" "$w/empty2"
  unison "$w/empty1" "$w/empty2" -batch -silent -repeat 1 >>"$work/peer.out" 2>&1 &
  pid=$!
  started_pids+=("$pid")
  sleep 3
  local idle_kb
  idle_kb=$(kb "$pid" VmRSS)
  put "$n" start_mb unison "$(calc "$idle_kb / 1024")" "$(load_between "$(now)" "$(now)")"
  kill "$pid"; wait "$pid" 2>/dev/null || true
  # No file watcher is packaged for it: its realtime mode is a round every second.
  "${u[@]}" -repeat 1 >>"$work/peer.out" 2>&1 &
  pid=$!
  started_pids+=("$pid")
  sleep 3
  t0=$(now)
  put "$n" saved_out_s unison "$(latency "$w/a" "$w/b" out)" "$(load_between "$t0" "$(now)")"
  t0=$(now)
  put "$n" saved_in_s unison "$(latency "$w/b" "$w/a" in)" "$(load_between "$t0" "$(now)")"
  put "$n" rest_b_per_file unison "$(calc "($(kb "$pid" VmRSS) - $idle_kb) * 1024 / $n")" "$(load_between "$t0" "$(now)")"
  kill "$pid"; wait "$pid" 2>/dev/null || true
  unset UNISON
  rm -rf "$w"
}

rclone_figures() {
  local n=$1 w=$work/rclone pid port
  mkdir -p "$w/a" "$w/served" "$w/state"
  make_tree "$w/a" "$n"
  port=$(free_port)
  rclone serve webdav "$w/served" --addr "127.0.0.1:$port" --config /dev/null >>"$work/peer.out" 2>&1 &
  pid=$!
  started_pids+=("$pid")
  until_holds 30 curl -s -o /dev/null "http://127.0.0.1:$port/" >/dev/null
  # As an owncloud server its remote sets modification times (X-OC-Mtime), which bisync needs.
  export RCLONE_CONFIG=/dev/null RCLONE_CONFIG_WD_TYPE=webdav RCLONE_CONFIG_WD_URL=http://127.0.0.1:$port \
    RCLONE_CONFIG_WD_VENDOR=owncloud
  # --force: the renames are more deletes than its safety check lets pass unasked.
  server_pid=$pid command_rounds rclone "$n" "$w/a" --resync --force rclone bisync "$w/a" wd: --workdir "$w/state"
  kill "$pid"; wait "$pid" 2>/dev/null || true
  unset RCLONE_CONFIG RCLONE_CONFIG_WD_TYPE RCLONE_CONFIG_WD_URL RCLONE_CONFIG_WD_VENDOR
  rm -rf "$w"
}

# Syncthing: two devices on loopback, each its home, its API on a port of its own.
st() { # st DEVICE METHOD PATH [JSON]
  local d=$1 m=$2 p=$3
  curl -sf -X "$m" -H "X-API-Key: world" "http://127.0.0.1:${st_gui[$d]}$p" ${4:+-d "$4"}
}
declare -A st_gui st_id st_pid st_proc
st_connected() { st 1 GET /rest/system/connections | jq -e ".connections[\"${st_id[2]}\"].connected" >/dev/null; }
# Both devices idle, nothing needed, the other device complete, and the folder holds what it should.
st_synced() {
  local d o s
  for d in 1 2; do
    o=$((3 - d))
    s=$(st "$d" GET "/rest/db/status?folder=world") || return 1
    jq -e '.state == "idle" and .needTotalItems == 0 and .localFiles == .globalFiles' <<<"$s" >/dev/null || return 1
    st "$d" GET "/rest/db/completion?folder=world&device=${st_id[$o]}" | jq -e '.completion == 100' >/dev/null || return 1
  done
}
syncthing_figures() {
  local n=$1 w=$work/syncthing t0 s0 d o r before other_before start_kb folder
  export STNODEFAULTFOLDER=1 STNOUPGRADE=1
  for d in 1 2; do
    mkdir -p "$w/home$d"
    syncthing generate --home="$w/home$d" --no-default-folder >>"$work/peer.out" 2>&1
    st_id[$d]=$(syncthing serve --home="$w/home$d" --device-id)
    st_gui[$d]=$(free_port)
    local listen
    listen=$(free_port)
    # Loopback only: no discovery, relays, NAT or reports.
    sed -i -E -e "s#<listenAddress>[^<]*</listenAddress>#<listenAddress>tcp://127.0.0.1:$listen</listenAddress>#" \
      -e 's#<(globalAnnounceEnabled|localAnnounceEnabled|relaysEnabled|natEnabled|startBrowser|crashReportingEnabled)>true<#<\1>false<#' \
      -e 's#<urAccepted>[^<]*<#<urAccepted>-1<#' -e 's#<autoUpgradeIntervalH>[^<]*<#<autoUpgradeIntervalH>0<#' \
      "$w/home$d/config.xml"
    echo "$listen" >"$w/listen$d"
  done
  mkdir -p "$w/a"
  make_tree "$w/a" "$n"
  cp -a "$w/a" "$w/b"
  for d in 1 2; do
    syncthing serve --home="$w/home$d" --no-browser --no-restart --gui-address="127.0.0.1:${st_gui[$d]}" \
      --gui-apikey=world --logfile=- >>"$work/syncthing$d.log" 2>&1 &
    st_pid[$d]=$!
    started_pids+=("${st_pid[$d]}")
  done
  for d in 1 2; do until_holds 60 st "$d" GET /rest/system/ping >/dev/null; done
  # Its process started under a monitor of its own: the figures are the child's.
  for d in 1 2; do
    local child
    child=$(pgrep -P "${st_pid[$d]}" -n syncthing || true)
    st_proc[$d]=${child:-${st_pid[$d]}}
  done
  sleep 2
  start_kb=$(kb "${st_proc[1]}" VmRSS)
  put "$n" start_mb syncthing "$(calc "$start_kb / 1024")" "$(load_between "$(now)" "$(now)")"
  for d in 1 2; do
    o=$((3 - d))
    st "$d" PUT "/rest/config/devices/${st_id[$o]}" \
      "{\"deviceID\":\"${st_id[$o]}\",\"name\":\"d$o\",\"addresses\":[\"tcp://127.0.0.1:$(cat "$w/listen$o")\"]}" >/dev/null
  done
  until_holds 60 st_connected >/dev/null
  echo 5 >"/proc/${st_proc[1]}/clear_refs"
  t0=$(now)
  before=$(ticks "${st_proc[1]}") other_before=$(ticks "${st_proc[2]}")
  s0=$(date +%s.%N)
  for d in 1 2; do
    folder=$([ "$d" = 1 ] && echo "$w/a" || echo "$w/b")
    st "$d" PUT /rest/config/folders/world \
      "{\"id\":\"world\",\"label\":\"world\",\"path\":\"$folder\",\"devices\":[{\"deviceID\":\"${st_id[1]}\"},{\"deviceID\":\"${st_id[2]}\"}]}" >/dev/null
  done
  until_holds 7200 st_synced >/dev/null
  put "$n" first_s syncthing "$(since "$s0")" "$(load_between "$t0" "$(now)")"
  put "$n" peak_first_mb syncthing "$(calc "$(kb "${st_proc[1]}" VmHWM) / 1024")" "$(load_between "$t0" "$(now)")"
  put "$n" cpu_per_file_ms syncthing "$(calc "($(ticks "${st_proc[1]}") - $before) * $tick_ms / $n")" "$(load_between "$t0" "$(now)")"
  put "$n" other_cpu_per_file_ms syncthing "$(calc "($(ticks "${st_proc[2]}") - $other_before) * $tick_ms / $n")" "$(load_between "$t0" "$(now)")"
  # A rescan is its up-to-date round; the call ends with the scan.
  t0=$(now)
  r=$(until_holds 600 st 1 POST "/rest/db/scan?folder=world")
  put "$n" uptodate_ms syncthing "$(calc "$r * 1000")" "$(load_between "$t0" "$(now)")"
  echo "changed $(date +%s.%N)" >"$w/a/d00/f000000"
  t0=$(now) s0=$(date +%s.%N)
  st 1 POST "/rest/db/scan?folder=world" >/dev/null
  until_holds 600 same_file "$w/a/d00/f000000" "$w/b/d00/f000000" >/dev/null
  put "$n" changed_ms syncthing "$(calc "$(since "$s0") * 1000")" "$(load_between "$t0" "$(now)")"
  put "$n" rest_b_per_file syncthing "$(calc "($(kb "${st_proc[1]}" VmRSS) - $start_kb) * 1024 / $n")" "$(load_between "$t0" "$(now)")"
  t0=$(now)
  for _ in $(seq 1 "$rounds"); do st 1 POST "/rest/db/scan?folder=world" >/dev/null; done
  put "$n" rss_rounds_mb syncthing "$(calc "$(kb "${st_proc[1]}" VmRSS) / 1024")" "$(load_between "$t0" "$(now)")"
  # Copied by it rather than seeded alike: a scan on both sides races the other's index.
  make_renames "$w/a"
  st 1 POST "/rest/db/scan?folder=world" >/dev/null
  until_holds 600 st_synced >/dev/null
  rename_all "$w/a"
  t0=$(now) s0=$(date +%s.%N)
  st 1 POST "/rest/db/scan?folder=world" >/dev/null
  until_holds 1200 renamed_in "$w/b" >/dev/null
  put "$n" rename_s syncthing "$(since "$s0")" "$(load_between "$t0" "$(now)")"
  until_holds 600 st_synced >/dev/null
  t0=$(now)
  put "$n" device_ab_s syncthing "$(latency "$w/a" "$w/b" ab)" "$(load_between "$t0" "$(now)")"
  t0=$(now)
  put "$n" device_ba_s syncthing "$(latency "$w/b" "$w/a" ba)" "$(load_between "$t0" "$(now)")"
  for d in 1 2; do kill "${st_pid[$d]}"; wait "${st_pid[$d]}" 2>/dev/null || true; done
  unset STNODEFAULTFOLDER STNOUPGRADE
  rm -rf "$w"
}

figures=(
  "first_s|first sync, N files of 1 KiB in 100 folders|s"
  "uptodate_ms|up-to-date round (trigger)|ms"
  "changed_ms|one changed file (trigger)|ms"
  "rename_s|$renames files of 64 KiB renamed in one folder (ours: median of $rename_runs worlds)|s"
  "saved_out_s|saved file to the cloud, realtime (median of $samples)|s"
  "saved_in_s|saved file from the cloud, realtime (median of $samples)|s"
  "device_ab_s|device to device, A to B (median of $samples)|s"
  "device_ba_s|device to device, B to A (median of $samples)|s"
  "start_mb|memory logged in, before sync|MB"
  "rest_b_per_file|memory at rest per file (above logged in)|B"
  "peak_first_mb|memory peak during the first sync|MB"
  "rss_rounds_mb|RSS after $rounds up-to-date rounds|MB"
  "rss_growth_kb|RSS growth per up-to-date round|kB"
  "cpu_per_file_ms|CPU per file, first sync|ms"
  "other_cpu_per_file_ms|CPU per file of the other side (fake, server, device B)|ms"
)
# Four significant digits; "-" for a figure not taken.
shown() { awk -v v="$1" 'BEGIN { if (v == "-") print v; else printf "%.4g", v }'; }
print_table() {
  local n=$1 f key label unit t q v ratio
  printf '\n== %s files (loads are 1-minute loads on %s cores; ratio = qorsa / peer)\n' "$n" "$(nproc)"
  printf '%-58s %-4s %12s %6s' figure unit qorsa load
  for t in "${tools[@]:1}"; do printf ' %12s %6s %7s' "$t" load ratio; done
  printf '\n'
  for f in "${figures[@]}"; do
    IFS='|' read -r key label unit <<<"$f"
    q=$(shown "${val[$n:$key:qorsa]:--}")
    printf '%-58s %-4s %12s %6s' "$label" "$unit" "$q" "${load[$n:$key:qorsa]:--}"
    for t in "${tools[@]:1}"; do
      v=$(shown "${val[$n:$key:$t]:--}")
      ratio=-
      if [ "$q" != - ] && [ "$v" != - ]; then
        ratio=$(awk -v a="$q" -v b="$v" 'BEGIN { if (b != 0) printf "%.3g", a / b; else print "-" }')
      fi
      printf ' %12s %6s %7s' "$v" "${load[$n:$key:$t]:--}" "$ratio"
    done
    printf '\n'
  done
}

IFS=',' read -r -a ns <<<"$sizes"
for n in "${ns[@]}"; do
  qorsa_figures "$n"
  for t in "${tools[@]:1}"; do
    echo "== $t at $n files" >&2
    "${t}_figures" "$n"
  done
  print_table "$n"
done
