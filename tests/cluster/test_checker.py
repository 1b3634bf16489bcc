"""The checker and the workload's reading of answers, on small hand-made
histories and answers. Run: python3 -m unittest discover -s tests/cluster"""

import unittest

import checker
import workload


def w(value, start, end):
    """A save of VALUE; END None: no answer (it may or may not have happened)."""
    return {"f": "write", "value": value, "start": start, "end": end}


def r(value, start, end):
    return {"f": "read", "value": value, "start": start, "end": end}


class Linearizability(unittest.TestCase):
    CASES = [
        # name, operations, linearizable
        ("save then read", [w("a", 0, 1), r("a", 2, 3)], True),
        ("read of an overwritten text", [w("a", 0, 1), w("b", 2, 3), r("a", 4, 5)], False),
        ("read overlapping the save that replaces", [w("a", 0, 1), w("b", 2, 5), r("a", 3, 4)], True),
        ("read overlapping, new text", [w("a", 0, 1), w("b", 2, 5), r("b", 3, 4)], True),
        ("new then old while the save runs",
         [w("a", 0, 1), w("b", 2, 9), r("b", 3, 4), r("a", 5, 6)], False),
        ("old then new while the save runs",
         [w("a", 0, 1), w("b", 2, 9), r("a", 3, 4), r("b", 5, 6)], True),
        ("read before its save began", [w("a", 0, 1), r("b", 2, 3), w("b", 4, 5)], False),
        ("unanswered save seen later", [w("a", 0, 1), w("b", 2, None), r("a", 3, 4), r("b", 10, 11)], True),
        ("unanswered save never seen", [w("a", 0, 1), w("b", 2, None), r("a", 10, 11)], True),
        ("unanswered save seen, then undone",
         [w("a", 0, 1), w("b", 2, None), r("b", 3, 4), r("a", 5, 6)], False),
        ("two overlapping saves, either order",
         [w("a", 0, 1), w("b", 2, 4), w("c", 3, 5), r("b", 6, 7), r("b", 8, 9)], True),
        ("two overlapping saves, both orders seen",
         [w("a", 0, 1), w("b", 2, 4), w("c", 3, 5), r("b", 6, 7), r("c", 8, 9), r("b", 10, 11)], False),
        ("concurrent readers disagree but both may be right",
         [w("a", 0, 1), w("b", 2, 6), r("a", 3, 5), r("b", 4, 5.5)], True),
        ("a text never saved", [w("a", 0, 1), r("z", 2, 3)], False),
        ("touching ends overlap", [w("a", 0, 2), w("b", 2, 4), r("a", 4, 5)], True),
    ]

    def test_cases(self):
        for name, ops, expected in self.CASES:
            with self.subTest(name):
                self.assertEqual(checker.linearizable(ops), expected)

    def test_many_overlapping_operations_stay_within_the_budget(self):
        ops = [w("v%d" % i, i, i + 50) for i in range(40)]
        ops += [r("v%d" % (39 - i), 60 + i, 61 + i) for i in range(1)]
        self.assertTrue(checker.linearizable(ops))

    def test_search_gives_up_with_none(self):
        ops = [w("v%d" % i, 0, 100) for i in range(12)] + [r("never", 101, 102)]
        self.assertIsNone(checker.linearizable(ops, budget=50))


def op(f, outcome, start, end, value=None, client="c1", key="1"):
    entry = {"f": f, "outcome": outcome, "start": start, "end": end, "client": client, "key": key}
    if value is not None:
        entry["value"] = value
    return entry


class HistoryChecks(unittest.TestCase):
    def problems(self, history):
        found = []
        checker.check_history(history, found)
        return found

    def test_refused_save_has_no_effect(self):
        history = [op("write", "ok", 0, 1, "a"), op("write", "refused", 2, 3, "b"), op("read", "ok", 4, 5, "b")]
        self.assertTrue(any("not linearizable" in p for p in self.problems(history)))

    def test_failed_save_may_have_taken_effect(self):
        history = [op("write", "ok", 0, 1, "a"), op("write", "failed", 2, 3, "b"), op("read", "ok", 4, 5, "b")]
        self.assertEqual(self.problems(history), [])

    def test_lost_acknowledged_save_is_named_as_such(self):
        history = [op("write", "ok", 0, 1, "a"), op("write", "ok", 2, 3, "b"), op("read", "ok", 4, 5, "b"),
                   op("read", "ok", 9, 10, "a", client="final")]
        problems = self.problems(history)
        self.assertTrue(any("not the last acknowledged save" in p for p in problems), problems)

    def test_read_of_unwritten_text_and_bad_answers(self):
        history = [op("write", "ok", 0, 1, "a"), op("read", "ok", 2, 3, "ghost"), op("read", "bad", 4, 5),
                   op("read", "torn", 6, 7)]
        problems = self.problems(history)
        self.assertTrue(any("no save wrote" in p for p in problems), problems)
        self.assertEqual(sum(" answer: " in p for p in problems), 2, problems)

    def test_many_failed_saves_nobody_saw(self):
        history = [op("write", "ok", 0, 1, "a")]
        history += [op("write", "failed", 2 + i * 0.01, 2.5 + i * 0.01, "f%d" % i) for i in range(400)]
        history += [op("write", "failed", 3, 4, "seen"), op("read", "ok", 10, 11, "seen"),
                    op("read", "ok", 12, 13, "a")]
        problems = self.problems(history)
        self.assertTrue(any("not linearizable" in p for p in problems), problems)
        self.assertEqual(self.problems(history[:-1]), [])

    def test_memos_are_checked_apart(self):

        history = [op("write", "ok", 0, 1, "a", key="1"), op("write", "ok", 0, 1, "b", key="2"),
                   op("read", "ok", 2, 3, "a", key="1"), op("read", "ok", 2, 3, "b", key="2")]
        self.assertEqual(self.problems(history), [])


