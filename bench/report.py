"""Joins the Nalvex and NumPy measurements into tables (and a JSON file): workload, both times,
their ratio, the target ratio, the figure derived from each time, and what each side runs.

Each side may have run several times (passes): a row's time is the best over its passes. The
first line of each measurement file is its {"meta": ...} line (versions and threads).

  report.py SPEC OUT.json --nalvex F... --numpy F... [--tcl9 F...]
            [--threads T --nalvex-threaded F... --numpy-threaded F...] [--title TEXT]

The single-thread table holds every row of --nalvex; --tcl9 adds the rows timed under Tcl 9.0,
marked "Tcl 9", with ids ending in "/tcl9" in the JSON, against the same NumPy times. With
--threads, a second table holds the rows of --nalvex-threaded against --numpy-threaded where
NumPy threads a row (numpy_threads in SPEC) and against NumPy's single-thread time otherwise; its
targets are SPEC's "threaded" expressions of T."""

import argparse
import json
import math

LABEL = 60


def load(paths):
    """(meta of the first file, {id: best row over all files})."""
    meta, rows = {}, {}
    for path in paths or []:
        with open(path) as f:
            for line in f:
                line = line.strip()
                if not line.startswith("{"):
                    continue
                row = json.loads(line)
                if "meta" in row:
                    meta = meta or row["meta"]
                    continue
                if row["id"] not in rows or row["seconds"] < rows[row["id"]]["seconds"]:
                    rows[row["id"]] = row
    return meta, rows


def figure(kind, work, seconds):
    if kind in ("GB/s", "GFLOP/s"):
        return work / seconds / 1e9
    if kind == "ns/elem":
        return seconds / work * 1e9
    if kind == "us/call":
        return seconds / work * 1e6
    return float("nan")


def number(value, digits=3):
    return "nan" if value is None or value != value else f"{value:.{digits}f}"


def millis(seconds):
    """Milliseconds with 3 decimals, or 3 significant digits below 0.1 ms (the per-call rows)."""
    if seconds is None:
        return "nan"
    ms = seconds * 1e3
    return f"{ms:.3f}" if ms >= 0.1 else f"{ms:.3g}"


