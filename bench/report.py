#!/usr/bin/env python3
"""Turns the benchmark groups' JSON files into the Markdown report.

    report.py OUT.md NOTES.md GROUP.json... [syscalls.json]

NOTES.md, the hand-written analysis, is appended to the generated tables unchanged.
"""
import datetime
import json
import os
import sys

GROUP_TITLES = {
    "inproc": "1. In process: the proxy on a local service binder",
    "ipc": "2. Across processes: the ipc layer against a raw round trip",
    "ipc-one-cpu": "2b. Across processes, every process on one CPU",
    "dbus": "3. Against D-Bus on a private bus",
    "scale": "4. Scale: client threads against a service with as many binder threads",
    "memory": "5. Memory: resident size after many calls",
    "syscalls": "8. System calls per call on each side",
}

GROUP_INTROS = {
    "inproc": "Each operation through `BpQueltTouch` on a binder of a service in the same "
              "process, against the same arguments written into a byte buffer and read back "
              "by hand followed by the same virtual call on the implementation.",
    "ipc": "Each operation through the ipc layer to the service in a child process, "
           "against a raw ping-pong over a Unix-domain stream socket with a child process "
           "carrying the same bytes each way (parcels plus the ipc layer's framing). "
           "`touchReadNodeFile/N` answers N bytes, `touchWriteNodeFile/N` sends N bytes.",
    "ipc-one-cpu": "The operations of section 2 again, with the benchmark and both child "
                   "processes pinned to one CPU (`taskset`), so that no wake-up crosses CPUs: "
                   "each round trip is the two sides' work and the kernel's, two context "
                   "switches included. On this shared virtual machine a raw round trip takes "
                   "about 4 µs on one CPU, and 6 to 13 µs across CPUs depending on the "
                   "stretch; on one CPU the paired ratios repeat within a few hundredths from "
                   "run to run, so they show what our code adds to the kernel's floor.",
    "dbus": "The same request and reply as a method call through a private `dbus-daemon` "
            "started by the benchmark (sd-bus at both ends), against our cross-process call. "
            "A bus call makes two hops each way through the daemon; ours makes one.",
    "scale": "Client threads sharing one proxy of a service with as many binder threads. The raw "
             "columns run the same number of independent raw round trips, each thread with "
             "its own peer process: how far the machine itself scales, with both ends blocking "
             "in their receives and with both ends polling up to 20 µs first. Blocking round "
             "trips scale beyond the threads where more busy CPUs wake faster; polling ones stop "
             "scaling once the pollers outnumber the CPUs. Last, 16 client threads in a child "
             "process against a service with 16 binder threads, with polling on, against the "
             "same with polling off in both processes (`QUELT_BINDER_NO_POLL=1`), in the same "
             "run; CPU a call is both processes' time over the calls.",
    "syscalls": "System calls counted by `perf stat` on the kernel's system-call tracepoints, "
                "per side, over a fixed number of calls after a warm-up, divided by it "
                "(`quelt-bench-syscalls`; unlike times, counts do not move with the load). The "
                "raw round trip carries the same bytes; the target is its figure plus one per "
                "side. Counted with polling off (`QUELT_BINDER_NO_POLL=1`): the receives that find "
                "nothing while a side polls are not in these figures, and what they cost shows "
                "in the CPU per call of sections 2 and 2b.",
    "memory": "Resident set size (VmRSS) of the client and of the service after the first "
              "and after the last call of a mix of all nine operations (64-byte strings; "
              "the version queries on a new proxy each time).",
}


def fmt_time(seconds):
    if seconds is None:
        return "-"
    if seconds >= 1e-3:
        return "%.2f ms" % (seconds * 1e3)
    if seconds >= 1e-6:
        return "%.2f µs" % (seconds * 1e6)
    return "%.1f ns" % (seconds * 1e9)


def fmt_us(us):
    return "-" if us is None else fmt_time(us * 1e-6)


def fmt_bytes(n):
    n = int(n)
    if n >= 1 << 20:
        return "%.2f MiB" % (n / float(1 << 20))
    if n >= 1 << 10:
        return "%.1f KiB" % (n / 1024.0)
    return "%d B" % n


UNIT = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}


