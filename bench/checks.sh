# Checks a benchmark makes on what it wrote before it prints a speed: a run that lost
# pictures or time is not a result. Sourced by the benchmark scripts; each check prints
# what is wrong and exits the script with status 1.

# The video pictures (packets) ffprobe counts in a file or playlist.
video_frames() {
  ffprobe -v error -select_streams v:0 -count_packets -show_entries stream=nb_read_packets -of csv=p=0 "$1" | awk 'NR == 1'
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

# check_segments WHAT PICTURES SECONDS SEGMENT...: the segments, in the order given, add
# up to the expected pictures and time and decode without a complaint. A live playlist
# lists only its last segments, so the segment files are checked, joined as one stream.
check_segments() {
  local what=$1 pictures=$2 seconds=$3 joined errors
  shift 3
  joined="concat:$(IFS='|'; echo "$*")"
  check_frames "$what" "$joined" "$pictures"
  check_duration "$what ($1 ...)" "$(ffprobe -v error -show_entries format=duration -of csv=p=0 "$joined")" "$seconds"
  errors=$(ffmpeg -v error -nostdin -i "$joined" -f null - 2>&1 | awk 'NR <= 5')
  [ -z "$errors" ] || { echo "$what: $1 ... does not decode cleanly: $errors" >&2; exit 1; }
}
