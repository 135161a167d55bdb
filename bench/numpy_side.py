"""The NumPy side of the benchmark: the same workloads and sizes as nalvex.tcl, timed with
time.perf_counter, the best of the runs after warm-ups. A result is kept alive until the clock
has stopped and freed after it, as on Nalvex's side. Where NumPy has several ways of doing the
same work, each is timed and the fastest counts; its name goes with the time ("form").

Prints a first line {"meta": ...} (versions, threads) and then one JSON object per workload:
  {"id": ..., "n": ..., "seconds": ..., "form": ..., "threads": ...}
Usage: python3 numpy_side.py ?-quick? ?-threads T? ?-only id,id? ?-scaling?
Run with Debian's Python (/usr/bin/python3), OpenBLAS's thread count given by
OPENBLAS_NUM_THREADS (run.sh sets it to T for the threaded table, to 1 otherwise). With
-threads T only the rows that OpenBLAS can thread are timed (numpy_threads in workloads.json):
"T" on T threads, "best" on 1 and on T threads, the faster counting."""

import ctypes
import json
import os
import shutil
import sys
import tempfile
import time

import numpy as np

QUICK = "-quick" in sys.argv
# Each row runs at least MIN_RUNS times (3 once the runs have taken LONG seconds) and then on
# until BUDGET seconds of timed runs (BENCH_BUDGET where set) have gone by: the best run is the
# figure.
MIN_RUNS = 3 if QUICK else 5
BUDGET = float(os.environ.get("BENCH_BUDGET") or (0.05 if QUICK else 0.25))
MAX_RUNS = 1000
LONG = 1.5
THREADS = int(sys.argv[sys.argv.index("-threads") + 1]) if "-threads" in sys.argv else 1
SCRATCH = tempfile.mkdtemp(prefix="numpy-", dir=os.environ.get("BENCH_SCRATCH"))


def load_blas():
    # NumPy links the BLAS that Debian's alternatives choose (OpenBLAS here); its thread count is
    # set through the library that is already loaded.
    try:
        lib = ctypes.CDLL("libblas.so.3")
        lib.openblas_get_num_threads()
        return lib
    except (OSError, AttributeError):
        return None


BLAS = load_blas()


def blas_threads(count=None):
    if BLAS is None:
        return None
    if count is not None:
        BLAS.openblas_set_num_threads(count)
    return BLAS.openblas_get_num_threads()


def best(body, setup=None, warmups=1):
    """The shortest time of body(), each run after setup() (not timed); body's result is freed
    after the clock has stopped."""
    for _ in range(warmups):
        if setup:
            setup()
        kept = body()
        del kept
    shortest, spent, runs = float("inf"), 0.0, 0
    while runs < 3 or (runs < MIN_RUNS and spent < LONG) or (spent < BUDGET and runs < MAX_RUNS):
        if setup:
            setup()
        t0 = time.perf_counter()
        kept = body()
        elapsed = time.perf_counter() - t0
        del kept
        shortest = min(shortest, elapsed)
        spent += elapsed
        runs += 1
    return shortest


def best_of(forms, setup=None, warmups=1):
    """(shortest time, name of the form that took it) over NumPy's several ways of the same work."""
    times = {name: best(body, setup, warmups) for name, body in forms.items()}
    name = min(times, key=times.get)
    return times[name], name


def values(n):
    return np.sin(np.arange(n, dtype=np.float64))


def w1(n):
    a, b = np.zeros(n), np.full(n, 1.5)
    return best(lambda: a.__iadd__(b))


def w1k(n):
    a, b = np.zeros(n), np.full(n, 1.5)
    add = np.add

    def operator():
        for _ in range(1000):
            a.__iadd__(b)

    def ufunc():
        for _ in range(1000):
            add(a, b, a)

    seconds, form = best_of({"a += b": operator, "np.add(a,b,a)": ufunc})
    return seconds / 1000, form


def w2(n):
    a = np.ones(n)
    return best(lambda: a.__imul__(2.5))


def matmul(n):
    a = values(n * n).reshape(n, n)
    b = values(n * n).reshape(n, n)
    c = np.empty((n, n))
    return best_of({"np.matmul(a,b,out=c)": lambda: np.matmul(a, b, out=c), "a @ b": lambda: a @ b})


def w4(n):
    a = np.arange(n * n, dtype=np.float64).reshape(n, n)
    b = np.empty((n, n))
    return best_of({"np.ascontiguousarray(a.T)": lambda: np.ascontiguousarray(a.T),
                    "np.copyto(b,a.T)": lambda: np.copyto(b, a.T)})


