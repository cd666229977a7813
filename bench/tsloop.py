#!/usr/bin/env python3
# Plays a transport stream file out over UDP in a loop, as a playout server does: at its
# mux rate (a file made with "-muxrate"), seven packets a datagram, every loop starting
# its clock again, and the continuity counters running on across loops, so that a loop
# is a jump of the clock and nothing else.
# Usage: tsloop.py FILE MUXRATE_BITS PORT
import socket
import sys
import time

PACKET = 188
DATAGRAM = 7 * PACKET


def main():
    if len(sys.argv) != 4:
        sys.exit("usage: tsloop.py FILE MUXRATE_BITS PORT")
    data = bytearray(open(sys.argv[1], "rb").read())
    rate = float(sys.argv[2]) / 8
    port = int(sys.argv[3])
    if len(data) % PACKET:
        sys.exit("tsloop: not a transport stream of 188-byte packets")
    # Each PID's counter as the file leaves it, and how far each loop moves it on.
    counts = {}
    for i in range(0, len(data), PACKET):
        pid = (data[i + 1] & 0x1F) << 8 | data[i + 2]
        if pid != 0x1FFF and data[i + 3] & 0x10:
            counts[pid] = counts.get(pid, 0) + 1
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    start = time.monotonic()
    sent = 0
    loop = 0
    while True:
        if loop:
            for i in range(0, len(data), PACKET):
                pid = (data[i + 1] & 0x1F) << 8 | data[i + 2]
                if pid in counts:
                    data[i + 3] = (data[i + 3] & 0xF0) | ((data[i + 3] + counts[pid]) & 0x0F)
        for at in range(0, len(data), DATAGRAM):
            delay = start + sent / rate - time.monotonic()
            if delay > 0:
                time.sleep(delay)
            chunk = data[at : at + DATAGRAM]
            sock.sendto(chunk, ("127.0.0.1", port))
            sent += len(chunk)
        loop += 1


if __name__ == "__main__":
    main()