class Bench:
    def __init__(self, raw):
        self.raw = raw
        self.name = raw.get("run_name", raw["name"])
        self.error = raw.get("error_message") if raw.get("error_occurred") else None

    def get(self, key):
        return self.raw.get(key)

    def mean(self):
        if self.error or "real_time" not in self.raw:
            return None
        return self.raw["real_time"] * UNIT[self.raw.get("time_unit", "ns")]

    def cell(self, with_percentiles=False):
        if self.error:
            return self.error
        text = fmt_time(self.mean())
        if with_percentiles and self.get("p50_us") is not None:
            text += " (p50 %s, p99 %s)" % (fmt_us(self.get("p50_us")), fmt_us(self.get("p99_us")))
        if with_percentiles and self.get("cpu_us") is not None:
            text += "; CPU %s a call" % fmt_us(self.get("cpu_us"))
        return text


def load(path):
    with open(path) as f:
        data = json.load(f)
    # With repetitions the medians stand for each benchmark; a benchmark that ran once (or
    # failed) has only its iteration entry.
    medians = {}
    singles = {}
    for raw in data.get("benchmarks", []):
        name = raw.get("run_name", raw["name"])
        if raw.get("run_type", "iteration") == "aggregate":
            if raw.get("aggregate_name") == "median":
                medians[name] = raw
        else:
            singles.setdefault(name, raw)
    # Registration order: the runs themselves may have been interleaved at random.
    rank = {}
    for raw in data.get("benchmarks", []):
        name = raw.get("run_name", raw["name"])
        key = (raw.get("family_index", 0), raw.get("per_family_instance_index", 0))
        rank[name] = min(rank.get(name, key), key)
    order = sorted(rank, key=lambda n: rank[n])
    benches = [Bench(medians.get(n) or singles[n]) for n in order if n in medians or n in singles]
    return data.get("context", {}), benches


def base_name(name):
    return name.split("/real_time")[0].split("/iterations:")[0].split("/threads:")[0]


def target_cell(b):
    t = b.get("target")
    if t is None:
        return "", ""
    label = b.get("label") or ""
    bound = "≥" if ">=" in label else "≤"
    met = b.get("target_met")
    verdict = "met" if met == 1 else "**missed**"
    return "%s %g" % (bound, t), verdict


def rate_cell(x):
    """Calls a second of a throughput row, its error, or "-" when it did not run."""
    if x is None:
        return "-"
    if x.error:
        return x.error
    return "%.0f" % x.get("items_per_second")


def ratio_cell(b):
    r = b.get("ratio")
    return "-" if r is None else "%.2f" % r


def pairs(benches, subject_prefix, baseline_prefix):
    by_name = {base_name(b.name): b for b in benches}
    rows = []
    for b in benches:
        name = base_name(b.name)
        if not name.startswith(subject_prefix + "/"):
            continue
        op = name[len(subject_prefix) + 1:]
        rows.append((op, by_name.get(baseline_prefix + "/" + op), b))
    return rows


def table(header, rows):
    out = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    for r in rows:
        out.append("| " + " | ".join(str(c) for c in r) + " |")
    return out


def group_inproc(benches):
    rows = []
    for op, base, b in pairs(benches, "proxy", "baseline") + pairs(benches, "parcel", "baseline"):
        t, met = target_cell(b)
        rows.append(["`%s`" % op, base.cell() if base else "-", b.cell(), ratio_cell(b), t, met])
    return table(["Operation", "Baseline (by hand)", "Through the proxy", "Ratio", "Target", ""],
                 rows)


def paired_cell(b):
    """The paired row's ratio, its error, or "-" when the run had none."""
    if b is None:
        return "-"
    if b.error:
        return b.error
    r = b.get("paired_ratio")
    return "-" if r is None else "%.2f" % r


def group_ipc(benches):
    by_name = {base_name(b.name): b for b in benches}
    rows = []
    for op, base, b in pairs(benches, "binder", "raw"):
        t, met = target_cell(b)
        size = fmt_bytes(b.get("bytes")) if b.get("bytes") else "-"
        rows.append(["`%s`" % op, size, base.cell(True) if base else "-", b.cell(True),
                     ratio_cell(b), paired_cell(by_name.get("paired/" + op)), t, met])
    header = ["Operation", "Bytes both ways", "Raw round trip", "Binder call", "Ratio",
              "Paired ratio", "Target", ""]
    paired = any(base_name(b.name).startswith("paired/") for b in benches)
    if not paired:
        header.pop(5)
        for r in rows:
            r.pop(5)
    out = table(header, rows)
    intro = ["", PAIRED_INTRO] if paired else []
    return (out + intro + ["", CPU_INTRO] + ipc_summary(benches) + ipc_floors(benches)
            + ipc_objects(benches))