class Bricks(unittest.TestCase):
    def listing(self, directory, name, lines):
        path = "%s/%s" % (directory, name)
        with open(path, "w", encoding="utf-8") as out:
            out.write("".join(line + "\n" for line in lines))
        return path

    def test_bricks(self):
        import tempfile
        with tempfile.TemporaryDirectory() as directory:
            same = ["aa  1.rtf", "bb  2.rtf"]
            cases = [
                ("agree", [same, same, same], []),
                ("one differs", [same, same, ["aa  1.rtf", "cc  2.rtf"]], ["differs"]),
                ("one lacks a memo", [same, ["aa  1.rtf"], same], ["differs"]),
                ("temporary file", [same + ["dd  .1.rtf.0123456789abcdef.tmp"]] * 3, ["temporary"] * 3),
                ("other file", [same + ["ee  notes.txt"]] * 3, ["unexpected"] * 3),
            ]
            for name, listings, expected in cases:
                with self.subTest(name):
                    paths = [self.listing(directory, "brick%d" % i, lines) for i, lines in enumerate(listings)]
                    problems = []
                    checker.check_bricks(paths, problems)
                    self.assertEqual(len(problems), len(expected), problems)
                    for word, problem in zip(expected, problems):
                        self.assertIn(word, problem)

    def test_split_brain_report(self):
        import tempfile
        clean = "Brick a:/b\nStatus: Connected\nNumber of entries in split-brain: 0\n" * 3
        dirty = clean.replace("split-brain: 0", "split-brain: 1", 1)
        for text, expected in ((clean, 0), (dirty, 1), ("volume heal: failed\n", 1)):
            with self.subTest(text[:40]), tempfile.NamedTemporaryFile("w", suffix=".txt") as report:
                report.write(text)
                report.flush()
                problems = []
                checker.check_split_brain(report.name, problems)
                self.assertEqual(len(problems), expected)


class Answers(unittest.TestCase):
    def test_save_answers(self):
        busy = 'Cannot create file "C:\\Memos\\7.rtf". Resource temporarily unavailable'.encode()
        cases = [
            (200, workload.SAVED, "ok"),
            (200, busy, "refused"),
            (200, b'Cannot create file "C:\\Memos\\7.rtf". Read-only file system', "failed"),
            (200, b'Cannot open file "C:\\Memos\\7.rtf". Transport endpoint is not connected', "failed"),
            (200, b'Cannot create file "C:\\Memos\\8.rtf". Read-only file system', "bad"),  # another memo
            (200, b'Cannot create file "C:\\Memos\\7.rtf". ', "bad"),
            (200, b"Stream write error", "failed"),
            (200, b"Stream write error: disk full", "bad"),

            (504, b"<html>Gateway Time-out</html>", "timeout"),
            (502, b"<html>Bad Gateway</html>", "bad"),
            (500, workload.SAVED, "bad"),
        ]
        for status, body, expected in cases:
            with self.subTest(body):
                self.assertEqual(workload.save_outcome("7", status, body), expected)

    def test_read_answers(self):
        whole = workload.stored("run.c1.3.m")
        cases = [
            (200, whole, ("ok", "run.c1.3.m")),
            (200, whole[:-10], ("torn", "run.c1.3.m")),
            (200, workload.stored("run.c1.3.s").replace(b"\r\n", b"\n"), ("torn", "run.c1.3.s")),
            (200, b'Cannot open file "C:\\Memos\\7.rtf". Resource temporarily unavailable', ("refused", None)),
            (200, b'Cannot open file "C:\\Memos\\7.rtf". No such file or directory', ("failed", None)),
            (200, b"", ("bad", None)),
            (504, b"", ("timeout", None)),
            (404, whole, ("bad", None)),
        ]
        for status, body, expected in cases:
            with self.subTest(body[:40]):
                self.assertEqual(workload.read_outcome("7", status, body), expected)


if __name__ == "__main__":
    unittest.main()
