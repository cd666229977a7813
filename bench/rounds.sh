# Figures of benchmarks: the times of one run, and for runs in rounds medians, the order
# of a round and the ratio of two programs taken round by round. Sourced by the
# benchmark scripts.

# measure NAME COMMAND...: prints "wall_s cpu_s peak_kib voluntary involuntary" of the
# command (the last two its context switches: waits it made itself, and times the kernel
# took the core from it), run under the caller's pin (an array, empty for none) with its
# times and output kept in the caller's tmp; the output is shown when the command fails.
measure() {
  local times="$tmp/times.$1"
  shift
  /usr/bin/time -o "$times" -f "%e %U %S %M %w %c" "${pin[@]}" "$@" >"$tmp/out.log" 2>&1 || { cat "$tmp/out.log" >&2; return 1; }
  awk '{ printf "%s %.2f %s %s %s\n", $1, $2 + $3, $4, $5, $6 }' "$times"
}

median() {
  printf '%s\n' "$@" | sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'
}

# The programs in the order of a round, reversed every other round: a drift of the
# machine's speed between the two measurements of a pair then favours each as often.
in_turn() {
  local round=$1
  shift
  if [ $((round % 2)) -eq 0 ]; then printf '%s\n' "$@"; else printf '%s\n' "$@" | tac; fi
}

# The median of the round-by-round ratios of two lists of blank-separated figures, or
# "unavailable" without the second. Paired ratios hold when the machine's speed drifts
# from round to round, which moves both figures of a pair alike.
ratio() {
  if [ -z "${2:-}" ]; then
    echo unavailable
    return
  fi
  median $(paste -d' ' <(tr ' ' '\n' <<<"$1" | grep .) <(tr ' ' '\n' <<<"$2" | grep .) |
    awk '$2 > 0 { printf "%.3f\n", $1 / $2 }')
}

# The median of the blank-separated figures of some rounds, or "unavailable" for none.
figure() {
  if [ -n "${1:-}" ]; then median $1; else echo unavailable; fi
}
