"""fit_shash against mgcv's shash() on the same data, in the same run.

One cubic regression smooth (k = 10) in the location and one in the log scale, constant skewness
and tail weight, at n = 10 000 and 100 000, on two kinds of data:
  linear-scale  the log scale is linear in x1, so its smoothing parameter heads for the bound of
                the search, where the criterion is flat (the case that once ended unconverged);
  curved-scale  the log scale is sin(3 x1), so both smoothing parameters have interior optima.
For each fit it reports time, total edf, the convergence flag and, for fit_shash, the criterion
(mgcv's REML score counts the penalties' log-determinants in full, so it is a different number).
mgcv's time is its gam(..., family = shash(), method = "REML") call alone, measured inside R;
R's start-up and the data transfer are not counted. Both sides use the BLAS thread count of the
environment, so run with OPENBLAS_NUM_THREADS=1 for numbers that compare across machines:
    OPENBLAS_NUM_THREADS=1 python bench/bench_shash.py [--sizes 10000 100000] [--data linear-scale]
"""
import argparse
import os
import subprocess
import tempfile
import time

import numpy as np

from zolvi import _zolvi_native as native

R_FIT = """
suppressMessages(library(mgcv))
args <- commandArgs(trailingOnly = TRUE)
d <- read.csv(args[1])
best <- Inf
for (r in seq_len(as.integer(args[2]))) {
  t <- system.time(fit <- gam(list(y ~ s(x0, bs = "cr", k = 10), ~ s(x1, bs = "cr", k = 10), ~ 1, ~ 1),
                              family = shash(), method = "REML", data = d))[["elapsed"]]
  best <- min(best, t)
}
cat(sprintf("%.6f %s %.6f\\n", best, gsub(" ", "_", fit$outer.info$conv), sum(fit$edf)))
"""


def simulate(kind, n, seed):
    rng = np.random.default_rng(seed)
    x = rng.uniform(size=(n, 2))
    if kind == "linear-scale":
        mu = np.sin(2 * np.pi * x[:, 0]) + 0.5 * x[:, 0]
        sigma = 0.4 * np.exp(0.9 * x[:, 1] - 0.4)
        eps, delta = 0.4, 1.25
    else:
        mu = np.sin(2 * np.pi * x[:, 0])
        sigma = 0.4 * np.exp(np.sin(3 * x[:, 1]))
        eps, delta = 0.3, 1.2
    y = mu + delta * sigma * np.sinh((np.arcsinh(rng.normal(size=n)) + eps) / delta)
    return x, y


def time_native(x, y, repeat):
    best, fit = float("inf"), None
    for _ in range(repeat):
        t0 = time.perf_counter()
        fit = native.fit_shash([(0, "cr", 10)], [(1, "cr", 10)], [], [], x, y)
        best = min(best, time.perf_counter() - t0)
    return best, fit


def time_mgcv(x, y, repeat, workdir):
    data = os.path.join(workdir, "shash_bench.csv")
    np.savetxt(data, np.column_stack([x, y]), delimiter=",", header="x0,x1,y", comments="", fmt="%.17g")
    script = os.path.join(workdir, "shash_bench.R")
    with open(script, "w") as f:
        f.write(R_FIT)
    out = subprocess.run(["Rscript", script, data, str(repeat)], check=True, capture_output=True, text=True)
    seconds, conv, edf = out.stdout.split()
    return float(seconds), conv, float(edf)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sizes", type=int, nargs="+", default=[10_000, 100_000])
    ap.add_argument("--data", nargs="+", choices=["linear-scale", "curved-scale"],
                    default=["linear-scale", "curved-scale"])
    ap.add_argument("--repeat", type=int, default=1)
    args = ap.parse_args()
    print(f"OPENBLAS_NUM_THREADS={os.environ.get('OPENBLAS_NUM_THREADS', 'unset')}")
    with tempfile.TemporaryDirectory() as workdir:
        for kind in args.data:
            for n in args.sizes:
                x, y = simulate(kind, n, n)
                t_native, fit = time_native(x, y, args.repeat)
                t_mgcv, conv, edf = time_mgcv(x, y, args.repeat, workdir)
                print(f"{kind:12s} n={n:7d}  fit_shash {t_native:8.2f} s (edf {fit.edf:.2f}, "
                      f"converged {fit.converged}, laml {fit.laml:.6f})  "
                      f"mgcv {t_mgcv:8.2f} s (edf {edf:.2f}, {conv})  mgcv/fit_shash {t_mgcv / t_native:5.2f}",
                      flush=True)


if __name__ == "__main__":
    main()
