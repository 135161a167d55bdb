"""The NumPy side of the benchmark: the same workloads and sizes as nalvex.tcl, timed with
time.perf_counter, the median of the runs after a warm-up. Prints one JSON object per line.
Run with Debian's Python (/usr/bin/python3) and OPENBLAS_NUM_THREADS=1."""

import json
import os
import shutil
import sys
import tempfile
import time

import numpy as np

QUICK = "-quick" in sys.argv
RUNS = 5 if QUICK else 7
SCRATCH = tempfile.mkdtemp(prefix="nalvex-bench-")


def median(fn):
    fn()
    times = []
    for _ in range(RUNS):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    times.sort()
    return times[len(times) // 2]


def values(n):
    return np.sin(np.arange(n, dtype=np.float64))


def w1(n):
    a, b = np.zeros(n), np.full(n, 1.5)
    return median(lambda: a.__iadd__(b))


def w2(n):
    a = np.ones(n)
    return median(lambda: a.__imul__(2.5))


def matmul(n):
    a = values(n * n).reshape(n, n)
    b = values(n * n).reshape(n, n)
    return median(lambda: a @ b)


def w4(n):
    a = np.arange(n * n, dtype=np.float64).reshape(n, n)
    return median(lambda: np.ascontiguousarray(a.T))


def w5(n):
    items = [float(v) for v in values(n)]
    return median(lambda: np.array(items))


def w6(n):
    a = values(n)
    return median(lambda: a.tolist())


def w6f(n):
    a = values(n)

    def run():
        for x in a.tolist():
            pass

    return median(run)


def w7(n):
    a = values(n)
    path = os.path.join(SCRATCH, "w7.bin")

    def run():
        a.tofile(path)
        np.fromfile(path, dtype=np.float64)

    return median(run)


def w8w(n):
    a = values(n)
    path = os.path.join(SCRATCH, "w8.txt")
    return median(lambda: np.savetxt(path, a, fmt="%25.17g"))


def w8r(n):
    a = values(n)
    path = os.path.join(SCRATCH, "w8.txt")
    np.savetxt(path, a, fmt="%25.17g")
    return median(lambda: np.loadtxt(path))


def w9(n):
    a = values(n * n * n).reshape(n, n, n)
    b = np.cos(np.arange(n * n, dtype=np.float64)).reshape(n, n)
    return median(lambda: np.einsum("ijk,jl->ikl", a, b, optimize=True))


def w10(n):
    a = values(9).reshape(3, 3)
    b = values(9).reshape(3, 3)

    def run():
        for _ in range(n):
            a @ b

    return median(run)


def w11(n):
    a = np.zeros(n, dtype=np.int32)
    b = np.full(n, 1.75, dtype=np.float32)
    return median(lambda: a.__iadd__(b.astype(np.int32)))


def w12(n):
    a = np.arange(n, dtype=np.float64) - n // 2
    return median(lambda: (a > 0).astype(np.uint8))


def r1(n):
    a = values(n)
    return median(lambda: a.sum())


def r2(n):
    a = values(n * n).reshape(n, n)
    return median(lambda: a.sum(axis=1))


def r3(n):
    a = values(n * n).reshape(n, n)
    return median(lambda: a.sum(axis=0))


def r4(n):
    a = values(n * 8).reshape(n, 8)
    return median(lambda: a.mean(axis=0))


def r5(n):
    a = values(n * 8).reshape(n, 8)
    return median(lambda: a.std(axis=0))


def r6(n):
    a = values(n * 10000).astype(np.float32).reshape(n, 10000)
    return median(lambda: a.max(axis=1))


def r7(n):
    a = values(n * 10000).astype(np.float32).reshape(n, 10000)
    return median(lambda: a.argmax(axis=1))


def grey_image(n):
    return (values(n * 1500) * 127.5 + 127.5).astype(np.uint8).reshape(n, 1500)


def h1(n):
    a = grey_image(n)
    return median(lambda: np.bincount(a.ravel(), minlength=256))


def h2(n):
    a = grey_image(n)
    return median(lambda: np.histogram(a, 256, (0, 256)))


def s1(n):
    a = values(n)
    return median(lambda: np.sort(a))


def s2(n):
    a = values(n)
    return median(lambda: np.argsort(a, kind='stable'))


def s3(n):
    a = values(n * 1001).reshape(n, 1001)
    return median(lambda: np.median(a, axis=1))


def random_matrix(*dims):
    # The fractions of 10^4 sin(k), as nalvex.tcl makes them.
    x = np.sin(np.arange(int(np.prod(dims)), dtype=np.float64)) * 10000
    return (x - np.floor(x) - 0.5).reshape(dims)


def l1(n):
    a, b = random_matrix(n, n), random_matrix(n)
    return median(lambda: np.linalg.solve(a, b))


def l2(n):
    a = random_matrix(n, n)
    return median(lambda: np.linalg.inv(a))


def l3(n):
    a = random_matrix(n, n)
    # The determinant of such a matrix is beyond the doubles: both sides give Inf.
    with np.errstate(over="ignore"):
        return median(lambda: np.linalg.det(a))


def l4(n):
    a = random_matrix(n, n)
    return median(lambda: np.linalg.svd(a, full_matrices=False))


def l5(n):
    a = random_matrix(n, n)
    a = a + a.T
    return median(lambda: np.linalg.eigh(a))


def l6(n):
    a, b = random_matrix(n, 50), random_matrix(n)
    return median(lambda: np.linalg.lstsq(a, b, rcond=None))


def l7(n):
    a, b = random_matrix(n, 3, 3), random_matrix(n, 3)
    return median(lambda: np.linalg.solve(a, b[..., None])[..., 0])

def i1(n):
    path = os.path.join(SCRATCH, "i1.npy")
    np.save(path, np.tile(np.arange(1000, dtype=np.int64), n // 1000))
    return median(lambda: np.load(path).astype(np.int32))


def i2(n):
    path = os.path.join(SCRATCH, "i2.npy")
    np.save(path, np.asfortranarray(values(n * n).reshape(n, n)))
    return median(lambda: np.ascontiguousarray(np.load(path)))


def i3(n):
    path = os.path.join(SCRATCH, "i3.pgm")
    header = b"P5\n%d %d\n65535\n" % (n, n)
    with open(path, "wb") as f:
        f.write(header)
        f.write((np.arange(n * n) % 65536).astype(">u2").tobytes())
    # The header's length is known here; a reader of any file would parse it first.
    return median(lambda: np.fromfile(path, dtype=">u2", offset=len(header)).astype(np.uint16).reshape(n, n))


def x1(n):
    t, u = np.zeros(n), np.full(n, 1.5)
    return median(lambda: t.__iadd__(u))


def x2(n):
    a, b, c = np.arange(n, dtype=np.float64), np.full(n, 1.5), np.empty(n)
    return median(lambda: np.multiply(a, b, out=c))


def x3(n):
    a = values(n * n).reshape(n, n)
    mu = np.arange(n, dtype=np.float64)
    c = np.empty((n, n))
    return median(lambda: np.subtract(a, mu, out=c))


def x4(n):
    p = values(n * 1500 * 3).reshape(n, 1500, 3)
    w = np.array([0.299, 0.587, 0.114])
    return median(lambda: p @ w)


def x5(n):
    a = values(n * 1500).reshape(n, 1500)
    b = np.zeros((n, 1500))

    def blur():
        out = b[1:-1, 1:-1]
        np.add(a[:-2, :-2], a[:-2, 1:-1], out=out)
        for s in (a[:-2, 2:], a[1:-1, :-2], a[1:-1, 1:-1], a[1:-1, 2:], a[2:, :-2], a[2:, 1:-1], a[2:, 2:]):
            np.add(out, s, out=out)

    return median(blur)


def x6(n):
    a = values(n * n * n).reshape(n, n, n)
    b = np.cos(np.arange(n * n * n, dtype=np.float64)).reshape(n, n, n)
    c = np.empty((n, n, n))
    return median(lambda: np.matmul(a, b, out=c))


def x7(n):
    a = values(n * 10).reshape(n, 10)
    b = np.cos(np.arange(10 * n, dtype=np.float64)).reshape(10, n)
    c = values(n * 10).reshape(n, 10)

    def run():
        for _ in range(100):
            np.einsum("ij,jk,kl->il", a, b, c, optimize=True)

    return median(run) / 100


BENCH = {
    "W1": w1, "W2": w2, "W3e": matmul, "W3m": matmul, "W3E": matmul, "W3M": matmul,
    "W4": w4, "W5": w5, "W6": w6, "W6f": w6f, "W7": w7, "W8w": w8w, "W8r": w8r, "W9": w9,
    "W10e": w10, "W10m": w10, "W11": w11, "W12": w12,
    "R1": r1, "R2": r2, "R3": r3, "R4": r4, "R5": r5, "R6": r6, "R7": r7,
    "H1": h1, "H2": h2,
    "S1": s1, "S2": s2, "S3": s3,
    "L1": l1, "L2": l2, "L3": l3, "L4": l4, "L5": l5, "L6": l6, "L7": l7,
    "I1": i1, "I2": i2, "I3": i3,
    "X1": x1, "X2": x2, "X3": x3, "X4": x4, "X5": x5, "X6": x6, "X7": x7,
}


def report(ident, n, seconds):
    print(json.dumps({"id": ident, "n": n, "seconds": seconds}), flush=True)


def main():
    with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "workloads.json")) as f:
        spec = json.load(f)
    if "-scaling" in sys.argv:
        for ident, sizes in spec["scaling"].items():
            for n in sizes:
                if QUICK:
                    n = max(16 if ident == "W3M" else 1, n // 10)
                report(f"{ident}@{n}", n, BENCH[ident](n))
    else:
        for w in spec["workloads"]:
            n = w["quick"] if QUICK else w["size"]
            report(w["id"], n, BENCH[w["id"]](n))


if __name__ == "__main__":
    try:
        main()
    finally:
        shutil.rmtree(SCRATCH, ignore_errors=True)
