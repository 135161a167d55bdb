#!/usr/bin/env python3
"""The layers of the package, checked on its object files: every symbol an object takes from
another must come from a module of the same layer or one below it, and no modules may take from
each other in a circle. Reads the objects with nm, so that calls through macros, templates and
tables count as the linker sees them.

    layers.py OBJECT_DIR
"""

import collections
import pathlib
import subprocess
import sys

# From the bottom up; a module may use its own layer and those below it.
LAYERS = [
    ["tensorBasics", "tensorThreads"],
    ["tensorRegistry", "tensorConv", "tensorConvFormat"],
    ["tensorOps", "tensorOpsAvx2", "tensorOpsCompare", "tensorOpsGemm", "tensorOpsProduct",
     "tensorOpsShape", "tensorOpsTransform", "tensorOpsReduce", "tensorOpsReduceAvx2",
     "tensorOpsSort", "tensorOpsScan", "tensorOpsLinalg"],
    ["tensorIO", "tensorIONpy", "tensorIOPnm", "tensorIOPhoto"],
    ["tensorGetNumArr", "tensorExprParse", "tensorExprEval", "tensorExprProgram", "tensorExprCmd"],
    ["tensorCmdWords", "tensorCmdOperand", "tensorCmdShape", "tensorCmdTransform", "tensorCmdInfo",
     "tensorCmdReduce", "tensorCmdSort", "tensorCmdScan", "tensorCmdLinalg", "tensorCmd"],
    ["nalvexStubInit"],
    ["nalvexInit"],
]
LAYER_OF = {name: level for level, names in enumerate(LAYERS) for name in names}


def symbols(obj):
    out = subprocess.run(["nm", "--defined-only", "-g", str(obj)], capture_output=True, text=True,
                         check=True).stdout
    defined = {line.split()[2] for line in out.splitlines() if len(line.split()) == 3}
    out = subprocess.run(["nm", "-u", str(obj)], capture_output=True, text=True, check=True).stdout
    used = {line.split()[-1] for line in out.splitlines() if line.strip()}
    return defined, used


def main():
    objects = sorted(pathlib.Path(sys.argv[1]).glob("*.o"))
    modules = {obj.name.split(".")[0]: obj for obj in objects}
    faults = [f"{name}: a module of no layer" for name in modules if name not in LAYER_OF]
    faults += [f"{name}: listed but not built" for name in LAYER_OF if name not in modules]
    definer, uses = {}, {}
    for name, obj in modules.items():
        defined, used = symbols(obj)
        uses[name] = used
        for symbol in defined:
            definer.setdefault(symbol, name)
    edges = collections.defaultdict(set)
    for name, used in uses.items():
        for symbol in used:
            other = definer.get(symbol)
            if other and other != name:
                edges[name].add(other)
    for name in sorted(edges):
        for other in sorted(edges[name]):
            if name in LAYER_OF and other in LAYER_OF and LAYER_OF[other] > LAYER_OF[name]:
                faults.append(f"{name} (layer {LAYER_OF[name]}) uses {other} (layer {LAYER_OF[other]})")

    # A circle within a layer: depth-first search for an edge back to a module on the path.
    state = {}

    def visit(name, path):
        state[name] = "open"
        for other in sorted(edges[name]):
            if state.get(other) == "open":
                faults.append("circle: " + " -> ".join(path[path.index(other):] + [other]))
            elif other not in state:
                visit(other, path + [other])
        state[name] = "done"

    for name in sorted(modules):
        if name not in state:
            visit(name, [name])

    if faults:
        print("\n".join(faults))
        return 1
    print(f"{len(modules)} modules in {len(LAYERS)} layers, "
          f"{sum(len(e) for e in edges.values())} uses between them, all downwards")
    return 0


if __name__ == "__main__":
    sys.exit(main())
