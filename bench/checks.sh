# Checks a benchmark makes on what it wrote before it prints a speed: a run that lost
# pictures or time is not a result. Sourced by the benchmark scripts; each check prints
# what is wrong and exits the script with status 1.

# The video pictures ffprobe decodes from a file or playlist: a picture that is only a
# packet of the right size is not counted.
video_frames() {
  ffprobe -v error -select_streams v:0 -count_frames -show_entries stream=nb_read_frames -of csv=p=0 "$1" | awk 'NR == 1'
}

# The seconds of sound ffprobe decodes from the first audio stream of a file or playlist:
# its samples over its rate, 0 without sound.
sound_seconds() {
  local rate
  rate=$(ffprobe -v error -select_streams a:0 -show_entries stream=sample_rate -of csv=p=0 "$1" | awk 'NR == 1')
  [ -n "$rate" ] || { echo 0; return; }
  ffprobe -v error -select_streams a:0 -show_entries frame=nb_samples -of csv=p=0 "$1" |
    awk -v r="$rate" '{ n += $1 } END { printf "%.3f\n", n / r }'
}

# check_frames WHAT FILE EXPECTED
check_frames() {
  local n
  n=$(video_frames "$2")
  [ "$n" = "$3" ] || { echo "$1: $n video pictures in $2, expected $3" >&2; exit 1; }
}

# check_duration WHAT SECONDS EXPECTED [TOLERANCE]: within a tenth of a second, or the
# tolerance given.
check_duration() {
  awk -v d="$2" -v e="$3" -v t="${4:-0.1}" 'BEGIN { exit !(d - e <= t && e - d <= t) }' ||
    { echo "$1: lasts ${2}s, expected ${3}s" >&2; exit 1; }
}

# check_streams WHAT FILE EXPECTED: every stream of a file lasts the expected time.
check_streams() {
  local d
  for d in $(ffprobe -v error -show_entries stream=duration -of csv=p=0 "$2"); do
    check_duration "$1 ($2)" "$d" "$3"
  done
}

# check_decoded WHAT FILE PICTURES SECONDS: the file decodes without a single error
# (ffmpeg -xerror stops at the first), and holds the expected pictures, decoded, and
# sound lasting the expected time, decoded: a file of the right length with damaged or
# missing media fails.
check_decoded() {
  local errors
  if ! errors=$(ffmpeg -v error -nostdin -xerror -i "$2" -f null - 2>&1) || [ -n "$errors" ]; then
    echo "$1: $2 does not decode cleanly: $(awk 'NR <= 5' <<<"${errors:-ffmpeg failed}")" >&2
    exit 1
  fi
  check_frames "$1" "$2" "$3"
  check_duration "$1 ($2, sound decoded)" "$(sound_seconds "$2")" "$4"
}

# check_segments WHAT PICTURES SECONDS SEGMENT...: the segments, in the order given, add
# up to the expected pictures and time, of pictures and of sound, and decode without a
# complaint. A live playlist lists only its last segments, so the segment files are
# checked, joined as one stream.
check_segments() {
  local what=$1 pictures=$2 seconds=$3 joined
  shift 3
  joined="concat:$(IFS='|'; echo "$*")"
  check_duration "$what ($1 ...)" "$(ffprobe -v error -show_entries format=duration -of csv=p=0 "$joined")" "$seconds"
  check_decoded "$what ($1 ...)" "$joined" "$pictures" "$seconds"
}

# The option string x264 writes into the first picture of a file or segment it encoded,
# empty for a file without one.
x264_options() {
  LC_ALL=C grep -a -o -m1 'x264 - core [[:print:]]*' "$1" | head -n1
}

# check_same_x264 WHAT FILE PEER_FILE: both files were encoded by x264 with the same
# options, as each says itself: a speed got by other encoder settings is not a result.
check_same_x264() {
  local mine peer
  mine=$(x264_options "$2")
  peer=$(x264_options "$3")
  [ -n "$mine" ] && [ -n "$peer" ] || { echo "$1: no x264 option string in $2 or $3" >&2; exit 1; }
  [ "$mine" = "$peer" ] || {
    echo "$1: x264 options differ:" >&2
    diff <(tr ' ' '\n' <<<"$mine") <(tr ' ' '\n' <<<"$peer") >&2
    exit 1
  }
}