def w5(n):
    items = [float(v) for v in values(n)]
    return best_of({"np.array(l)": lambda: np.array(items),
                    "np.fromiter(l,float,n)": lambda: np.fromiter(items, np.float64, n)})


def w6(n):
    a = values(n)
    return best(lambda: a.tolist())


def w6f(n):
    a = values(n)

    def run():
        for x in a.tolist():
            pass

    return best(run)


def w7w(n):
    a = values(n)
    path = os.path.join(SCRATCH, "w7.bin")
    return best(lambda: a.tofile(path))


def w7r(n):
    path = os.path.join(SCRATCH, "w7.bin")
    values(n).tofile(path)

    def readinto():
        a = np.empty(n)
        with open(path, "rb", buffering=0) as f:
            f.readinto(a)
        return a

    return best_of({"np.fromfile(path)": lambda: np.fromfile(path),
                    "readinto(np.empty(n))": readinto})


def w8w(n):
    a = values(n)
    path = os.path.join(SCRATCH, "w8.txt")
    return best(lambda: np.savetxt(path, a, fmt="%25.17g"))


def w8t(n):
    a = values(n)
    path = os.path.join(SCRATCH, "w8t.txt")
    return best(lambda: a.tofile(path, sep="\n", format="%25.17g"))


def w8r(n):
    a = values(n)
    path = os.path.join(SCRATCH, "w8.txt")
    np.savetxt(path, a, fmt="%25.17g")
    return best(lambda: np.loadtxt(path))


def w9(n):
    a = values(n * n * n).reshape(n, n, n)
    b = np.cos(np.arange(n * n, dtype=np.float64)).reshape(n, n)
    forms = {"einsum(optimize=True)": lambda: np.einsum("ijk,jl->ikl", a, b, optimize=True),
             "tensordot": lambda: np.tensordot(a, b, ([1], [0]))}
    # The 2 MB temporaries of both forms: a few warm-ups leave the allocator in the state it
    # keeps for the timed runs.
    if THREADS == 1:
        return best_of(forms, warmups=3)
    results = []
    for count in sorted({1, THREADS}):
        blas_threads(count)
        seconds, form = best_of(forms, warmups=3)
        results.append((seconds, f"{form}, {count} thread{'s' if count > 1 else ''}"))
    blas_threads(THREADS)
    return min(results)


def w10(n):
    a = values(9).reshape(3, 3)
    b = values(9).reshape(3, 3)
    c = np.empty((3, 3))
    matmul = np.matmul

    def operator():
        for _ in range(n):
            a @ b

    def into():
        for _ in range(n):
            matmul(a, b, out=c)

    return best_of({"a @ b in a loop": operator, "np.matmul(a,b,out=c) in a loop": into})


def w11(n):
    a = np.zeros(n, dtype=np.int32)
    b = np.full(n, 1.75, dtype=np.float32)
    return best_of({"np.add(a,b,out=a,casting='unsafe')": lambda: np.add(a, b, out=a, casting="unsafe"),
                    "a += b.astype(np.int32)": lambda: a.__iadd__(b.astype(np.int32))})


def w12(n):
    a = np.arange(n, dtype=np.float64) - n // 2
    m = np.empty(n, dtype=np.uint8)
    flags = m.view(np.bool_)
    return best_of({"np.greater(a,0,out=m)": lambda: np.greater(a, 0, out=m),
                    "np.greater(a,0,out=m.view(bool))": lambda: np.greater(a, 0, out=flags)})


def w13(n):
    a, start = np.empty(n), values(n)
    return best(lambda: np.exp(a, out=a), setup=lambda: np.copyto(a, start))


def w14(n):
    a = (np.arange(n) % 256).astype(np.uint8)
    return best_of({"np.multiply(a,3,out=a,casting='unsafe')": lambda: np.multiply(a, 3, out=a, casting="unsafe"),
                    "a *= 3": lambda: a.__imul__(3)})


def w15(n):
    a = np.arange(n, dtype=np.int32)
    b = np.full(n, 3, dtype=np.int32)
    return best_of({"np.add(a,b,out=a)": lambda: np.add(a, b, out=a), "a += b": lambda: a.__iadd__(b)})


def r1(n):
    a = values(n)
    return best(lambda: a.sum())


def r2(n):
    a = values(n * n).reshape(n, n)
    return best(lambda: a.sum(axis=1))


def r3(n):
    a = values(n * n).reshape(n, n)
    return best(lambda: a.sum(axis=0))