CPU_INTRO = (
    "*CPU a call*: user and system time of both processes together, divided by the calls "
    "(`getrusage` in the benchmark, the scheduler's account of every thread of the peer or "
    "service in `/proc`). A side that polls spends CPU while it waits; one that blocks does not.")

# The small calls' targets against the two floors, on p50: a call whose two sides poll has
# to come close to the polling raw round trip and far below the blocking one.
FLOOR_BLOCKING_TARGET = 0.3
FLOOR_POLLING_TARGET = 1.3
# With every process on one CPU, paired: the small calls' median, and every row to 1 MiB.
PAIRED_SMALL_MEDIAN_TARGET = 1.12
PAIRED_EVERY_ROW_TARGET = 1.5


def ipc_floors(benches):
    """Small calls against the blocking and the polling raw round trips, by p50, with each
    row's CPU per call; only runs that had the polling rows (across CPUs) have them."""
    by_name = {base_name(b.name): b for b in benches}
    rows = []
    against = ([], [])
    for op, polling, b in pairs(benches, "binder", "rawpoll"):
        blocking = by_name.get("raw/" + op)
        if polling is None or blocking is None:
            continue

        def p50(x):
            return None if x.error else x.get("p50_us")

        def cell(x):
            if x.error:
                return x.error
            cpu = x.get("cpu_us")
            return "%s (CPU %s)" % (fmt_us(x.get("p50_us")), fmt_us(cpu))

        ratios = []
        for i, base in enumerate((blocking, polling)):
            if p50(b) and p50(base):
                ratios.append(p50(b) / p50(base))
                against[i].append(ratios[-1])
            else:
                ratios.append(None)
        rows.append(["`%s`" % op, cell(blocking), cell(polling), cell(b)]
                    + ["-" if r is None else "%.2f" % r for r in ratios])
    if not rows:
        return []
    out = ["", "Small calls against both floors (p50, with CPU a call): the blocking raw round "
               "trip, and the polling one whose two sides each poll up to 20 µs before they "
               "block.", ""]
    out += table(["Operation", "Raw, blocking", "Raw, polling", "Binder call",
                  "p50 / blocking (≤ %g)" % FLOOR_BLOCKING_TARGET,
                  "p50 / polling (≤ %g)" % FLOOR_POLLING_TARGET], rows)
    parts = [spread("against the %s floor" % label, values, bound)
             for values, label, bound in ((against[0], "blocking", FLOOR_BLOCKING_TARGET),
                                          (against[1], "polling", FLOOR_POLLING_TARGET))
             if values]
    if parts:
        out += ["", "Small calls by p50: " + "; ".join(parts) + "."]
    return out


PAIRED_INTRO = (
    "*Paired ratio*: the same raw round trip and call in one benchmark, alternating in blocks "
    "of 16 calls (2 from 64 KiB up), which side first alternating too; the binder's total "
    "time over the raw total. Both sides then run through the same moments of the machine, "
    "where the separate rows may fall into different ones.")


def median(values):
    values = sorted(values)
    mid = len(values) // 2
    return values[mid] if len(values) % 2 else (values[mid - 1] + values[mid]) / 2


def verdict(value, bound):
    return "met" if value <= bound else "**missed**"


def spread(label, values, bound):
    """A set of ratios against one upper bound, judged on the highest."""
    return "%s median %.2f, highest %.2f (target ≤ %g, %s)" % (
        label, median(values), max(values), bound, verdict(max(values), bound))


