#!/usr/bin/python3
# Stand-in for the outside DASH packager in the job tests that play its output: it takes
# the arguments the Widevine module passes and really packages, with the ffmpeg program's
# dash muxer.
#   input=URI,stream=video|audio,init_segment=PATH,segment_template=PATH[,...]
#                            one stream each; segment_template holds $Number$ or $Time$
#   --segment_duration=S     segment length in seconds (default 6)
#   --mpd_output PATH        the manifest; its segment templates name the descriptors' paths
# Other options, and the descriptors' other fields, are ignored (named once on standard
# error); an HLS master playlist is not written. An http input is waited for until it
# answers, then read here and handed to ffmpeg on a pipe, opened again while its first
# picture comes before the other inputs' (it began at an earlier slice). ffmpeg writes into a folder
# beside the manifest; each segment it lists is linked to the path its descriptor gives,
# and the manifest, rewritten to name those paths, is replaced whole. SIGTERM or SIGINT to
# the process group (as the Widevine module sends it at the job's stop) lets the inputs run
# to their end (the server ends them at the stop) for END_GRACE_S: ffmpeg, in a session of
# its own, closes the presentation once they have ended, and the last manifest is static
# and lists every segment. One still running then is stopped, which it says ("stopping
# ffmpeg before it read its inputs to their end"): each input then lacks what ffmpeg had not
# taken yet.
# The exit status is ffmpeg's, 0 after a stop.
import ctypes
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import xml.etree.ElementTree as ET

MPD_NS = "urn:mpeg:dash:schema:mpd:2011"
STAGED_INIT = "init-$RepresentationID$.m4s"
TAGS = {"h264": "avc1", "hevc": "hvc1", "aac": "mp4a"}
# Seconds after a stop that ffmpeg is given to read its inputs to their end and close the
# presentation before it is stopped: the Widevine module kills the packager a second after
# its SIGTERM, which it may send well before the server ends the inputs (it may stand
# anywhere in the job), and ffmpeg, behind on a loaded machine, may hold seconds of them in
# its pipes.
END_GRACE_S = 0.2
# Inputs whose first pictures are less than this apart (90 kHz) began at the same slice.
SAME_SLICE_PTS = 45000

ET.register_namespace("", MPD_NS)
ET.register_namespace("xsi", "http://www.w3.org/2001/XMLSchema-instance")
ET.register_namespace("xlink", "http://www.w3.org/1999/xlink")


def say(*words):
    print("packager:", *words, file=sys.stderr, flush=True)


def parse(argv):
    descriptors, options, outputs = [], {}, {}
    i = 0
    while i < len(argv):
        a = argv[i]
        if a in ("--mpd_output", "--hls_master_playlist_output"):
            outputs[a[2:]] = argv[i + 1]
            i += 2
            continue
        if a.startswith("--"):
            key, _, value = a[2:].partition("=")
            options[key] = value
        else:
            descriptors.append(dict(f.partition("=")[::2] for f in a.split(",")))
        i += 1
    return descriptors, options, outputs


# An http GET sent: the socket.
def request(uri, timeout):
    u = urllib.parse.urlsplit(uri)
    sock = socket.create_connection((u.hostname, u.port or 80), timeout=timeout)
    try:
        path = u.path + ("?" + u.query if u.query else "")
        sock.sendall(("GET %s HTTP/1.0\r\nHost: %s\r\n\r\n" % (path or "/", u.netloc)).encode())
        return sock
    except BaseException:
        sock.close()
        raise


# The answer to a request, once it has begun with status 200: its first body bytes.
def answer(sock, uri):
    head = b""
    while b"\r\n\r\n" not in head:
        data = sock.recv(4096)
        if not data or len(head) > 65536:
            raise OSError("no answer from " + uri)
        head += data
    head, _, body = head.partition(b"\r\n\r\n")
    if head.split(b" ", 2)[1:2] != [b"200"]:
        raise OSError(head.split(b"\r\n")[0].decode(errors="replace"))
    sock.settimeout(None)
    return body


def wait_until_answered(uri, stopping):
    while not stopping():
        try:
            sock = request(uri, 2)
            with sock:
                answer(sock, uri)
            return
        except OSError:
            time.sleep(0.2)


