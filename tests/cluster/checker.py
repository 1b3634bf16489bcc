"""Checks the history of a cluster run (see workload.py) and what the bricks
hold afterwards.

    checker.py HISTORY [--bricks LISTING...] [--split-brain FILE] [--fault-window START END]

Each memo is a register: a save writes its text, a read returns the text.
The history of every memo must be linearizable: there must be one order of
its operations, each taking effect at an instant between its start and its
end, in which every read returns the text of the save before it. A save
refused by the sharing rule has no effect and is left out; a save that
failed otherwise, or got no answer, may have taken effect at any time after
it began, or never; reads that returned no memo say nothing and are left
out. The search is Wing and Gong's, with Lowe's cache of the (operations
taken, register value) pairs already tried.

Beyond that: no read returns a text no save wrote, or part of one; every
failure is an open or create message or a timeout; the bricks (listings of
"SHA256  NAME" of the memo directory, one file a brick) hold the same memos
and no temporary file; the split-brain report lists no entry.
Prints a summary; exits 1 when anything is wrong.
"""

import argparse
import collections
import json
import math
import re
import sys

TEMPORARY = re.compile(r"^\.\d+\.rtf\.[0-9a-f]{16}\.tmp$")


class Entry:
    __slots__ = ("index", "call", "time", "match", "prev", "next")

    def __init__(self, index, call, time):
        self.index, self.call, self.time = index, call, time
        self.match = self.prev = self.next = None


def register_step(state, op):
    """(allowed, new state) of OP on a register holding STATE."""
    if op["f"] == "write":
        return True, op["value"]
    return op["value"] == state, state


def linearizable(ops, step=register_step, initial=None, budget=2_000_000):
    """True, False, or None when the search gave up after BUDGET steps.
    OPS: dicts with "start" and "end" (None: may take effect at any time
    after its start, or never) and what STEP reads."""
    events = []
    for index, op in enumerate(ops):
        events.append((op["start"], 0, index))
        events.append((math.inf if op["end"] is None else op["end"], 1, index))
    # At equal times calls come first: the operations overlap.
    events.sort(key=lambda event: (event[0], event[1]))
    head = Entry(-1, False, -math.inf)
    last = head
    calls = {}
    for time, kind, index in events:
        entry = Entry(index, kind == 0, time)
        if entry.call:
            calls[index] = entry
        else:
            calls[index].match = entry
        entry.prev, last.next = last, entry
        last = entry

    def lift(entry):
        entry.prev.next = entry.next
        if entry.next is not None:
            entry.next.prev = entry.prev
        match = entry.match
        match.prev.next = match.next
        if match.next is not None:
            match.next.prev = match.prev

    def unlift(entry):
        match = entry.match
        match.prev.next = match
        if match.next is not None:
            match.next.prev = match
        entry.prev.next = entry
        if entry.next is not None:
            entry.next.prev = entry

    state, taken, stack, seen = initial, 0, [], set()
    entry = head.next
    steps = 0
    while head.next is not None:
        steps += 1
        if steps > budget:
            return None
        if entry.call:
            allowed, after = step(state, ops[entry.index])
            if allowed:
                now = taken | (1 << entry.index)
                if (now, after) not in seen:
                    seen.add((now, after))
                    stack.append((entry, state))
                    state, taken = after, now
                    lift(entry)
                    entry = head.next
                    continue
            entry = entry.next
        else:
            # An operation ended that no order so far could take: undo the
            # last one taken and try the next candidate after it.
            if not stack:
                return False
            entry, state = stack.pop()
            taken &= ~(1 << entry.index)
            unlift(entry)
            entry = entry.next
    return True


def register_ops(history):
    """The operations of one memo that say something about its value. A
    save with no answer that no read saw is left out: it may be taken as
    having had no effect, which keeps the search small when many saves fail
    (while quorum is lost, say)."""
    seen = {op["value"] for op in history if op["f"] == "read" and op["outcome"] == "ok"}
    ops = []
    for op in history:
        if op["f"] == "write":
            if op["outcome"] == "refused":
                continue
            end = op["end"] if op["outcome"] == "ok" else None
            if end is None and op["value"] not in seen:
                continue
            ops.append({"f": "write", "value": op["value"], "start": op["start"], "end": end})

        elif op["outcome"] == "ok":
            ops.append({"f": "read", "value": op["value"], "start": op["start"], "end": op["end"]})
    return ops


def stale_reads(ops):
    """Reads that returned a text when a save of another had begun after that
    text's save had ended, and had ended before the read began."""
    writes = [op for op in ops if op["f"] == "write"]
    found = []
    for read in (op for op in ops if op["f"] == "read"):
        mine = [w for w in writes if w["value"] == read["value"]]
        if not mine:
            continue
        for later in writes:
            if later["end"] is None or later["value"] == read["value"] or later["end"] >= read["start"]:
                continue
            if all(w["end"] is not None and later["start"] > w["end"] for w in mine):
                found.append((read, later))
                break
    return found