def ipc_summary(benches):
    """The figures the targets are set on: small calls as a whole, and the payload sweep,
    from the separate rows and from the paired ones."""
    by_name = {base_name(b.name): b for b in benches}
    figures = {"separate": ([], []), "paired": ([], [])}
    for op, base, b in pairs(benches, "binder", "raw"):
        parts = op.split("/")
        size = int(parts[1]) if len(parts) > 1 and parts[1].isdigit() else 0
        p = by_name.get("paired/" + op)
        for kind, r in (("separate", b.get("ratio")),
                        ("paired", None if p is None or p.error else p.get("paired_ratio"))):
            if r is not None:
                figures[kind][0 if size <= 4096 else 1].append(r)
    out = []
    for kind, label in (("separate", "Separate rows"), ("paired", "Paired rows")):
        small, sweep = figures[kind]
        if not small:
            continue
        line = ("%s, small calls (strings up to 4 KiB, %d rows): median ratio %.2f (target "
                "≤ 1.15, %s), highest %.2f (target ≤ 1.3, %s)."
                % (label, len(small), median(small), verdict(median(small), 1.15), max(small),
                   verdict(max(small), 1.3)))
        if sweep:
            line += (" Payload sweep above 4 KiB, both directions: highest ratio %.2f (target "
                     "≤ 1.3, %s)." % (max(sweep), verdict(max(sweep), 1.3)))
        out += ["", line]
        if kind == "paired":
            # Paired rows run only with every process on one CPU, where polling is off: the
            # later, tighter targets of the call that does not sleep are set on them.
            every = small + sweep
            out += ["", "Paired on one CPU, against the tighter targets: small-call median %.2f "
                        "(target ≤ %g, %s); every row up to 1 MiB, highest %.2f (target ≤ %g, %s)."
                    % (median(small), PAIRED_SMALL_MEDIAN_TARGET,
                       verdict(median(small), PAIRED_SMALL_MEDIAN_TARGET), max(every),
                       PAIRED_EVERY_ROW_TARGET, verdict(max(every), PAIRED_EVERY_ROW_TARGET))]
    return out


def ipc_objects(benches):
    """The binder-object rows of the cross-process group, when the run had them."""
    out = []
    callbacks = pairs(benches, "callback", "raw/twice/callback")
    if callbacks:
        rows = []
        for op, base, b in callbacks:
            size = fmt_bytes(b.get("bytes")) if b.get("bytes") else "-"
            rows.append(["`callback/%s`" % op, size, base.cell(True) if base else "-",
                         b.cell(True), ratio_cell(b)])
        out += ["", "### Callbacks", "", CALLBACK_INTRO, ""]
        out += table(["Call", "Bytes, four messages", "Two raw round trips", "Callback round trip",
                      "Ratio"], rows)
    by_name = {base_name(b.name): b for b in benches}
    plain = by_name.get("sendBinder/plain")
    sends = [(op, by_name.get("sendBinder/" + op)) for op in ("first", "again")]
    if plain is not None or any(b is not None for _, b in sends):
        rows = []
        for op, b in sends:
            if b is None:
                continue
            rows.append(["`sendBinder/%s`" % op, plain.cell(True) if plain else "-",
                         b.cell(True), ratio_cell(b)])
        out += ["", "### A binder in a request", "", SEND_INTRO, ""]
        out += table(["Call", "Plain call (null binder)", "With the binder", "Ratio"], rows)
    return out


CALLBACK_INTRO = (
    "The benchmark process calls the objects service in the child, which calls a callback of "
    "the benchmark process before it replies; the call back is served by the thread waiting "
    "for the reply (the benchmark process runs no thread pool). `held`: the service got the "
    "callback once before the run. `passed`: the callback travels in every call and the "
    "service lets it go afterwards, so each call also imports it, asks for its descriptor (a "
    "third round trip, nested like the callback) and releases it. The baseline makes two raw "
    "round trips per iteration with the same bytes as the call and the callback, framing "
    "and the object section included; the string is N bytes each way in both.")

SEND_INTRO = (
    "One call that carries a binder, against the same call with a null binder in its place "
    "(the same parcel bytes, no object on the wire). `first`: a new local binder every call, "
    "exported, imported by the service and released back when the call is over. `again`: "
    "the same binder every call, which the service holds meanwhile, so only the counts move.")


def group_dbus(benches):
    rows = []
    for op, base, b in pairs(benches, "binder", "dbus"):
        t, met = target_cell(b)
        r = b.get("ratio")
        faster = "-" if not r else "%.1fx" % (1.0 / r)
        rows.append(["`%s`" % op, base.cell(True) if base else "-", b.cell(True), ratio_cell(b),
                     faster, t, met])
    return table(["Call", "D-Bus", "Binder call", "Ratio", "Ours faster by", "Target", ""], rows)


