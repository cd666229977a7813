#!/usr/bin/env python3
# Puts an SCTE-35 PID into a transport stream made by the ffmpeg program (whose muxer
# writes none): a "CUEI" registration and PID 0x1f0 of stream type 0x86 in every programme
# map, and each splice section given as one packet of that PID in place of the first null
# packet after the first picture at or past the section's place, so that a file made at a
# constant mux rate keeps its rate.
# Usage: tssplice.py IN OUT SECONDS:BASE64 ... (SECONDS from the first picture; BASE64 the
# section, as splicegen prints it).
import base64
import sys

PACKET = 188
SPLICE_PID = 0x1F0


def crc32(data):
    crc = 0xFFFFFFFF
    for byte in data:
        crc ^= byte << 24
        for _ in range(8):
            crc = ((crc << 1) ^ 0x04C11DB7 if crc & 0x80000000 else crc << 1) & 0xFFFFFFFF
    return crc


def pid_of(p):
    return (p[1] & 0x1F) << 8 | p[2]


def payload_at(p):
    return 4 + (1 + p[4] if p[3] & 0x20 else 0)


def with_splice_pid(p):
    start = 5 + p[4]
    s = p[start:]
    length = (s[1] & 0x0F) << 8 | s[2]
    info = (s[10] & 0x0F) << 8 | s[11]
    section = bytearray(s[: 3 + length - 4])
    registration = bytes([0x05, 0x04]) + b"CUEI"
    section[12 + info : 12 + info] = registration
    section += bytes([0x86, 0xE0 | SPLICE_PID >> 8, SPLICE_PID & 0xFF, 0xF0, 0x00])
    new_length = len(section) - 3 + 4
    new_info = info + len(registration)
    section[1] = (s[1] & 0xF0) | new_length >> 8
    section[2] = new_length & 0xFF
    section[10] = (s[10] & 0xF0) | new_info >> 8
    section[11] = new_info & 0xFF
    section += crc32(section).to_bytes(4, "big")
    out = bytearray(p[:start]) + section
    if len(out) > PACKET:
        sys.exit("tssplice: the programme map does not fit one packet")
    return bytes(out + b"\xff" * (PACKET - len(out)))


def section_packet(section, continuity):
    if len(section) + 5 > PACKET:
        sys.exit("tssplice: a splice section longer than one packet")
    p = bytearray(b"\xff" * PACKET)
    p[0:5] = bytes([0x47, 0x40 | SPLICE_PID >> 8, SPLICE_PID & 0xFF, 0x10 | continuity & 0x0F, 0x00])
    p[5 : 5 + len(section)] = section
    return bytes(p)


def picture_pts(p):
    """The PTS (90 kHz) of the PES that a packet starts, if it starts one with a PTS."""
    if not p[1] & 0x40:
        return None
    at = payload_at(p)
    pes = p[at:]
    if len(pes) < 14 or pes[0:3] != b"\x00\x00\x01" or not pes[7] & 0x80:
        return None
    t = pes[9:14]
    return (t[0] >> 1 & 0x07) << 30 | t[1] << 22 | (t[2] >> 1) << 15 | t[3] << 7 | t[4] >> 1


def main():
    if len(sys.argv) < 4:
        sys.exit("usage: tssplice.py IN OUT SECONDS:BASE64 ...")
    data = open(sys.argv[1], "rb").read()
    if len(data) % PACKET:
        sys.exit("tssplice: not a transport stream of 188-byte packets")
    pending = sorted((float(a.split(":", 1)[0]), base64.b64decode(a.split(":", 1)[1])) for a in sys.argv[3:])
    pmt_pid = None
    video_pid = None
    first_pts = None
    continuity = 0
    # Sections whose place has come, waiting for a null packet to take the place of.
    due = []
    out = bytearray()
    for i in range(0, len(data), PACKET):
        p = data[i : i + PACKET]
        pid = pid_of(p)
        if pid == 0 and p[1] & 0x40:
            s = p[5 + p[4] :]
            pmt_pid = (s[10] & 0x1F) << 8 | s[11]
        elif pid == pmt_pid and p[1] & 0x40:
            s = p[5 + p[4] :]
            info = (s[10] & 0x0F) << 8 | s[11]
            entry = s[12 + info :]
            if video_pid is None and entry[0] in (0x01, 0x02, 0x1B, 0x24):
                video_pid = (entry[1] & 0x1F) << 8 | entry[2]
            p = with_splice_pid(p)
        if pid == 0x1FFF and due:
            p = section_packet(due.pop(0), continuity)
            continuity += 1
        out += p
        pts = picture_pts(p) if pid == video_pid else None
        if pts is None:
            continue
        if first_pts is None:
            first_pts = pts
        while pending and pts - first_pts >= pending[0][0] * 90000:
            due.append(pending.pop(0)[1])
    if pending or due:
        sys.exit("tssplice: the stream ends before the place of a section")
    open(sys.argv[2], "wb").write(out)


if __name__ == "__main__":
    main()
