#!/usr/bin/env bash
# Google Benchmark's own flags reach a benchmark program through our main: the report format,
# a report file in a format of its own and the minimum time, in a measuring run and in the
# smoke pass alike.
set -euo pipefail
bin=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() {
  echo "bench flags: $*" >&2
  exit 1
}

"$bin" --benchmark_format=json --benchmark_min_time=0.001 --benchmark_filter='^BM_Checksum/64$' >"$tmp/out.json"
jq -e '.benchmarks | length == 1 and .[0].name == "BM_Checksum/64"' "$tmp/out.json" >/dev/null ||
  fail "--benchmark_format=json did not print one JSON report: $(head -c 400 "$tmp/out.json")"

"$bin" --benchmark_min_time=0.001 --benchmark_filter='^BM_Checksum/64$' --benchmark_out="$tmp/file.csv" \
  --benchmark_out_format=csv >"$tmp/console.txt"
grep -q '^BM_Checksum/64 ' "$tmp/console.txt" || fail "no console table: $(cat "$tmp/console.txt")"
grep -q '^name,iterations,' "$tmp/file.csv" || fail "--benchmark_out wrote no CSV: $(cat "$tmp/file.csv")"
grep -q '^"BM_Checksum/64",' "$tmp/file.csv" || fail "the CSV lacks the run: $(cat "$tmp/file.csv")"

# The smoke pass keeps to each family's first size, reported as asked.
QORSA_BENCH_SMOKE=1 "$bin" --benchmark_format=json >"$tmp/smoke.json"
jq -e '[.benchmarks[].name] == ["BM_ChecksumWriter/16384", "BM_Checksum/64"]' "$tmp/smoke.json" >/dev/null || fail "the smoke pass ran otherwise: $(head -c 600 "$tmp/smoke.json")"