SCALE_THREADS = (1, 2, 4, 8)
SCALE_TARGET = 0.9  # of the machine's own scaling, at 4 and 8 threads
MANY_THREADS = 16


def group_scale(benches):
    by_name = {base_name(b.name): b for b in benches}

    def row(kind, n):
        return by_name.get("%s/isTouchNodeSupport/%dthreads" % (kind, n))

    def ratio(x, n):
        if x is None or x.error:
            return None
        return 1.0 if n == 1 else x.get("ratio")

    def fmt(r):
        return "-" if r is None else "%.2f" % r

    rows = []
    for n in SCALE_THREADS:
        b, r, p = row("binder", n), row("raw", n), row("rawpoll", n)
        cells = [n, rate_cell(b), fmt(ratio(b, n)), rate_cell(r), fmt(ratio(r, n)), rate_cell(p),
                 fmt(ratio(p, n))]
        # How much of the machine's own scaling the binder calls keep: their ratio to one
        # thread over the raw round trips' ratio in the same run, blocking and polling.
        for base in (r, p):
            kept = None
            if n > 1 and ratio(b, n) is not None and ratio(base, n):
                kept = ratio(b, n) / ratio(base, n)
            cell = fmt(kept)
            if kept is not None and n in (4, 8):
                cell += " (%s)" % ("met" if kept >= SCALE_TARGET else "**missed**")
            cells.append(cell)
        rows.append(cells)
    out = table(["Client threads", "Binder calls/s", "Ratio to 1 thread", "Raw blocking calls/s",
                 "Ratio", "Raw polling calls/s", "Ratio",
                 "Binder / raw blocking (≥ %g at 4, 8)" % SCALE_TARGET,
                 "Binder / raw polling (≥ %g at 4, 8)" % SCALE_TARGET], rows)
    polling, blocking = row("binder", MANY_THREADS), row("blocking", MANY_THREADS)
    if polling is not None or blocking is not None:
        def cpu(x):
            if x is None or x.error or x.get("cpu_us") is None:
                return ""
            return " (CPU %s a call)" % fmt_us(x.get("cpu_us"))
        r = None if polling is None or polling.error else polling.get("ratio")
        out += ["", "%d client threads, calls/s: polling on %s%s, polling off %s%s; ratio %s "
                    "(target ≥ 1, %s)."
                % (MANY_THREADS, rate_cell(polling), cpu(polling), rate_cell(blocking),
                   cpu(blocking), fmt(r),
                   "-" if r is None else "met" if r >= 1 else "**missed**")]
    return out


def group_memory(benches):
    rows = []
    for b in benches:
        if b.error:
            rows.append([b.name, b.error, "", "", "", ""])
            continue
        first = int(b.get("calls_first"))
        total = int(b.get("calls_total"))
        met = "met" if b.get("target_met") == 1 else "**missed**"
        for who in ("client", "service"):
            rows.append([who, "%d KiB" % b.get(who + "_kib_first"),
                         "%d KiB" % b.get(who + "_kib_total"),
                         "%+d KiB" % b.get(who + "_growth_kib"),
                         "≤ %d KiB" % b.get("target"), met])
        header = ["Process", "RSS after %d calls" % first, "RSS after %d calls" % total,
                  "Growth", "Target", ""]
        return table(header, rows)
    return table(["Process", "", "", "", "", ""], rows)


