#!/usr/bin/env python3
"""Shaped Ethernet links between network namespaces, for kernels without sch_netem.

Each link is a pair of TAP devices: one in the namespace this process starts in (the router's
side), one in the node's namespace. Frames the node sends are delayed, dropped and now and then
sent ahead of the queue; frames towards the node pass at once, so every path between two nodes
crosses exactly one shaped hop per direction.

  soak_wire.py [--delay MS] [--jitter MS] [--loss PCT] [--reorder PCT] ROUTER_IF:NODE_NS:NODE_IF...

Prints "ready" once every device exists; on SIGTERM prints one count line per link and ends.
"""
import argparse
import ctypes
import fcntl
import heapq
import os
import random
import select
import signal
import struct
import sys
import time

TUNSETIFF = 0x400454CA
IFF_TAP = 0x0002
IFF_NO_PI = 0x1000
CLONE_NEWNET = 0x40000000

libc = ctypes.CDLL(None, use_errno=True)


def enter_netns(fd):
    if libc.setns(fd, CLONE_NEWNET) != 0:
        err = ctypes.get_errno()
        raise OSError(err, os.strerror(err))


def open_tap(name):
    fd = os.open("/dev/net/tun", os.O_RDWR | os.O_NONBLOCK)
    fcntl.ioctl(fd, TUNSETIFF, struct.pack("16sH22x", name.encode(), IFF_TAP | IFF_NO_PI))
    return fd


class Link:
    def __init__(self, link_arg, home_ns):
        self.router_if, node_ns, self.node_if = link_arg.split(":")
        self.frames = self.dropped = self.reordered = 0
        self.last_release = 0.0
        enter_netns(home_ns)
        self.router_fd = open_tap(self.router_if)
        ns = os.open(f"/run/netns/{node_ns}", os.O_RDONLY)
        try:
            enter_netns(ns)
            self.node_fd = open_tap(self.node_if)
        finally:
            os.close(ns)
        enter_netns(home_ns)


def write(fd, frame):
    try:
        os.write(fd, frame)
    except OSError:
        pass  # the device is down for now: the frame is lost, as on a cut cable


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--delay", type=float, default=40.0)
    ap.add_argument("--jitter", type=float, default=10.0)
    ap.add_argument("--loss", type=float, default=2.0)
    ap.add_argument("--reorder", type=float, default=1.0)
    ap.add_argument("links", nargs="+")
    args = ap.parse_args()

    home_ns = os.open("/proc/self/ns/net", os.O_RDONLY)
    links = [Link(arg, home_ns) for arg in args.links]
    by_fd = {}
    for link in links:
        by_fd[link.router_fd] = (link, False)
        by_fd[link.node_fd] = (link, True)

    def report(*_):
        for link in links:
            print(f"link {link.router_if}: {link.frames} frames from the node, {link.dropped} dropped, "
                  f"{link.reordered} sent ahead", flush=True)
        sys.exit(0)

    signal.signal(signal.SIGTERM, report)
    print("ready", flush=True)

    queue = []  # (release time, sequence, fd, frame)
    seq = 0
    while True:
        timeout = max(0.0, queue[0][0] - time.monotonic()) if queue else None
        readable, _, _ = select.select(list(by_fd), [], [], timeout)
        for fd in readable:
            link, from_node = by_fd[fd]
            try:
                frame = os.read(fd, 65536)
            except OSError:
                continue
            if not from_node:
                write(link.node_fd, frame)
                continue
            link.frames += 1
            if random.random() * 100 < args.loss:
                link.dropped += 1
                continue
            now = time.monotonic()
            if random.random() * 100 < args.reorder:
                link.reordered += 1
                write(link.router_fd, frame)
                continue
            # Jitter never lets a frame pass the one before it; only the reordered ones do.
            delay = (args.delay + random.uniform(-args.jitter, args.jitter)) / 1000
            link.last_release = max(now + delay, link.last_release)
            heapq.heappush(queue, (link.last_release, seq, link.router_fd, frame))
            seq += 1
        now = time.monotonic()
        while queue and queue[0][0] <= now:
            _, _, fd, frame = heapq.heappop(queue)
            write(fd, frame)


if __name__ == "__main__":
    main()
