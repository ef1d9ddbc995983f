#!/usr/bin/env bash
# Backup throughput through the built programs, in Release: the fake cloud, qorsad and qorsa-cli
# on loopback, as the main job runs them.
#   - a first backup of 10,000 files of 4 KiB;
#   - a first backup of a copy of the system's C header folder, and beside it, when rclone is
#     there (or can be installed: --install-rclone), `rclone copy --transfers 4` of the same tree
#     to `rclone serve webdav` over TLS on loopback;
#   - an ad-hoc archive upload of the same 10,000 files.
# Each run prints files/s and the peak resident memory of qorsad and of the fake cloud.
# Usage: bash bench/backup_e2e.sh [--runs N] [--install-rclone | --no-rclone]
set -euo pipefail
cd "$(dirname "$0")/.."
runs=3
install_rclone=0
no_rclone=0
while [ $# -gt 0 ]; do
  case $1 in
    --runs) runs=$2; shift 2 ;;
    --install-rclone) install_rclone=1; shift ;;
    --no-rclone) no_rclone=1; shift ;;
    *) echo "usage: bash bench/backup_e2e.sh [--runs N] [--install-rclone | --no-rclone]" >&2; exit 2 ;;
  esac
done
if [ "$install_rclone" = 1 ] && ! command -v rclone >/dev/null; then
  # A tool of this benchmark only, never of the build or the tests.
  sudo=; [ "$(id -u)" = 0 ] || sudo=sudo
  $sudo apt-get install -y -q rclone >/dev/null
fi

fixtures=$(mktemp -d /var/tmp/qorsa-bench.XXXXXX)
trap 'rm -rf "$fixtures"' EXIT
python3 - "$fixtures/small" <<'PY'
import os, sys
root = sys.argv[1]
for d in range(100):
    os.makedirs(f"{root}/d{d:03}")
    for f in range(100):
        with open(f"{root}/d{d:03}/f{f:03}.bin", "wb") as out:
            out.write(os.urandom(4096))
PY
mkdir -p "$fixtures/headers" && cp -r /usr/include "$fixtures/headers/"

peak() { awk '/VmHWM/ { printf "%.0f MB", $2 / 1024 }' "/proc/$1/status" 2>/dev/null || echo "?"; }
# CPU seconds (user and system) a process has used so far; load stretches them less than time.
ticks=$(getconf CLK_TCK)
cpu() { awk -v t="$ticks" '{ sub(/^.*\) /, ""); printf "%.2f", ($12 + $13) / t }' "/proc/$1/stat" 2>/dev/null || echo 0; }
# CPU seconds per 1,000 files of a process between two readings.
per1000() { awk -v a="$1" -v b="$2" -v n="$3" 'BEGIN { printf "%.2f s", (b - a) * 1000 / n }'; }

# One backup through the main job, left running so that its peaks can be read.
backup() {
  local folder=$1 out
  out=$(bash scripts/run --keep "$folder" 2>&1) || { echo "$out" | tail -20 >&2; return 1; }
  local rate pids
  rate=$(echo "$out" | sed -n 's/^== \(.*files\/s\)$/\1/p')
  pids=$(echo "$out" | sed -n 's/^Stop them with: kill \([0-9]*\) \([0-9]*\);.*/\1 \2/p')
  set -- $pids
  local files
  files=$(find "$folder" -type f | wc -l)
  # The whole job's CPU: start-up, login, this backup and the short sync step after it.
  echo "  $rate; peak qorsad $(peak "$1"), fake cloud $(peak "$2");" \
    "CPU per 1,000 files qorsad $(per1000 0 "$(cpu "$1")" "$files"), fake cloud $(per1000 0 "$(cpu "$2")" "$files")"
  kill "$1" "$2" 2>/dev/null || true
  local work
  work=$(echo "$out" | sed -n 's/^    export HOME=\(.*\)\/home .*/\1/p')
  sleep 1
  [ -z "$work" ] || rm -rf "$work"
}

# An ad-hoc archive upload of a folder, on a daemon the main job started with its sample.
archive() {
  local folder=$1 out files
  files=$(find "$folder" -type f | wc -l)
  out=$(bash scripts/run --keep 2>&1) || { echo "$out" | tail -20 >&2; return 1; }
  local port work pids start end
  port=$(echo "$out" | sed -n 's/^== starting qorsad on 127.0.0.1:\([0-9]*\)$/\1/p')
  work=$(echo "$out" | sed -n 's/^    export HOME=\(.*\)\/home .*/\1/p')
  pids=$(echo "$out" | sed -n 's/^Stop them with: kill \([0-9]*\) \([0-9]*\);.*/\1 \2/p')
  set -- $pids
  local cpu_d cpu_c
  cpu_d=$(cpu "$1") cpu_c=$(cpu "$2")
  start=$(date +%s.%N)
  HOME=$work/home QORSAD_CONFIG_FILE=$work/cloud/endpoints.ini \
    "${QORSA_BUILD:-build/release}/exe/qorsa-cli/qorsa-cli" --port "$port" archive "$folder" --remote=bench --nogui \
    >/dev/null 2>&1
  # The command returns once the transfer is queued; it is done when nothing is left.
  for _ in $(seq 1 3000); do
    HOME=$work/home QORSAD_CONFIG_FILE=$work/cloud/endpoints.ini \
      "${QORSA_BUILD:-build/release}/exe/qorsa-cli/qorsa-cli" --port "$port" list uploads 2>&1 | grep -q remaining || break
    sleep 0.2
  done
  end=$(date +%s.%N)
  awk -v n="$files" -v a="$start" -v b="$end" \
    'BEGIN { t = b - a; printf "  %d files archived in %.1f s: %.0f files/s", n, t, n / t }'
  echo "; peak qorsad $(peak "$1"), fake cloud $(peak "$2");" \
    "CPU per 1,000 files qorsad $(per1000 "$cpu_d" "$(cpu "$1")" "$files"), fake cloud $(per1000 "$cpu_c" "$(cpu "$2")" "$files")"
  kill "$1" "$2" 2>/dev/null || true
  sleep 1
  rm -rf "$work"
}

# The same tree to rclone's WebDAV server over TLS on loopback.
rclone_copy() {
  local folder=$1 dir port start end
  dir=$(mktemp -d /var/tmp/qorsa-rclone.XXXXXX)
  openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 \
    -keyout "$dir/key.pem" -out "$dir/cert.pem" >/dev/null 2>&1
  port=$((20000 + RANDOM % 40000))
  rclone serve webdav "$dir/store" --addr "127.0.0.1:$port" --cert "$dir/cert.pem" --key "$dir/key.pem" \
    >"$dir/serve.log" 2>&1 &
  local pid=$!
  for _ in $(seq 1 50); do (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break; sleep 0.1; done
  start=$(date +%s.%N)
  rclone copy --transfers 4 --no-check-certificate --webdav-url "https://127.0.0.1:$port" \
    "$folder" ":webdav:copy" 2>"$dir/copy.log"
  end=$(date +%s.%N)
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  rm -rf "$dir"
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.1f", b - a }'
}

echo "== load: $(uptime)"
for i in $(seq 1 "$runs"); do
  echo "== run $i: 10,000 files of 4 KiB"
  backup "$fixtures/small"
  echo "== run $i: $(find "$fixtures/headers" -type f | wc -l) header files"
  backup "$fixtures/headers"
  echo "== run $i: archive of the 10,000 files"
  archive "$fixtures/small"
  if [ "$no_rclone" = 0 ] && command -v rclone >/dev/null; then
    echo "  rclone copy of the same tree: $(rclone_copy "$fixtures/headers") s"
  fi
done
