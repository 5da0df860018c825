"""Fits that cannot converge, against the same fits made ordinary, in the same run.

Each degenerate fit (extreme prior weights, responses in extreme units, separated data) must end in
about the time of its ordinary counterpart: an inner solve that cannot progress stops instead of
spending seconds per outer step. The table gives both times (best of --repeat) and their ratio.

  python bench/bench_degenerate.py [--repeat 3]
"""
import argparse
import time

import numpy as np

from zolvi import _zolvi_native as native

TERMS = [(0, "cr", 10), (1, "cr", 5), (2, "re")]


def data():
    rng = np.random.default_rng(1)
    x = rng.uniform(size=(200, 3))
    x[:, 2] = rng.integers(0, 5, 200)
    f = np.sin(2 * np.pi * x[:, 0]) + 0.5 * x[:, 1]
    return x, f, rng.gamma(4, np.exp(f) / 4), rng.poisson(np.exp(f)).astype(float)


def cases():
    x, f, y, counts = data()
    one_heavy = np.where(np.arange(200) == 17, 1e12, 1.0)
    spread = 10.0 ** np.linspace(-100, 100, 200)
    return [
        ("tweedie, one weight 1e12", lambda: native.fit_additive("tweedie", x, y, TERMS, weights=one_heavy),
         lambda: native.fit_additive("tweedie", x, y, TERMS)),
        ("Gamma, weights 1e±12", lambda: native.fit_additive("Gamma", x, y, TERMS, weights=10.0 ** np.linspace(12, -12, 200)),
         lambda: native.fit_additive("Gamma", x, y, TERMS)),
        ("poisson, weights 1e±100", lambda: native.fit_additive("poisson", x, counts, TERMS, weights=spread),
         lambda: native.fit_additive("poisson", x, counts, TERMS)),
        ("binomial, separated", lambda: native.fit_additive("binomial", x, (x[:, 0] > 0.5) * 1.0, TERMS),
         lambda: native.fit_additive("binomial", x, (np.sin(6 * x[:, 0]) > np.cos(5 * x[:, 1])) * 1.0, TERMS)),
        ("inverse gaussian, y·1e-150", lambda: native.fit_additive("inverse_gaussian", x, y * 1e-150, TERMS),
         lambda: native.fit_additive("inverse_gaussian", x, y, TERMS)),
    ]


def best(fit, repeat):
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        fit()
        times.append(time.perf_counter() - t0)
    return min(times)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()
    print("| case | degenerate (s) | ordinary (s) | ratio |")
    print("|---|---|---|---|")
    for name, degenerate, ordinary in cases():
        td, to = best(degenerate, args.repeat), best(ordinary, args.repeat)
        print(f"| {name} | {td:.4f} | {to:.4f} | {td / to:.2f} |")


if __name__ == "__main__":
    main()