def r4(n):
    a = values(n * 8).reshape(n, 8)
    return best(lambda: a.mean(axis=0))


def r5(n):
    a = values(n * 8).reshape(n, 8)
    return best(lambda: a.std(axis=0))


def r6(n):
    a = values(n * 10000).astype(np.float32).reshape(n, 10000)
    return best(lambda: a.max(axis=1))


def r7(n):
    a = values(n * 10000).astype(np.float32).reshape(n, 10000)
    return best(lambda: a.argmax(axis=1))


def grey_image(n):
    return (values(n * 1500) * 127.5 + 127.5).astype(np.uint8).reshape(n, 1500)


def h1(n):
    a = grey_image(n)
    return best(lambda: np.bincount(a.ravel(), minlength=256))


def h2(n):
    a = grey_image(n)
    return best(lambda: np.histogram(a, 256, (0, 256)))


def s1(n):
    a = values(n)
    return best(lambda: np.sort(a))


def s2(n):
    a = values(n)
    return best(lambda: np.argsort(a, kind='stable'))


def s3(n):
    a = values(n * 1001).reshape(n, 1001)
    return best(lambda: np.median(a, axis=1))


def random_matrix(*dims):
    # The fractions of 10^4 sin(k), as nalvex.tcl makes them.
    x = np.sin(np.arange(int(np.prod(dims)), dtype=np.float64)) * 10000
    return (x - np.floor(x) - 0.5).reshape(dims)


def l1(n):
    a, b = random_matrix(n, n), random_matrix(n)
    return best(lambda: np.linalg.solve(a, b))


def l2(n):
    a = random_matrix(n, n)
    return best(lambda: np.linalg.inv(a))


def l3(n):
    a = random_matrix(n, n)
    # The determinant of such a matrix is beyond the doubles: both sides give Inf.
    with np.errstate(over="ignore"):
        return best(lambda: np.linalg.det(a))


def l4(n):
    a = random_matrix(n, n)
    return best(lambda: np.linalg.svd(a, full_matrices=False))


def l5(n):
    a = random_matrix(n, n)
    a = a + a.T
    return best(lambda: np.linalg.eigh(a))


def l6(n):
    a, b = random_matrix(n, 50), random_matrix(n)
    return best(lambda: np.linalg.lstsq(a, b, rcond=None))


def l7(n):
    a, b = random_matrix(n, 3, 3), random_matrix(n, 3)
    return best(lambda: np.linalg.solve(a, b[..., None])[..., 0])


