"""Joins the Nalvex and NumPy measurements into one table (and a JSON file): workload, both
times, their ratio, the figure derived from each time, and the target ratio. A fifth argument
names Nalvex's measurements under Tcl 9.0: their rows follow, marked "Tcl 9", with ids ending in
"/tcl9" in the JSON, against the same NumPy times."""

import json
import os
import sys


def load(path):
    rows = {}
    with open(path) as f:
        for line in f:
            line = line.strip()
            if line.startswith("{"):
                row = json.loads(line)
                rows[row["id"]] = row
    return rows


def figure(kind, work, seconds):
    if kind == "GB/s":
        return work / seconds / 1e9
    if kind == "GFLOP/s":
        return work / seconds / 1e9
    if kind == "ns/elem":
        return seconds / work * 1e9
    if kind == "us/call":
        return seconds / work * 1e6
    return float("nan")


def main():
    spec_path, nalvex_path, numpy_path, out_path = sys.argv[1:5]
    with open(spec_path) as f:
        spec = json.load(f)
    nalvex, numpy = load(nalvex_path), load(numpy_path)
    rows = [(ident, row, "", "") for ident, row in nalvex.items()]
    if len(sys.argv) > 5:
        rows += [(ident, row, ", Tcl 9", "/tcl9") for ident, row in load(sys.argv[5]).items()]
    kinds = {w["id"]: w for w in spec["workloads"]}
    lines, results = [], []
    header = f"{'workload':<44} {'Nalvex ms':>10} {'NumPy ms':>10} {'ratio':>7} {'Nalvex':>10} {'NumPy':>10} {'unit':<8} {'target':>7}"
    lines.append(header)
    lines.append("-" * len(header))
    for ident, row, mark, suffix in rows:
        base = ident.split("@")[0]
        w = kinds[base]
        n = row["n"]
        work = eval(w["work"], {"n": n})
        other = numpy.get(ident)
        ratio = row["seconds"] / other["seconds"] if other else float("nan")
        mine = figure(w["figure"], work, row["seconds"])
        theirs = figure(w["figure"], work, other["seconds"]) if other else float("nan")
        target = w["target"] if "@" not in ident else None
        met = "" if target is None else ("ok" if ratio <= target else "MISSED")
        label = f"{w['what'].split(',')[0]} @ n={n}{mark}"
        lines.append(f"{label:<44} {row['seconds'] * 1e3:>10.3f} {other['seconds'] * 1e3 if other else float('nan'):>10.3f} "
                     f"{ratio:>7.3f} {mine:>10.3f} {theirs:>10.3f} {w['figure']:<8} "
                     f"{'' if target is None else format(target, '.2f'):>7} {met}")
        results.append({"id": ident + suffix, "what": label, "n": n, "nalvex_seconds": row["seconds"],
                        "numpy_seconds": other["seconds"] if other else None, "ratio": ratio,
                        "figure": w["figure"], "nalvex_figure": mine, "numpy_figure": theirs,
                        "target": target})
    print("\n".join(lines))
    with open(out_path, "w") as f:
        json.dump(results, f, indent=1)


if __name__ == "__main__":
    main()