def table(spec, heading, nalvex, numpy, targets, extra=None, fallback=None):
    """Prints one table; returns its rows for the JSON file. targets(w) gives a row's target or
    None; fallback holds NumPy times for rows that numpy lacks; extra(ident) an optional column."""
    kinds = {w["id"]: w for w in spec["workloads"]}
    extraName = extra("") if extra else None
    header = (f"{'workload':<{LABEL}} {'Nalvex ms':>10} {'NumPy ms':>10} {'ratio':>7} {'target':>7} {'':<6} "
              f"{'Nalvex':>10} {'NumPy':>10} {'unit':<8}" + (f" {extraName:>8}" if extra else ""))
    print("\n".join(heading))
    print(header)
    print("-" * len(header))
    results = []
    for ident, row, mark in nalvex:
        base = ident.split("@")[0]
        w = kinds[base]
        n = row["n"]
        work = eval(w["work"], {"n": n})
        other = numpy.get(ident) or (fallback or {}).get(ident)
        theirs_s = other["seconds"] if other else None
        ratio = row["seconds"] / theirs_s if theirs_s else float("nan")
        target = targets(w) if "@" not in ident else None
        met = "" if target is None else ("ok" if ratio <= target else "MISSED")
        # A row of the scaling table runs at sizes of its own: the size in the name is dropped.
        what = w["what"].rsplit(", ", 1)[0] if "@" in ident else w["what"]
        label = f"{base:<5}{what} @ n={n}{mark}"
        mine = figure(w["figure"], work, row["seconds"])
        theirs = figure(w["figure"], work, theirs_s) if theirs_s else float("nan")
        if len(label) > LABEL:
            print(label)
            label = ""
        line = (f"{label:<{LABEL}} {millis(row['seconds']):>10} {millis(theirs_s):>10} "
                f"{number(ratio):>7} {'' if target is None else format(target, '.3f'):>7} {met:<6} "
                f"{number(mine):>10} {number(theirs):>10} {w['figure']:<8}")
        if extra:
            line += f" {extra(ident):>8}"
        print(line.rstrip())
        ours = w.get("nalvex", "")
        form = other.get("form") if other else None
        if other is not None and other is (fallback or {}).get(ident):
            form = f"{form or w.get('numpy', '')} (its single-thread time)"
        print(f"       Nalvex: {ours}   NumPy: {form or w.get('numpy', '')}")
        results.append({"id": ident, "what": w["what"] + mark, "n": n, "nalvex_seconds": row["seconds"],
                        "numpy_seconds": theirs_s, "ratio": ratio, "target": target,
                        "met": None if target is None else ratio <= target,
                        "figure": w["figure"], "nalvex_figure": mine, "numpy_figure": theirs,
                        "nalvex_runs": ours, "numpy_runs": form or w.get("numpy", ""),
                        "numpy_threads": other.get("threads") if other else None})
    return results


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("spec")
    parser.add_argument("out")
    parser.add_argument("--nalvex", nargs="+", required=True)
    parser.add_argument("--numpy", nargs="+", required=True)
    parser.add_argument("--tcl9", nargs="*")
    parser.add_argument("--threads", type=int)
    parser.add_argument("--nalvex-threaded", nargs="*")
    parser.add_argument("--numpy-threaded", nargs="*")
    parser.add_argument("--title", default="Single thread")
    args = parser.parse_args()
    with open(args.spec) as f:
        spec = json.load(f)

    nxMeta, nx = load(args.nalvex)
    npMeta, np1 = load(args.numpy)
    rows = [(ident, row, "") for ident, row in nx.items()]
    tcl9Meta, tcl9 = load(args.tcl9)
    rows += [(ident, row, ", Tcl 9") for ident, row in tcl9.items()]
    passes = f"best over {len(args.nalvex)} process{'es' if len(args.nalvex) > 1 else ''} a side"
    heading = [f"{args.title}: Nalvex {nxMeta.get('nalvex', '?')} on Tcl {nxMeta.get('tcl', '?')}"
               + (f" and {tcl9Meta.get('tcl')}" if tcl9 else "")
               + f", {nxMeta.get('threads', '?')} thread(s) (nalvex::configure -threads 1); NumPy {npMeta.get('numpy', '?')}, "
               f"{npMeta.get('blas', '?')} on {npMeta.get('blas_threads', '?')} thread(s)",
               f"Best run of each row, {passes}; results freed after the clock on both sides."]
    single = table(spec, heading, rows, np1, lambda w: w["target"])
    for row in single:
        if row["what"].endswith(", Tcl 9"):
            row["id"] += "/tcl9"
    if nxMeta.get("note"):
        print(f"Note: {nxMeta['note']}")
    out = {"single": {"threads": {"nalvex": nxMeta.get("threads"), "numpy": npMeta.get("blas_threads")},
                      "nalvex": nxMeta, "numpy": npMeta, "rows": single}}

    if args.threads:
        T = args.threads
        ntMeta, nt = load(args.nalvex_threaded)
        _, npt = load(args.numpy_threaded)

        def target(w):
            expression = w.get("threaded")
            if expression is None:
                return None
            value = eval(str(expression), {"T": T, "sqrt": math.sqrt})
            return None if value is None else float(value)

        def speedup(ident):
            if not ident:
                return "x 1-thr"
            mine = nx.get(ident)
            return number(mine["seconds"] / nt[ident]["seconds"], 2) if mine else ""

        print()
        heading = [f"Threaded, T = {T}: Nalvex on {ntMeta.get('threads', '?')} thread(s) (nalvex::configure -threads {T}); "
                   f"NumPy with OpenBLAS on {T} threads",
                   f"where it threads (matrix products; einsum/tensordot on the faster of 1 and {T}), "
                   f"else its single-thread time (element-wise work is single-threaded by design)."]
        threaded = table(spec, heading, [(ident, row, "") for ident, row in nt.items()], npt, target,
                         extra=speedup, fallback=np1)
        print(f"(x 1-thr: Nalvex's single-thread time over its time on {ntMeta.get('threads', '?')} thread(s).)")
        if ntMeta.get("note"):
            print(f"Note: {ntMeta['note']}")
        out["threaded"] = {"T": T, "threads": {"nalvex": ntMeta.get("threads"), "numpy_blas": T},
                           "nalvex": ntMeta, "rows": threaded}

    with open(args.out, "w") as f:
        json.dump(out, f, indent=1)


if __name__ == "__main__":
    main()