def group_syscalls(data):
    if data.get("note"):
        return ["Not counted: %s." % data["note"]]

    def breakdown(side):
        calls = sorted(side["calls"].items(), key=lambda kv: -kv[1])
        return ", ".join("%s %.2f" % (name, n) for name, n in calls if n >= 0.01) or "-"

    rows = []
    for r in data.get("rows", []):
        cells = ["`%s`" % r["name"]]
        met = True
        for ours, raw in (("client", "raw_client"), ("service", "raw_peer")):
            o, w = r[ours]["per_call"], r[raw]["per_call"]
            met = met and o <= w + 1.0 + 0.05
            cells += ["%.2f" % o, "%.2f" % w]
        cells.append("met" if met else "**missed**")
        cells += [breakdown(r["client"]), breakdown(r["service"])]
        rows.append(cells)
    lines = ["%d calls per row." % data.get("calls", 0), ""] + table(
        ["Call", "Client", "Raw client", "Service", "Raw peer", "Raw + 1 per side",
         "Client's calls", "Service's calls"], rows)
    objects = data.get("object_rows", [])
    if not objects:
        return lines
    rows = []
    for r in objects:
        c, s = r["client"]["per_call"], r["service"]["per_call"]
        target = r.get("target", 0)
        cells = ["`%s`" % r["name"], "%.2f" % c, "%.2f" % s, "%.2f" % (c + s)]
        if target:
            cells += ["<= %g" % target, "met" if c + s <= target + 0.05 else "**missed**"]
        else:
            cells += ["-", "baseline"]
        cells += [breakdown(r["client"]), breakdown(r["service"])]
        rows.append(cells)
    return lines + ["", OBJECTS_SYSCALLS_INTRO, ""] + table(
        ["Call", "Client", "Service", "Both", "Target", "", "Client's calls", "Service's calls"],
        rows)


OBJECTS_SYSCALLS_INTRO = (
    "Calls that carry binder objects, as the ipc group's rows make them (`bench/ipc_bench.cpp`), "
    "against the request of the same size without a binder (`sendBinder/plain`): a new local "
    "binder in every request, exported, imported by the service and released back once the call "
    "is over (`sendBinder/first`); one the service holds already (`sendBinder/again`); a callback "
    "the service holds and calls before it replies (`callback/held/64`); the same callback passed "
    "in every call, which the service imports, calls and lets go (`callback/passed/64`). The "
    "target is for both processes together; the client's figure includes the runtime's own "
    "thread, which reads the releases the service sends.")


# The loaded pass: the small calls while stress-ng keeps every CPU of the run busy, polling on
# against polling off under the same load. Polling may not make a call slower than blocking,
# and may cost at most this much more CPU.
LOADED_TIME_TARGET = 1.0
LOADED_CPU_TARGET = 1.5
LOADED_TITLE = "2c. Across processes on a loaded machine: polling on against polling off"
LOADED_INTRO = (
    "The small calls of section 2 (strings up to 4 KiB) while `stress-ng --cpu N` runs one busy "
    "worker on each of the N CPUs the run may use (`scripts/bench.sh --loaded`), with polling "
    "on and with `QUELT_BINDER_NO_POLL=1` in both processes, taking turns under the same load. "
    "p50 per call, and CPU a call of both processes (user and system); the ratios divide the "
    "polling figure by the blocking one. Polling must not make a call slower than blocking "
    "(p50 ratio ≤ %g) nor cost more than %gx its CPU." % (LOADED_TIME_TARGET, LOADED_CPU_TARGET))


class Merged:
    """One benchmark over the loaded pass's runs: the median of each figure, the first error."""

    def __init__(self, name, runs):
        self.name = name
        self.runs = runs
        errors = [r.error for r in runs if r.error]
        self.error = errors[0] if errors and len(errors) == len(runs) else None

    def get(self, key):
        values = [r.get(key) for r in self.runs if not r.error and r.get(key) is not None]
        return median(values) if values else None


def merge_runs(runs):
    """The benchmarks of several runs of one group, each merged by name, in the first's order."""
    by_name = {}
    for benches in runs:
        for b in benches:
            by_name.setdefault(base_name(b.name), []).append(b)
    return {name: Merged(name, found) for name, found in by_name.items()}


def group_loaded(polling, blocking):
    """`polling`, `blocking`: the runs (lists of benchmarks) of either pass."""
    on = merge_runs(polling)
    off = merge_runs(blocking)
    rows = []
    worst = {"time": [], "cpu": []}
    for name, b in on.items():
        if not name.startswith("binder/"):
            continue
        base = off.get(name)

        def cell(x):
            if x is None:
                return "-"
            if x.error:
                return x.error
            return "%s (CPU %s)" % (fmt_us(x.get("p50_us")), fmt_us(x.get("cpu_us")))

        def quotient(key, bound, kind):
            if base is None or b.error or base.error or not base.get(key) or b.get(key) is None:
                return "-"
            q = b.get(key) / base.get(key)
            worst[kind].append(q)
            return "%.2f (%s)" % (q, "met" if q <= bound else "**missed**")

        rows.append(["`%s`" % name[len("binder/"):], cell(base), cell(b),
                     quotient("p50_us", LOADED_TIME_TARGET, "time"),
                     quotient("cpu_us", LOADED_CPU_TARGET, "cpu")])
    out = table(["Operation", "Polling off: p50 (CPU a call)", "Polling on: p50 (CPU a call)",
                 "p50 on / off (≤ %g)" % LOADED_TIME_TARGET,
                 "CPU on / off (≤ %g)" % LOADED_CPU_TARGET], rows)
    parts = [spread(label, worst[kind], bound)
             for kind, label, bound in (("time", "p50", LOADED_TIME_TARGET),
                                        ("cpu", "CPU a call", LOADED_CPU_TARGET))
             if worst[kind]]
    if parts:
        out += ["", "Polling on over polling off, under load: " + "; ".join(parts) + "."]
    return out