def i1(n):
    path = os.path.join(SCRATCH, "i1.npy")
    np.save(path, np.tile(np.arange(1000, dtype=np.int64), n // 1000))
    return best_of({"np.load(path).astype(np.int32)": lambda: np.load(path).astype(np.int32),
                    "np.load(path,mmap_mode='r').astype(np.int32)": lambda: np.load(path, mmap_mode="r").astype(np.int32)})


def i2(n):
    path = os.path.join(SCRATCH, "i2.npy")
    np.save(path, np.asfortranarray(values(n * n).reshape(n, n)))
    return best_of({"np.ascontiguousarray(np.load(path))": lambda: np.ascontiguousarray(np.load(path)),
                    "np.ascontiguousarray(np.load(path,mmap_mode='r'))":
                        lambda: np.ascontiguousarray(np.load(path, mmap_mode="r"))})


def i3(n):
    path = os.path.join(SCRATCH, "i3.pgm")
    header = b"P5\n%d %d\n65535\n" % (n, n)
    with open(path, "wb") as f:
        f.write(header)
        f.write((np.arange(n * n) % 65536).astype(">u2").tobytes())
    # The header's length is known here; a reader of any file would parse it first.
    return best_of({"np.fromfile(path,'>u2',offset=h).astype(np.uint16)":
                        lambda: np.fromfile(path, dtype=">u2", offset=len(header)).astype(np.uint16).reshape(n, n),
                    "np.memmap(path,'>u2',offset=h).astype(np.uint16)":
                        lambda: np.memmap(path, dtype=">u2", mode="r", offset=len(header), shape=(n, n)).astype(np.uint16)})


def x1(n):
    t, u = np.zeros(n), np.full(n, 1.5)
    return best(lambda: t.__iadd__(u))


def x2(n):
    a, b, c = np.arange(n, dtype=np.float64), np.full(n, 1.5), np.empty(n)
    return best(lambda: np.multiply(a, b, out=c))


def x3(n):
    a = values(n * n).reshape(n, n)
    mu = np.arange(n, dtype=np.float64)
    c = np.empty((n, n))
    return best(lambda: np.subtract(a, mu, out=c))


def x4(n):
    p = values(n * 1500 * 3).reshape(n, 1500, 3)
    w = np.array([0.299, 0.587, 0.114])
    g = np.empty((n, 1500))
    return best_of({"np.matmul(p,w,out=g)": lambda: np.matmul(p, w, out=g), "p @ w": lambda: p @ w})


def x5(n):
    a = values(n * 1500).reshape(n, 1500)
    b = np.zeros((n, 1500))

    def blur():
        out = b[1:-1, 1:-1]
        np.add(a[:-2, :-2], a[:-2, 1:-1], out=out)
        for s in (a[:-2, 2:], a[1:-1, :-2], a[1:-1, 1:-1], a[1:-1, 2:], a[2:, :-2], a[2:, 1:-1], a[2:, 2:]):
            np.add(out, s, out=out)

    return best(blur)


def x6(n):
    a = values(n * n * n).reshape(n, n, n)
    b = np.cos(np.arange(n * n * n, dtype=np.float64)).reshape(n, n, n)
    c = np.empty((n, n, n))
    return best(lambda: np.matmul(a, b, out=c))


def x7(n):
    a = values(n * 10).reshape(n, 10)
    b = np.cos(np.arange(10 * n, dtype=np.float64)).reshape(10, n)
    c = values(n * 10).reshape(n, 10)
    d = np.empty((n, 10))

    def loop(body):
        def run():
            for _ in range(100):
                body()
        return run

    seconds, form = best_of({
        "einsum(optimize=True)": loop(lambda: np.einsum("ij,jk,kl->il", a, b, c, optimize=True)),
        "np.matmul(a,b@c,out=d)": loop(lambda: np.matmul(a, b @ c, out=d)),
        "np.linalg.multi_dot": loop(lambda: np.linalg.multi_dot([a, b, c]))})
    return seconds / 100, form


BENCH = {
    "W1": w1, "W1k": w1k, "W2": w2, "W3e": matmul, "W3m": matmul, "W3E": matmul, "W3M": matmul,
    "W3F": matmul, "W3G": matmul, "W4": w4, "W5": w5, "W6": w6, "W6f": w6f, "W7w": w7w, "W7r": w7r,
    "W8w": w8w, "W8t": w8t, "W8r": w8r, "W9": w9,
    "W10e": w10, "W10m": w10, "W11": w11, "W12": w12, "W13": w13, "W14": w14, "W15": w15,
    "R1": r1, "R2": r2, "R3": r3, "R4": r4, "R5": r5, "R6": r6, "R7": r7,
    "H1": h1, "H2": h2,
    "S1": s1, "S2": s2, "S3": s3,
    "L1": l1, "L2": l2, "L3": l3, "L4": l4, "L5": l5, "L6": l6, "L7": l7,
    "I1": i1, "I2": i2, "I3": i3,
    "X1": x1, "X2": x2, "X3": x3, "X4": x4, "X5": x5, "X6": x6, "X7": x7,
}


def report(ident, n, result, threads):
    seconds, form = result if isinstance(result, tuple) else (result, None)
    print(json.dumps({"id": ident, "n": n, "seconds": seconds, "form": form, "threads": threads}), flush=True)


def main():
    with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "workloads.json")) as f:
        spec = json.load(f)
    only = sys.argv[sys.argv.index("-only") + 1].split(",") if "-only" in sys.argv else None
    print(json.dumps({"meta": {"numpy": np.__version__, "blas": "OpenBLAS" if BLAS else "unknown",
                               "threads": THREADS, "blas_threads": blas_threads()}}), flush=True)
    if "-scaling" in sys.argv:
        blas_threads(1)
        for ident, sizes in spec["scaling"].items():
            for n in sizes:
                if QUICK:
                    n = max(16 if ident == "W3M" else 1, n // 10)
                report(f"{ident}@{n}", n, BENCH[ident](n), 1)
        return
    for w in spec["workloads"]:
        if only is not None and w["id"] not in only:
            continue
        mode = w.get("numpy_threads", "1") if THREADS > 1 else "1"
        if THREADS > 1 and mode == "1":
            continue                     # NumPy's single-thread time stands for it in both tables
        used = blas_threads(THREADS if mode == "T" else 1) if mode != "best" else "best"
        n = w["quick"] if QUICK else w["size"]
        report(w["id"], n, BENCH[w["id"]](n), used)
    blas_threads(THREADS)


if __name__ == "__main__":
    try:
        main()
    finally:
        shutil.rmtree(SCRATCH, ignore_errors=True)
