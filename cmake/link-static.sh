#!/bin/bash
# Linker launcher: link-static.sh <name>... -- <link command>
#
# Runs the link command with every shared library named by its path replaced by the static
# archive beside it, where the system ships one, and -l<name> for each listed name by
# lib<name>.a. The archives go last, in one group: the order the line had was only right for
# shared libraries. What has no archive (the C library, for one) stays shared.
set -euo pipefail
declare -A listed=()
while [[ $# -gt 0 && $1 != -- ]]; do
  listed[$1]=1
  shift
done
[[ $# -gt 0 ]] && shift
dirs=()
for a in "$@"; do
  [[ $a == -L* ]] && dirs+=("${a#-L}")
done
dirs+=(/usr/lib/x86_64-linux-gnu /usr/lib)
cmd=()
archives=()
for a in "$@"; do
  case $a in
    /*.so | /*.so.*)
      if [[ -f ${a%.so*}.a ]]; then
        archives+=("${a%.so*}.a")
        continue
      fi
      ;;
    -l*)
      if [[ -n ${listed[${a#-l}]:-} ]]; then
        for d in "${dirs[@]}"; do
          if [[ -f $d/lib${a#-l}.a ]]; then
            archives+=("$d/lib${a#-l}.a")
            continue 2
          fi
        done
      fi
      ;;
  esac
  cmd+=("$a")
done
if [[ ${#archives[@]} -eq 0 ]]; then
  exec "${cmd[@]}"
fi
exec "${cmd[@]}" -Wl,--start-group "${archives[@]}" -Wl,--end-group