RENDER = {"inproc": group_inproc, "ipc": group_ipc, "ipc-one-cpu": group_ipc,
          "dbus": group_dbus, "scale": group_scale, "memory": group_memory}


# The peer groups: D-Bus, Cap'n Proto RPC and gRPC, each beside our calls in its own run.
# Every one has the two calls' latencies and calls per second from 1 and 4 client threads.
PEER_THREADS = (1, 4)
THREADS_NOTE = ("The thread rows count calls per second from 1 and 4 client threads (ours "
                "share one proxy of a service with 4 binder threads); their ratio is ours over "
                "the peer's, above 1 where ours makes more calls.")

GROUP_TITLES.update({
    "capnp": "6. Against Cap'n Proto RPC on a Unix socket",
    "grpc": "7. Against gRPC on a Unix socket",
})
GROUP_INTROS.update({
    "dbus": GROUP_INTROS["dbus"] + " Each client thread has its own bus connection. "
            + THREADS_NOTE,
    "capnp": "The same request and reply as a Cap'n Proto RPC call, against our cross-process "
             "call. The server is an `EzRpcServer` in a child process listening on a Unix "
             "socket: one event loop on one thread, which is how the library serves. Each "
             "client thread has one `EzRpcClient` connection and reuses the service's "
             "capability for every call, waiting on each call's promise. " + THREADS_NOTE,
    "grpc": "The same request and reply as a gRPC call, against our cross-process call. The "
            "server is gRPC's synchronous C++ server (with its own pool of threads) in a child "
            "process on a `unix:` address. Each client thread has one channel, on a connection "
            "of its own, and one stub, and makes synchronous unary calls, each with a deadline. "
            + THREADS_NOTE,
})


def peer_latency(benches, peer, label):
    rows = []
    for op, base, b in pairs(benches, "binder", peer):
        if "threads" in op:
            continue
        r = b.get("ratio")
        faster = "-" if not r else "%.1fx" % (1.0 / r)
        rows.append(["`%s`" % op, base.cell(True) if base else "-", b.cell(True), ratio_cell(b),
                     faster])
    return table(["Call", label, "Binder call", "Ratio", "Ours faster by"], rows)


def peer_threads(benches, peer, label):
    by_name = {base_name(b.name): b for b in benches}
    rows = []
    for n in PEER_THREADS:
        op = "isTouchNodeSupport/%dthreads" % n
        theirs, ours = by_name.get(peer + "/" + op), by_name.get("binder/" + op)
        ratio = "-" if ours is None or ours.error else ratio_cell(ours)
        rows.append([n, rate_cell(theirs), rate_cell(ours), ratio])
    return table(["Client threads", label + " calls/s", "Binder calls/s", "Ratio"], rows)


RENDER.update({
    "dbus": lambda b: group_dbus([x for x in b if "threads" not in x.name]) + [""]
                      + peer_threads(b, "dbus", "D-Bus"),
    "capnp": lambda b: peer_latency(b, "capnp", "Cap'n Proto") + [""]
                       + peer_threads(b, "capnp", "Cap'n Proto"),
    "grpc": lambda b: peer_latency(b, "grpc", "gRPC") + [""] + peer_threads(b, "grpc", "gRPC"),
})


def machine_repetitions(paths):
    for path in paths:
        with open(path) as f:
            for raw in json.load(f).get("benchmarks", []):
                if raw.get("repetitions"):
                    return raw["repetitions"]
    return 1


PEERS = (("dbus", "D-Bus"), ("capnp", "Cap'n Proto RPC"), ("grpc", "gRPC"))