class HttpInput:
    """An http input read here and handed to ffmpeg on a pipe. ffmpeg's own reading would not
    end at a stop: a single SIGTERM does not break its wait for the next bytes, and a second
    one breaks the writing of the last manifest too. Read here, the input ends when the
    server ends it, or when cut."""

    def __init__(self, uri, sock, body):
        self.uri = uri
        self.read_end, self.write_end = os.pipe()
        self.sock = sock
        self.body = body
        threading.Thread(target=self.copy, daemon=True).start()

    def copy(self):
        try:
            data = self.body
            while True:
                view = memoryview(data)
                while view:
                    view = view[os.write(self.write_end, view):]
                data = self.sock.recv(65536)
                if not data:
                    break
        except OSError:
            pass
        finally:
            os.close(self.write_end)
            self.sock.close()

    def end(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:  # the server has ended it already
            pass


TS_PACKET = 188
# How much of an input is read at most to find its first picture's time.
FIRST_PICTURE_BYTES = 8 << 20


def first_picture_pts(sock, body):
    """The PTS (90 kHz) of the first video PES of an MPEG-TS connection, reading on from body:
    (pts or None, every byte read)."""
    offset = 0
    while len(body) <= FIRST_PICTURE_BYTES:
        while offset + TS_PACKET <= len(body):
            packet = body[offset:offset + TS_PACKET]
            offset += TS_PACKET
            if packet[0] != 0x47 or not packet[1] & 0x40 or not packet[3] & 0x10:
                continue
            start = 4 + (1 + packet[4] if packet[3] & 0x20 else 0)
            pes = packet[start:]
            if len(pes) >= 14 and pes[:3] == b"\0\0\1" and 0xE0 <= pes[3] <= 0xEF and pes[7] & 0x80:
                p = pes[9:14]
                return ((p[0] >> 1 & 7) << 30 | p[1] << 22 | (p[2] >> 1) << 15 | p[3] << 7 | p[4] >> 1), body
        data = sock.recv(65536)
        if not data:
            break
        body += data
    return None, body


def die_with_parent():
    """In a child before it runs: SIGKILL when the packager ends (PR_SET_PDEATHSIG)."""
    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGKILL)


def codec_tags(uri, kinds):
    """The mp4 tag of the first stream of each kind ("v", "a") of an input."""
    out = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "stream=codec_type,codec_name", "-of", "json",
                          uri], capture_output=True, text=True, timeout=60).stdout
    tags = {}
    for s in json.loads(out or "{}").get("streams", []):
        kind = s.get("codec_type", "")[:1]
        if kind in kinds and kind not in tags:
            tags[kind] = TAGS.get(s.get("codec_name"))
    return tags


