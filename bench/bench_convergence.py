"""Where the outer search stops at large n: each fit at the default tolerances against the same fit
with tolerances a thousand times tighter, and optionally against mgcv's gam(method = "REML").

Four cr smooths (k = 10) of Weyl-sequence covariates; the fourth covariate has no effect, so its
smooth belongs in its null space (edf 1) and its criterion flattens out as λ grows: the case where
a stopping rule measured against |V| (which grows with n) stops short. The table gives the edf of
that smooth in both fits, the largest edf difference over all smooths, how far the default fit's
criterion lies above the tight one's, iterations and times.

  python bench/bench_convergence.py                       # n = 1e6, Poisson, Gaussian, binomial
  python bench/bench_convergence.py --n 100000 --mgcv     # with gam(REML) edf and the time ratio
  python bench/bench_convergence.py --module-path DIR     # zolvi from DIR (another build) instead
"""
import argparse
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_mgcv import ROOT_ALPHAS, normal_noise, weyl  # noqa: E402

FAMILIES = ["poisson", "gaussian", "binomial"]
TERMS = [(j, "cr", 10) for j in range(4)]
# A thousand times tighter than the default tolerances (1e-5, in the criterion's units).
TIGHT = (1e-8, 1e-8)


def make_data(family, n):
    x = np.column_stack([weyl(n, a) for a in ROOT_ALPHAS[:4]])
    f = np.sin(2 * np.pi * x[:, 0]) + 1.5 * (x[:, 1] - 0.5) ** 2 + 0.5 * np.cos(3 * x[:, 2])
    u = np.clip(weyl(n, ROOT_ALPHAS[5], power=2), 1e-12, 1 - 1e-12)
    if family == "gaussian":
        y = f + 0.3 * normal_noise(n, ROOT_ALPHAS[5])
    elif family == "poisson":
        from scipy.stats import poisson
        y = poisson.ppf(u, np.exp(1.0 + 0.7 * f)).astype(np.float64)
    else:
        y = (u < 1.0 / (1.0 + np.exp(-(0.8 * f - 0.2)))).astype(np.float64)
    return x, y


def fit(native, family, x, y, tuning):
    if tuning:
        native.set_outer_tuning_override(*tuning)
    try:
        t0 = time.perf_counter()
        g = native.fit_additive(family, x, y, TERMS)
        return g, time.perf_counter() - t0
    finally:
        native.set_outer_tuning_override()


R_SCRIPT = r"""
suppressMessages(library(mgcv))
args <- commandArgs(trailingOnly = TRUE)
con <- file(args[1], "rb"); n <- as.integer(args[2])
x <- matrix(readBin(con, "double", n * 4), n, 4); y <- readBin(con, "double", n); close(con)
dat <- data.frame(y = y, x0 = x[, 1], x1 = x[, 2], x2 = x[, 3], x3 = x[, 4])
fam <- switch(args[3], gaussian = gaussian(), poisson = poisson(), binomial = binomial())
t <- system.time(g <- gam(y ~ s(x0, bs = "cr", k = 10) + s(x1, bs = "cr", k = 10) + s(x2, bs = "cr", k = 10) +
                          s(x3, bs = "cr", k = 10), data = dat, family = fam, method = "REML"))[["elapsed"]]
cat(t, sapply(g$smooth, function(s) sum(g$edf[s$first.para:s$last.para])), "\n")
"""


def mgcv_fit(family, x, y):
    fd, path = tempfile.mkstemp(suffix=".bin")
    with os.fdopen(fd, "wb") as fh:
        fh.write(np.asfortranarray(x).tobytes(order="F"))
        fh.write(y.tobytes())
    with tempfile.NamedTemporaryFile("w", suffix=".R", delete=False) as fh:
        fh.write(R_SCRIPT)
        script = fh.name
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1")
    try:
        out = subprocess.run(["Rscript", script, path, str(len(y)), family], env=env, check=True,
                             capture_output=True, text=True)
    finally:
        os.unlink(path)
        os.unlink(script)
    vals = [float(v) for v in out.stdout.split()]
    return vals[0], np.array(vals[1:])


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--n", type=int, default=1_000_000)
    ap.add_argument("--families", nargs="+", default=FAMILIES, choices=FAMILIES)
    ap.add_argument("--mgcv", action="store_true", help="also fit gam(REML) in R (minutes at n = 1e6)")
    ap.add_argument("--module-path", help="directory holding the zolvi package to use")
    args = ap.parse_args()
    if args.module_path:
        sys.path.insert(0, os.path.abspath(args.module_path))
    from zolvi import _zolvi_native as native

    print(f"n = {args.n}; tight: set_outer_tuning_override{TIGHT}")
    print("| family | null edf default | null edf tight | max edf diff | V default - V tight | converged | "
          "iters default/tight | time default/tight (s) |" + (" null edf gam | gam (s) | ours/gam time |" if args.mgcv else ""))
    print("|---|---|---|---|---|---|---|---|" + ("---|---|---|" if args.mgcv else ""))
    for family in args.families:
        x, y = make_data(family, args.n)
        g0, t0 = fit(native, family, x, y, None)
        g1, t1 = fit(native, family, x, y, TIGHT)
        e0, e1 = np.asarray(g0.edf_per_term), np.asarray(g1.edf_per_term)
        row = (f"| {family} | {e0[3]:.4f} | {e1[3]:.4f} | {np.abs(e0 - e1).max():.2e} | "
               f"{g0.reml_value - g1.reml_value:.2e} | {g0.converged}/{g1.converged} | {g0.n_iters}/{g1.n_iters} | "
               f"{t0:.2f}/{t1:.2f} |")
        if args.mgcv:
            tg, eg = mgcv_fit(family, x, y)
            row += f" {eg[3]:.4f} | {tg:.2f} | {t0 / tg:.2f} |"
        print(row, flush=True)


if __name__ == "__main__":
    main()
