#!/bin/sh
# Stand-in for the outside DASH/HLS packager in the job tests. Its own options come first,
# as fixed arguments of the configured command, before the arguments the engine adds:
#   --stub-record FILE  writes every packager argument to FILE, one a line
#   --stub-pid FILE     writes its process id to FILE
#   --stub-exit N       ends with exit status N (default 0)
#   --stub-signal NAME  ends killed by that signal
#   --stub-hold         keeps running until it is killed
#   --stub-ignore-term  ignores SIGTERM (with --stub-hold, runs on until SIGKILL)
# It prints a line, a line of 300 characters and a last line on standard output and one
# line on standard error, and writes a manifest with a segment timeline to the path that
# follows --mpd_output.

record=
pidfile=
status=0
signal=
hold=
while :; do
    case "$1" in
    --stub-record) record=$2; shift 2 ;;
    --stub-pid) pidfile=$2; shift 2 ;;
    --stub-exit) status=$2; shift 2 ;;
    --stub-signal) signal=$2; shift 2 ;;
    --stub-hold) hold=1; shift ;;
    --stub-ignore-term) trap '' TERM; shift ;;
    *) break ;;
    esac
done

# Files appear whole, so a test that waits for them never reads half of one.
publish() {
    cat > "$1.tmp" && mv "$1.tmp" "$1"
}

[ -n "$pidfile" ] && echo $$ | publish "$pidfile"
[ -n "$record" ] && for a in "$@"; do printf '%s\n' "$a"; done | publish "$record"

mpd=
previous=
for a in "$@"; do
    [ "$previous" = --mpd_output ] && mpd=$a
    previous=$a
done

echo "packager: starting"
printf '%0300d\n' 0
echo "packager: a warning on standard error" >&2

if [ -n "$mpd" ]; then
    publish "$mpd" <<'MPD'
<?xml version="1.0" encoding="UTF-8"?>
<MPD xmlns="urn:mpeg:dash:schema:mpd:2011" type="dynamic" availabilityStartTime="2020-01-01T00:00:00Z" minimumUpdatePeriod="PT5S">
  <Period id="0" start="PT0S">
    <AdaptationSet contentType="video">
      <Representation id="v" bandwidth="100000" codecs="avc1.64001e" mimeType="video/mp4">
        <SegmentTemplate timescale="90000" initialization="v/init.mp4" media="v/$Number$.m4s" startNumber="7">
          <SegmentTimeline>
            <S t="0" d="540000" r="3"/>
          </SegmentTimeline>
        </SegmentTemplate>
      </Representation>
    </AdaptationSet>
  </Period>
</MPD>
MPD
fi
echo "packager: done"

[ -n "$hold" ] && exec sleep 600
[ -n "$signal" ] && kill -s "$signal" $$
exit "$status"