def check_history(history, problems):
    """Adds what is wrong to PROBLEMS; returns counts by outcome."""
    counts = collections.Counter()
    written = {op["value"] for op in history if op["f"] == "write"}
    for op in history:
        counts[op["outcome"]] += 1
        if op["outcome"] in ("bad", "torn"):
            problems.append("%s of memo %s by %s: %s answer: %s" % (
                op["f"], op["key"], op["client"], op["outcome"], op.get("answer", "")))
        if op["f"] == "read" and op["outcome"] == "ok" and op["value"] not in written:
            problems.append("read of memo %s returned %s, which no save wrote" % (op["key"], op["value"]))
    by_key = collections.defaultdict(list)
    for op in history:
        by_key[op["key"]].append(op)
    for key, ops in sorted(by_key.items()):
        registers = register_ops(ops)
        result = linearizable(registers)
        if result is None:
            problems.append("memo %s: the search gave up (%d operations)" % (key, len(registers)))
        elif not result:
            finals = [op for op in ops if op["client"].startswith("final")]
            during = register_ops([op for op in ops if not op["client"].startswith("final")])
            if finals and linearizable(during):
                problems.append("memo %s: what the memo reads after healing is not the last acknowledged save: %s" % (
                    key, ", ".join(op.get("value", op["outcome"]) for op in finals)))
            else:
                problems.append("memo %s: not linearizable (%d operations)" % (key, len(registers)))
            for read, later in stale_reads(registers)[:3]:
                problems.append("  read of %s at %.3f-%.3f after the save of %s ended at %.3f" % (
                    read["value"], read["start"], read["end"], later["value"], later["end"]))
    return counts


def read_listing(path):
    files = {}
    with open(path, encoding="utf-8") as listing:
        for line in listing:
            digest, name = line.rstrip("\n").split(None, 1)
            files[name] = digest
    return files


def check_bricks(paths, problems):
    listings = [read_listing(path) for path in paths]
    for path, files in zip(paths, listings):
        for name in files:
            if TEMPORARY.match(name):
                problems.append("%s: temporary file %s left" % (path, name))
            elif not re.match(r"^\d+\.rtf$", name):
                problems.append("%s: unexpected file %s" % (path, name))
    for path, files in zip(paths[1:], listings[1:]):
        if files != listings[0]:
            differing = sorted(name for name in set(files) | set(listings[0]) if files.get(name) != listings[0].get(name))
            problems.append("%s differs from %s: %s" % (path, paths[0], " ".join(differing[:5])))


def check_split_brain(path, problems):
    with open(path, encoding="utf-8", errors="replace") as report:
        text = report.read()
    counts = [int(n) for n in re.findall(r"Number of entries in split-brain: (\d+)", text)]
    if not counts or any(counts):
        problems.append("split-brain report: " + " / ".join(text.split("\n")[:12]))


def summary(history, counts, window):
    """One line: operations by outcome, and the longest answer."""
    line = "%d operations: %d ok, %d refused, %d failed, %d timed out, %d other" % (
        len(history), counts["ok"], counts["refused"], counts["failed"], counts["timeout"],
        counts["bad"] + counts["torn"])
    if history:
        line += "; longest %.1f s" % max(op["end"] - op["start"] for op in history)
    if window and history:
        inside = [op for op in history if op["start"] < window[1] and op["end"] > window[0]]
        ok = [op for op in inside if op["outcome"] == "ok"]
        line += "; during the fault %d operations, %d ok" % (len(inside), len(ok))
    return line


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("history")
    parser.add_argument("--bricks", nargs="*", default=[])
    parser.add_argument("--split-brain")
    parser.add_argument("--fault-window", nargs=2, type=float)
    args = parser.parse_args()
    with open(args.history, encoding="utf-8") as lines:
        history = [json.loads(line) for line in lines if line.strip()]
    problems = []
    counts = check_history(history, problems)
    if args.bricks:
        check_bricks(args.bricks, problems)
    if args.split_brain:
        check_split_brain(args.split_brain, problems)
    failures = collections.Counter(op.get("answer", "")[4:].split(". ", 1)[-1]
                                   for op in history if op["outcome"] == "failed")
    print("   " + summary(history, counts, args.fault_window) + "; anomalies: %d" % len(problems))
    for reason, n in failures.most_common():
        print("   failed %d times: %s" % (n, reason))
    for problem in problems[:20]:
        print("   ANOMALY " + problem)
    sys.exit(1 if problems else 0)


if __name__ == "__main__":
    main()
