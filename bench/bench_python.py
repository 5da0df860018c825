"""End-to-end timings of the Python surface on the installed package.

fit_additive with four cubic regression smooths (k = 10) at n = 100 000, Gaussian and Poisson, and
predict_ci on 100 000 new rows. Run with OPENBLAS_NUM_THREADS=1 for numbers comparable between
machines:  OPENBLAS_NUM_THREADS=1 python bench/bench_python.py [--repeat 3]
"""
import argparse
import time

import numpy as np

from zolvi import _zolvi_native as native


def truth(x):
    return (np.sin(2 * np.pi * x[:, 0]) + 1.5 * (x[:, 1] - 0.5) ** 2 + 0.5 * np.cos(3 * x[:, 2])
            + 0.3 * x[:, 3])


def best_of(repeat, fn):
    times, out = [], None
    for _ in range(repeat):
        t0 = time.perf_counter()
        out = fn()
        times.append(time.perf_counter() - t0)
    return min(times), out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--n", type=int, default=100_000)
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()
    rng = np.random.default_rng(1)
    x = rng.uniform(size=(args.n, 4))
    f = truth(x)
    terms = [(j, "cr", 10) for j in range(4)]
    cases = {
        "gaussian": f + 0.3 * rng.normal(size=args.n),
        "poisson": rng.poisson(np.exp(1.0 + 0.7 * f)).astype(float),
    }
    fits = {}
    for family, y in cases.items():
        t, g = best_of(args.repeat, lambda: native.fit_additive(family, x, y, terms))
        fits[family] = g
        s = g.fit_stats
        print(f"fit_additive {family:8s} n={args.n}: {t * 1e3:9.1f} ms  "
              f"(outer {s['outer_iterations']}, inner calls {s['inner_pirls_calls']}, "
              f"inner iterations {s['inner_pirls_iterations_total']}, converged {g.converged})")
    x_new = rng.uniform(size=(args.n, 4))
    for scale in ("link", "response"):
        t, _ = best_of(args.repeat, lambda: fits["poisson"].predict_ci(x_new, level=0.95, scale=scale))
        print(f"predict_ci {scale:8s} n_new={args.n}: {t * 1e3:9.1f} ms")
    t, _ = best_of(args.repeat, lambda: fits["poisson"].predict(x_new))
    print(f"predict             n_new={args.n}: {t * 1e3:9.1f} ms")


if __name__ == "__main__":
    main()