class Packager:
    def __init__(self, descriptors, options, mpd):
        self.descriptors = descriptors
        self.mpd = mpd
        self.root = os.path.dirname(os.path.abspath(mpd))
        self.stage = tempfile.mkdtemp(prefix=".packager-", dir=self.root)
        self.seconds = options.get("segment_duration") or "6"
        self.by_time = "$Time$" in descriptors[0]["segment_template"]
        self.ffmpeg = None
        self.stopped = False
        self.stopped_at = None
        self.http = []

    def command(self, inputs):
        uris = list(inputs)
        kinds = {u: {d["stream"][0] for d in self.descriptors if d["input"] == u} for u in uris}
        cmd = ["ffmpeg", "-nostdin", "-v", "error"]
        tags = {}
        for u in uris:
            tags[u] = codec_tags(u, kinds[u])
            cmd += ["-i", inputs[u]]
        for k, d in enumerate(self.descriptors):
            kind = d["stream"][0]
            cmd += ["-map", "%d:%s:0" % (uris.index(d["input"]), kind)]
            if tags[d["input"]].get(kind):
                cmd += ["-tag:%d" % k, tags[d["input"]][kind]]
        media = "chunk-$RepresentationID$-" + ("$Time$" if self.by_time else "$Number$") + ".m4s"
        return cmd + ["-c", "copy", "-f", "dash", "-seg_duration", self.seconds, "-use_template", "1",
                      "-use_timeline", "1", "-window_size", "0", "-init_seg_name", STAGED_INIT, "-media_seg_name",
                      media, os.path.join(self.stage, "live.mpd")]

    # The server streams each connection from the next slice on, and ffmpeg starts each
    # input's time at zero: inputs must begin at the same picture. Opened one after the
    # other, each once it answers, they would begin slices apart on a loaded machine; asked
    # for at once, a slice may still come between the requests. So all are asked for at
    # once, once all answer, and again while their first pictures are slices apart.
    def open_inputs(self):
        uris = list(dict.fromkeys(d["input"] for d in self.descriptors))
        http = [u for u in uris if u.startswith("http:")]
        for u in http:
            wait_until_answered(u, lambda: self.stopped)
        socks = {}
        try:
            for _ in range(20):
                socks = {u: request(u, 30) for u in http}
                opened = {u: first_picture_pts(s, answer(s, u)) for u, s in socks.items()}
                firsts = [pts for pts, _ in opened.values() if pts is not None]
                if not firsts or max(firsts) - min(firsts) < SAME_SLICE_PTS or self.stopped:
                    break
                say("the inputs began %.2f s apart: asking for them again" % ((max(firsts) - min(firsts)) / 90000))
                for sock in socks.values():
                    sock.close()
            else:
                say("the inputs still began slices apart after 20 requests")
        except OSError as e:
            # The server ends its streams at the job's stop.
            for sock in socks.values():
                sock.close()
            if not self.stopped:
                say("cannot read the inputs:", e)
            return None
        inputs = {u: u for u in uris}
        for u in http:
            self.http.append(HttpInput(u, socks[u], opened[u][1]))
            inputs[u] = "pipe:%d" % self.http[-1].read_end
        return inputs

    def run(self):
        inputs = self.open_inputs()
        if inputs is None:
            return 0 if self.stopped else 1
        # Probing the inputs takes a while, in which a stop may come.
        cmd = None if self.stopped else self.command(inputs)
        if self.stopped:
            return 0
        # ffmpeg ends at a SIGTERM with what it has taken: each input would lose what was
        # still on its way, at least its last picture, which its demuxer gives only at the
        # input's end. Out of the group, it ends when its inputs do, or when stopped below.
        # Killed with the packager all the same (SIGKILL a second after the stop), it
        # never outlives it holding the module's pipe.
        self.ffmpeg = subprocess.Popen(cmd, pass_fds=[i.read_end for i in self.http], start_new_session=True,
                                       preexec_fn=die_with_parent)
        for i in self.http:
            os.close(i.read_end)
        cut = False
        published_at = 0.0
        while self.ffmpeg.poll() is None:
            # At the stop the server ends each input after what it was given, the same for
            # each; inputs cut at once would each lose a different tail of what was still
            # under way. An ffmpeg that has not ended is stopped after a while, counted
            # from the signal: a loaded machine gives this loop its turns late.
            if self.stopped and not cut and time.monotonic() >= self.stopped_at + END_GRACE_S:
                cut = True
                say("stopping ffmpeg before it read its inputs to their end")
                self.ffmpeg.send_signal(signal.SIGTERM)
                for i in self.http:
                    i.end()
            # The manifest is rewritten four times a second, and once more at the end: the
            # second the module gives after its stop is ffmpeg's, to close the presentation,
            # on a loaded machine too. A stop is looked for every 20 ms.
            if time.monotonic() >= published_at + 0.25:
                self.publish()
                published_at = time.monotonic()
            time.sleep(0.02)
        self.publish()
        shutil.rmtree(self.stage, ignore_errors=True)
        return 0 if self.stopped else self.ffmpeg.returncode

    # ffmpeg ends once its inputs have.
    def stop(self, *_):
        if not self.stopped:
            self.stopped_at = time.monotonic()
        self.stopped = True

    def publish(self):
        staged = os.path.join(self.stage, "live.mpd")
        try:
            tree = ET.parse(staged)
        except (OSError, ET.ParseError):
            return
        for rep in tree.iter("{%s}Representation" % MPD_NS):
            template = rep.find("{%s}SegmentTemplate" % MPD_NS)
            if template is not None:
                self.place(int(rep.get("id")), template)
        tmp = self.mpd + ".tmp"
        tree.write(tmp, xml_declaration=True, encoding="utf-8")
        os.replace(tmp, self.mpd)

    # Links the segments of representation k to its descriptor's paths and names them in
    # its template.
    def place(self, k, template):
        d = self.descriptors[k]
        link(os.path.join(self.stage, STAGED_INIT.replace("$RepresentationID$", str(k))), d["init_segment"])
        for number, t in segments(template):
            key = "$Time$" if self.by_time else "$Number$"
            value = str(t if self.by_time else number)
            name = "chunk-%d-%s.m4s" % (k, value)
            link(os.path.join(self.stage, name), d["segment_template"].replace(key, value))
        template.set("initialization", os.path.relpath(d["init_segment"], self.root))
        template.set("media", os.path.relpath(d["segment_template"], self.root))


def segments(template):
    """(number, time) of every segment a template's timeline lists."""
    number = int(template.get("startNumber", "1"))
    t = 0
    timeline = template.find("{%s}SegmentTimeline" % MPD_NS)
    for s in timeline if timeline is not None else []:
        t = int(s.get("t", t))
        for _ in range(int(s.get("r", "0")) + 1):
            yield number, t
            number += 1
            t += int(s.get("d"))


# A hard link: the file stays at its path whatever ffmpeg does with its own name later.
def link(staged, path):
    if not os.path.exists(staged):
        return
    if os.path.exists(path) and os.path.samefile(staged, path):
        return
    tmp = path + ".tmp"
    if os.path.exists(tmp):
        os.remove(tmp)
    os.link(staged, tmp)
    os.replace(tmp, path)


def main():
    descriptors, options, outputs = parse(sys.argv[1:])
    ignored = sorted(set(options) - {"segment_duration"}) + sorted(set(outputs) - {"mpd_output"})
    if ignored:
        say("ignored:", " ".join(ignored))
    if not descriptors or "mpd_output" not in outputs:
        say("needs input descriptors and --mpd_output")
        return 2
    for d in descriptors:
        if (d.get("stream") not in ("video", "audio") or "init_segment" not in d
                or not re.search(r"\$(Number|Time)\$", d.get("segment_template", ""))):
            say("unsupported descriptor:", d)
            return 2
    packager = Packager(descriptors, options, outputs["mpd_output"])
    signal.signal(signal.SIGTERM, packager.stop)
    signal.signal(signal.SIGINT, packager.stop)
    say("packaging", len(descriptors), "streams into", outputs["mpd_output"])
    status = packager.run()
    say("done, status", status)
    return status


if __name__ == "__main__":
    sys.exit(main())
