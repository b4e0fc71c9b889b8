#!/usr/bin/env python3
"""The soak's verdicts: recovery times read from ping streams, paths from samples, resources."""
import contextlib
import io
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import soak_report  # noqa: E402


def stream(start, stop, every=0.2):
    """Reply times of a healthy stream from start up to (not including) stop."""
    n = round((stop - start) / every)
    return [round(start + i * every, 3) for i in range(n)]


class Recovery(unittest.TestCase):
    END, WINDOW_END, LIMIT = 100.0, 112.0, 5.0

    def test_cases(self):
        cases = [
            ("never interrupted", stream(90, 112), 0.2),
            ("silent through the fault, back 2 s after", stream(90, 95) + stream(102, 112), 2.0),
            ("replies queued during the fault arrive at once", stream(90, 95) + [100.05, 100.06] + stream(100.2, 112), 0.05),
            ("back, then a second pause within the limit", stream(101, 103) + stream(106.5, 112), 6.5),
            ("a pause after the limit is not the fault's", stream(100.2, 106) + stream(108, 112), 0.2),
            ("lost replies of a lossy stream are no pause", [t for i, t in enumerate(stream(100.2, 112)) if i % 4 != 3], 0.2),
            ("nothing until the window ends", stream(90, 99), None),
            ("back for a moment, then silent for good", stream(100.2, 101), None),
        ]
        for name, times, want in cases:
            with self.subTest(name):
                got = soak_report.recovery(times, self.END, self.WINDOW_END, self.LIMIT)
                if want is None:
                    self.assertIsNone(got)
                else:
                    self.assertAlmostEqual(got, want, places=3)


class Paths(unittest.TestCase):
    VIEW = [(10.0, "bravo", "direct"), (10.0, "charlie", "direct"), (12.0, "bravo", "relay"), (14.0, "bravo", "direct")]

    def test_path_at(self):
        for t, want in [(9.0, "?"), (10.0, "direct"), (13.9, "relay"), (20.0, "direct")]:
            with self.subTest(t=t):
                self.assertEqual(soak_report.path_at(self.VIEW, "bravo", t), want)

    def test_relay_seen(self):
        self.assertTrue(soak_report.relay_seen(self.VIEW, "bravo", 11.0, 13.0))
        self.assertFalse(soak_report.relay_seen(self.VIEW, "bravo", 13.0, 20.0))
        self.assertFalse(soak_report.relay_seen(self.VIEW, "charlie", 0.0, 20.0))


class Resources(unittest.TestCase):
    def verdict(self, before, after, *limit):
        with tempfile.TemporaryDirectory() as d:
            paths = []
            for name, text in (("before", before), ("after", after)):
                paths.append(os.path.join(d, name))
                with open(paths[-1], "w") as f:
                    f.write(text)
            with contextlib.redirect_stdout(io.StringIO()):
                return soak_report.resources_report(paths + list(limit))

    def test_cases(self):
        cases = [
            ("flat", "alpha 10 20 100000\n", "alpha 10 20 100000\n", 0),
            ("RSS up 4 %", "alpha 10 20 100000\n", "alpha 10 20 104000\n", 0),
            ("fewer descriptors", "alpha 10 20 100000\n", "alpha 10 19 100000\n", 0),
            ("RSS up 6 %", "alpha 10 20 100000\n", "alpha 10 20 106000\n", 1),
            ("one descriptor more", "alpha 10 20 100000\n", "alpha 10 21 100000\n", 1),
            ("a process gone", "alpha 10 20 100000\nbravo 11 20 100000\n", "alpha 10 20 100000\n", 1),
            ("RSS up 6 % within a limit of 10 %", "alpha 10 20 100000\n", "alpha 10 20 106000\n", 0, "10"),
            ("RSS up 11 % over a limit of 10 %", "alpha 10 20 100000\n", "alpha 10 20 111000\n", 1, "10"),
        ]
        for name, before, after, want, *limit in cases:
            with self.subTest(name):
                self.assertEqual(self.verdict(before, after, *limit), want)


if __name__ == "__main__":
    unittest.main()
