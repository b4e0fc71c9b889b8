#!/usr/bin/env python3
"""The soak's verdicts, from the logs bench/soak.sh leaves in its work directory.

  soak_report.py fault DIR NODES TITLE START END WINDOW_END [--relay] [--onto-relay]
      one fault: per pair of nodes, seconds from the fault's end until pings flow again both
      ways, the limit that applies and the path before, during and after; exit 1 on a FAIL.
  soak_report.py resources BEFORE AFTER [RSS_GROWTH_PCT]
      descriptors and RSS of each process ("name pid fds rss_kb" lines) against their values
      after warm-up (RSS may grow by 5 % unless told otherwise); exit 1 on a FAIL.

DIR holds ping-X-Y.log (ping -D from X to Y) and paths-X.log ("time peer path" lines sampled
from X's peer view). NODES is a comma-separated list of names.
"""
import itertools
import re
import sys

# Longer than any pause of a healthy 0.2 s ping stream with a few percent loss.
GAP = 2.0
LIMIT = 5.0
RELAY_LIMIT = 10.0
RSS_GROWTH_PCT = 5.0

REPLY = re.compile(r"^\[(\d+\.\d+)\] \d+ bytes from ")


def replies(path):
    """Receive times of the echo replies in a ping -D log."""
    out = []
    try:
        with open(path) as f:
            for line in f:
                m = REPLY.match(line)
                if m:
                    out.append(float(m.group(1)))
    except FileNotFoundError:
        pass
    return out


def recovery(times, end, window_end, limit):
    """Seconds from end until traffic flows: the end of the last pause longer than GAP that
    began before end + limit. None when the stream has no reply until window_end, or falls
    silent again within the limit and stays so."""
    after = [t for t in times if end < t <= window_end]
    if not after:
        return None
    back, prev = after[0], end
    for t in after:
        if t - prev > GAP and prev < end + limit:
            back = t
        prev = t
    if window_end - prev > GAP and prev < end + limit:
        return None
    return back - end


def samples(path):
    """(time, peer, path kind) from a paths-X.log."""
    out = []
    try:
        with open(path) as f:
            for line in f:
                parts = line.split()
                if len(parts) >= 3:
                    out.append((float(parts[0]), parts[1], parts[2]))
    except FileNotFoundError:
        pass
    return out


def path_at(view, peer, t):
    """The kind of path the view showed to peer last at or before t; "?" without a sample."""
    kind = "?"
    for ts, name, k in view:
        if ts > t:
            break
        if name == peer:
            kind = k
    return kind


def relay_seen(view, peer, start, end):
    return any(start <= ts <= end and name == peer and k == "relay" for ts, name, k in view)


def pair_path(views, a, b, t):
    pa, pb = path_at(views[a], b, t), path_at(views[b], a, t)
    return pa if pa == pb else f"{pa}|{pb}"


def fault_report(args):
    directory, nodes, title = args[0], args[1].split(","), args[2]
    start, end, window_end = (float(x) for x in args[3:6])
    relay_fault = "--relay" in args[6:]
    onto_relay = "--onto-relay" in args[6:]
    views = {n: samples(f"{directory}/paths-{n}.log") for n in nodes}
    ok = True
    print(f"{title} (ended after {end - start:.1f}s)")
    print(f"  {'pair':<18}{'back after':>11}{'limit':>7}   {'path before > during > after':<34}result")
    for a, b in itertools.combinations(nodes, 2):
        moved = relay_fault or any(relay_seen(views[x], y, start, window_end) for x, y in ((a, b), (b, a)))
        limit = RELAY_LIMIT if moved else LIMIT
        times = [recovery(replies(f"{directory}/ping-{x}-{y}.log"), end, window_end, limit) for x, y in ((a, b), (b, a))]
        back = None if None in times else max(times)
        passed = back is not None and back <= limit
        ok &= passed
        during = pair_path(views, a, b, end - 0.05) if end - start >= 1 else "-"
        paths = f"{pair_path(views, a, b, start)} > {during} > {pair_path(views, a, b, window_end)}"
        shown = "never" if back is None else f"{back:.1f}s"
        print(f"  {a + '-' + b:<18}{shown:>11}{limit:>6.0f}s   {paths:<34}{'PASS' if passed else 'FAIL'}")
        if onto_relay:
            # While UDP is blocked the traffic must find the relay before the block ends.
            hold = end - start
            times = [recovery(replies(f"{directory}/ping-{x}-{y}.log"), start, end, hold) for x, y in ((a, b), (b, a))]
            back = None if None in times else max(times)
            passed = back is not None
            ok &= passed
            shown = "never" if back is None else f"{back:.1f}s"
            print(f"  {'  onto the relay':<18}{shown:>11}{hold:>6.0f}s   {'(from the start of the block)':<34}{'PASS' if passed else 'FAIL'}")
    return 0 if ok else 1


def read_resources(path):
    out = {}
    with open(path) as f:
        for line in f:
            name, pid, fds, rss = line.split()
            out[(name, pid)] = (int(fds), int(rss))
    return out


def resources_report(args):
    before, after = read_resources(args[0]), read_resources(args[1])
    limit = float(args[2]) if len(args) > 2 else RSS_GROWTH_PCT
    ok = True
    print(f"  {'process':<16}{'pid':>8}{'fds':>6}{'> end':>7}{'RSS MiB':>10}{'> end':>9}{'growth':>9}   result")
    for key, (fds0, rss0) in before.items():
        name, pid = key
        if key not in after:
            print(f"  {name:<16}{pid:>8}   gone before the end                              FAIL")
            ok = False
            continue
        fds1, rss1 = after[key]
        growth = (rss1 - rss0) * 100 / rss0 if rss0 else 0.0
        passed = fds1 <= fds0 and growth <= limit
        ok &= passed
        print(f"  {name:<16}{pid:>8}{fds0:>6}{fds1:>7}{rss0 / 1024:>10.1f}{rss1 / 1024:>9.1f}{growth:>8.1f}%   "
              f"{'PASS' if passed else 'FAIL'}")
    return 0 if ok else 1


def main():
    if len(sys.argv) >= 8 and sys.argv[1] == "fault":
        return fault_report(sys.argv[2:])
    if len(sys.argv) in (4, 5) and sys.argv[1] == "resources":
        return resources_report(sys.argv[2:])
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main())