def peers_line(paths):
    """Which peers ran: a peer whose group ran without every one of its rows failing."""
    status = {}
    for path in paths:
        if os.path.basename(path) == "syscalls.json":
            continue
        context, benches = load(path)
        group = context.get("quelt_group") or os.path.splitext(os.path.basename(path))[0]
        if group not in dict(PEERS):
            continue
        theirs = [b for b in benches if base_name(b.name).startswith(group + "/")]
        ran = [b for b in theirs if not b.error]
        if ran:
            status[group] = "ran"
        else:
            reason = theirs[0].error if theirs else "no rows"
            status[group] = "skipped (%s)" % reason
    parts = ["%s %s" % (label, status.get(g, "not in this run")) for g, label in PEERS]
    return "Peers: " + ", ".join(parts) + "."


def main():
    out_path, notes_path = sys.argv[1], sys.argv[2]
    lines = ["# Benchmarks", ""]
    machine = None
    sections = []
    loaded = {}
    for path in sys.argv[3:]:
        if os.path.basename(path) == "syscalls.json":
            with open(path) as f:
                data = json.load(f)
            sections += ["", "## " + GROUP_TITLES["syscalls"], "", GROUP_INTROS["syscalls"], ""]
            sections.extend(group_syscalls(data))
            continue
        context, benches = load(path)
        group = context.get("quelt_group") or os.path.splitext(os.path.basename(path))[0]
        if group in ("ipc-loaded", "ipc-loaded-blocking"):
            if not loaded:
                loaded_at = len(sections)
                loaded_context = context
            loaded.setdefault(group, []).append(benches)
            continue
        if machine is None:
            machine = context
        sections.append("")
        sections.append("## " + GROUP_TITLES.get(group, group))
        sections.append("")
        if group in GROUP_INTROS:
            sections.append(GROUP_INTROS[group])
            sections.append("")
        sections.extend(RENDER.get(group, group_inproc)(benches))
        if group == "scale":
            sections.append("")
            sections.append("Cores: %s online, %s usable by this run; the service had %s binder "
                            "threads." % (context.get("cores_online", "?"),
                                          context.get("cores_usable", "?"),
                                          context.get("service_threads", "?")))
    if len(loaded) == 2:
        runs = len(loaded["ipc-loaded"])
        sections[loaded_at:loaded_at] = (
            ["", "## " + LOADED_TITLE, "", LOADED_INTRO, "",
             "CPUs: %s usable by the run, as many stress-ng workers; load average as the pass "
             "began %s. The two passes took turns, %d runs each of one repetition; the figures "
             "are the medians over the runs." % (loaded_context.get("cores_usable", "?"),
                                                  loaded_context.get("load_avg", "?"), runs), ""]
            + group_loaded(loaded["ipc-loaded"], loaded["ipc-loaded-blocking"]))
    machine = machine or {}
    peers = peers_line(sys.argv[3:])
    json_dir = os.path.relpath(os.path.dirname(os.path.abspath(sys.argv[3]))) if sys.argv[3:] else "?"
    lines.append("Written by `scripts/bench.sh` on %s from the JSON files in `%s/`."
                 % (datetime.date.today().isoformat(), json_dir))
    lines.append("Every ratio divides two figures measured in the same process run. Times are "
                 "the medians of %s repetitions interleaved at random, of the mean time of a "
                 "call in each; p50 and p99 are per-call percentiles (medians over the "
                 "repetitions)." % machine_repetitions(sys.argv[3:]))
    lines.append("")
    lines.append("Machine: %s; %s cores online (%s usable by the run); %s; load average at "
                 "the start %s." % (machine.get("cpu_model", "?"), machine.get("cores_online", "?"),
                                    machine.get("cores_usable", "?"), machine.get("kernel", "?"),
                                    machine.get("load_avg", "?")))
    lines.append("")
    lines.append(peers)
    if machine.get("quick") == "1":
        lines.append("")
        lines.append("**Token workload (QUELT_BENCH_QUICK=1): these figures check that the "
                     "benchmarks run, they measure nothing.**")
    lines.extend(sections)
    if os.path.exists(notes_path):
        lines.append("")
        with open(notes_path) as f:
            lines.append(f.read().rstrip("\n"))
    with open(out_path, "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
