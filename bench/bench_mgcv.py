"""Fit times against R's mgcv on the same data, in the same run.

Every case is fitted by zolvi (in a fresh process, once with one BLAS thread and once with the
BLAS library's default number of threads) and by mgcv's bam(method = "fREML", discrete = TRUE),
bam(method = "fREML") and gam(method = "REML") (R with one BLAS thread). Times are the best of
--repeat fits; the table gives them as ratios to bam discrete, which is the reference, together
with the total edf of each fit and the peak resident set size of the zolvi process (and its rise
during the fit, against the size of the model matrix).

The data are RNG-free: covariates are Weyl sequences frac(i·α), noise comes from a quadratic
Weyl sequence through the normal quantile, so R reads exactly the numbers Python fitted.

  python bench/bench_mgcv.py                      # every case
  python bench/bench_mgcv.py --cases gaussian_1e5 te_1e5 --repeat 3
  python bench/bench_mgcv.py --concurrency        # 8 Poisson fits on 8 Python threads at once
  python bench/bench_mgcv.py --no-gam             # leave out gam(REML) (slow at n = 1e6)
  python bench/bench_mgcv.py --module-path DIR     # zolvi from DIR (another build) instead
"""
import argparse
import json
import math
import os
import resource
import subprocess
import sys
import tempfile
import threading
import time

import numpy as np
from scipy.special import ndtri

ROOT_ALPHAS = [math.sqrt(2.0), math.sqrt(3.0), math.sqrt(5.0), math.sqrt(7.0), math.sqrt(11.0), math.sqrt(13.0)]


def weyl(n, alpha, power=1):
    i = np.arange(1, n + 1, dtype=np.float64)
    # (i^power · α) mod 1 with the integer part of α taken out first to keep the products small.
    frac_alpha = alpha - math.floor(alpha)
    if power == 1:
        return np.mod(i * frac_alpha, 1.0)
    # i² · α mod 1 without losing digits: (i mod m)² differs from i² by a multiple of m.
    return np.mod(np.mod(i * i, 1e6) * frac_alpha + np.floor(i * i / 1e6) * np.mod(1e6 * frac_alpha, 1.0), 1.0)


def normal_noise(n, alpha):
    u = weyl(n, alpha, power=2)
    return ndtri(np.clip(u, 1e-12, 1 - 1e-12))


def smooth_truth(x):
    return (np.sin(2 * np.pi * x[:, 0]) + 1.5 * (x[:, 1] - 0.5) ** 2 + 0.5 * np.cos(3 * x[:, 2])
            + 0.3 * x[:, 3])


CASES = {
    # name: (family, n, kind)
    "gaussian_1e5": ("gaussian", 100_000, "additive"),
    "gaussian_1e6": ("gaussian", 1_000_000, "additive"),
    "poisson_1e5": ("poisson", 100_000, "additive"),
    "poisson_1e6": ("poisson", 1_000_000, "additive"),
    "binomial_1e5": ("binomial", 100_000, "additive"),
    "binomial_1e6": ("binomial", 1_000_000, "additive"),
    "te_1e5": ("gaussian", 100_000, "te"),
    "re_1e5": ("gaussian", 100_000, "re"),
}


def make_data(case):
    family, n, kind = CASES[case]
    if kind == "additive":
        x = np.column_stack([weyl(n, a) for a in ROOT_ALPHAS[:4]])
        f = smooth_truth(x)
        terms = [(j, "cr", 10) for j in range(4)]
        p = 1 + 4 * 9
    elif kind == "te":
        x = np.column_stack([weyl(n, a) for a in ROOT_ALPHAS[:2]])
        f = np.sin(2 * np.pi * x[:, 0]) * np.cos(np.pi * x[:, 1]) + 0.5 * x[:, 1]
        terms = [((0, 1), "te", (10, 10))]
        p = 1 + 10 * 10 - 1
    else:
        levels = 1000
        g = np.floor(weyl(n, ROOT_ALPHAS[4]) * levels)
        effect = 0.5 * ndtri(np.clip(weyl(levels, ROOT_ALPHAS[5], power=2), 1e-12, 1 - 1e-12))
        x0 = weyl(n, ROOT_ALPHAS[0])
        x = np.column_stack([x0, g])
        f = np.sin(2 * np.pi * x0) + effect[g.astype(int)]
        terms = [(0, "cr", 10), (1, "re")]
        p = 1 + 9 + levels
    if family == "gaussian":
        y = f + 0.3 * normal_noise(n, ROOT_ALPHAS[5])
    elif family == "poisson":
        mu = np.exp(1.0 + 0.7 * f)
        # Inverse CDF of the Poisson at a deterministic uniform.
        from scipy.stats import poisson
        y = poisson.ppf(np.clip(weyl(n, ROOT_ALPHAS[5], power=2), 1e-12, 1 - 1e-12), mu).astype(np.float64)
    else:
        prob = 1.0 / (1.0 + np.exp(-(0.8 * f - 0.2)))
        y = (weyl(n, ROOT_ALPHAS[5], power=2) < prob).astype(np.float64)
    return family, x, y, terms, p


def rss_mb():
    with open("/proc/self/statm") as fh:
        return int(fh.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 2**20


# ---- zolvi worker: one case, in its own process -------------------------------------------------

def use_module_path():
    path = os.environ.get("ZOLVI_BENCH_MODULE_PATH")
    if path:
        sys.path.insert(0, path)


def worker(case, repeat):
    use_module_path()
    from zolvi import _zolvi_native as native
    family, x, y, terms, p = make_data(case)
    before = rss_mb()
    times, g = [], None
    for _ in range(repeat):
        t0 = time.perf_counter()
        g = native.fit_additive(family, x, y, terms)
        times.append(time.perf_counter() - t0)
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    print(json.dumps({"time": min(times), "edf": float(g.edf_total), "converged": bool(g.converged),
                      "peak_mb": peak, "before_mb": before, "model_mb": x.shape[0] * p * 8 / 2**20,
                      "reml": float(g.reml_value)}))


def run_ours(case, repeat, threads):
    env = dict(os.environ)
    if threads == "one":
        env["OPENBLAS_NUM_THREADS"] = "1"
    else:
        env.pop("OPENBLAS_NUM_THREADS", None)
        env.pop("OMP_NUM_THREADS", None)
    out = subprocess.run([sys.executable, os.path.abspath(__file__), "--worker", case, "--repeat", str(repeat)],
                         env=env, check=True, capture_output=True, text=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


# ---- mgcv ---------------------------------------------------------------------------------------

R_SCRIPT = r"""
suppressMessages(library(mgcv))
args <- commandArgs(trailingOnly = TRUE)
path <- args[1]; n <- as.integer(args[2]); d <- as.integer(args[3]); kind <- args[4]
family <- args[5]; repeat_n <- as.integer(args[6]); methods <- strsplit(args[7], ",")[[1]]
con <- file(path, "rb")
x <- matrix(readBin(con, "double", n * d), n, d)
y <- readBin(con, "double", n)
close(con)
dat <- data.frame(y = y)
for (j in seq_len(d)) dat[[paste0("x", j - 1)]] <- x[, j]
fam <- switch(family, gaussian = gaussian(), poisson = poisson(), binomial = binomial())
if (kind == "additive") {
  form <- y ~ s(x0, bs = "cr", k = 10) + s(x1, bs = "cr", k = 10) + s(x2, bs = "cr", k = 10) + s(x3, bs = "cr", k = 10)
} else if (kind == "te") {
  form <- y ~ te(x0, x1, bs = c("cr", "cr"), k = c(10, 10))
} else {
  dat$x1 <- factor(dat$x1)
  form <- y ~ s(x0, bs = "cr", k = 10) + s(x1, bs = "re")
}
fit_one <- function(m) {
  if (m == "bam_discrete") return(bam(form, data = dat, family = fam, method = "fREML", discrete = TRUE))
  if (m == "bam_fREML") return(bam(form, data = dat, family = fam, method = "fREML"))
  gam(form, data = dat, family = fam, method = "REML")
}
for (m in methods) {
  best <- Inf
  # gam(REML) is there for its edf and as a landmark: one fit is enough.
  for (r in seq_len(if (m == "gam_REML") 1 else repeat_n)) {
    gc()
    t <- system.time(g <- fit_one(m))[["elapsed"]]
    best <- min(best, t)
  }
  cat(sprintf("%s %.6f %.10g\n", m, best, sum(g$edf)))
}
"""


def run_mgcv(case, repeat, methods, data_path, x, family):
    kind = CASES[case][2]
    with tempfile.NamedTemporaryFile("w", suffix=".R", delete=False) as fh:
        fh.write(R_SCRIPT)
        script = fh.name
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1")
    try:
        out = subprocess.run(["Rscript", script, data_path, str(x.shape[0]), str(x.shape[1]), kind, family,
                              str(repeat), ",".join(methods)], env=env, check=True, capture_output=True, text=True)
    finally:
        os.unlink(script)
    res = {}
    for line in out.stdout.strip().splitlines():
        m, t, edf = line.split()
        res[m] = {"time": float(t), "edf": float(edf)}
    return res


def write_data(x, y):
    fd, path = tempfile.mkstemp(suffix=".bin")
    with os.fdopen(fd, "wb") as fh:
        # R reads column-major.
        fh.write(np.asfortranarray(x).tobytes(order="F"))
        fh.write(y.astype(np.float64).tobytes())
    return path


def table(args):
    rows = []
    for case in args.cases:
        methods = ["bam_discrete", "bam_fREML"] + ([] if args.no_gam or case in args.gam_skip else ["gam_REML"])
        family, x, y, terms, p = make_data(case)
        path = write_data(x, y)
        try:
            # Interleaved, so that both sides see the same load on a shared machine.
            ours1 = run_ours(case, args.repeat, "one")
            r = run_mgcv(case, args.repeat, methods, path, x, family)
            oursd = run_ours(case, args.repeat, "default")
        finally:
            os.unlink(path)
        rows.append((case, ours1, oursd, r))
        print_row(case, ours1, oursd, r, flush=True)
    return rows


HEADER_PRINTED = [False]


def print_row(case, ours1, oursd, r, flush=False):
    if not HEADER_PRINTED[0]:
        print("| case | ours 1 thr (s) | ours default (s) | default/1 | bam discrete (s) | ratio 1 thr | "
              "ratio default | bam fREML (s) | gam REML (s) | edf ours | edf gam | peak RSS MB (rise) | model MB |")
        print("|---|---|---|---|---|---|---|---|---|---|---|---|---|")
        HEADER_PRINTED[0] = True
    bd = r["bam_discrete"]["time"]
    gam = r.get("gam_REML")
    print(f"| {case} | {ours1['time']:.3f} | {oursd['time']:.3f} | {oursd['time'] / ours1['time']:.2f} | {bd:.3f} | "
          f"{ours1['time'] / bd:.2f} | {oursd['time'] / bd:.2f} | {r['bam_fREML']['time']:.3f} | "
          f"{gam['time'] if gam else float('nan'):.3f} | {ours1['edf']:.4f} | "
          f"{gam['edf'] if gam else float('nan'):.4f} | {ours1['peak_mb']:.0f} ({ours1['peak_mb'] - ours1['before_mb']:.0f}) | "
          f"{ours1['model_mb']:.0f} |", flush=flush)


# ---- concurrent fits ----------------------------------------------------------------------------

def concurrency_worker(n_fits, n):
    use_module_path()
    from zolvi import _zolvi_native as native
    x = np.column_stack([weyl(n, a) for a in ROOT_ALPHAS[:4]])
    f = smooth_truth(x)
    from scipy.stats import poisson
    y = poisson.ppf(np.clip(weyl(n, ROOT_ALPHAS[5], power=2), 1e-12, 1 - 1e-12), np.exp(1.0 + 0.7 * f))
    terms = [(j, "cr", 10) for j in range(4)]
    native.fit_additive("poisson", x, y, terms)  # warm-up: pages, BLAS pool
    best_seq, best_conc = float("inf"), float("inf")
    for _ in range(3):
        t0 = time.perf_counter()
        for _ in range(n_fits):
            native.fit_additive("poisson", x, y, terms)
        best_seq = min(best_seq, time.perf_counter() - t0)
        threads = [threading.Thread(target=native.fit_additive, args=("poisson", x, y, terms)) for _ in range(n_fits)]
        t0 = time.perf_counter()
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        best_conc = min(best_conc, time.perf_counter() - t0)
    print(json.dumps({"sequential": best_seq, "concurrent": best_conc}))


def concurrency(args):
    print(f"| BLAS threads | {args.fits} fits one after another (s) | {args.fits} fits at once (s) | speed-up |")
    print("|---|---|---|---|")
    for threads in ("one", "default"):
        env = dict(os.environ)
        if threads == "one":
            env["OPENBLAS_NUM_THREADS"] = "1"
        else:
            env.pop("OPENBLAS_NUM_THREADS", None)
        out = subprocess.run([sys.executable, os.path.abspath(__file__), "--concurrency-worker", str(args.fits),
                              "--n", str(args.n)], env=env, check=True, capture_output=True, text=True)
        res = json.loads(out.stdout.strip().splitlines()[-1])
        print(f"| {threads} | {res['sequential']:.3f} | {res['concurrent']:.3f} | "
              f"{res['sequential'] / res['concurrent']:.2f} |", flush=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--cases", nargs="+", default=list(CASES), choices=list(CASES))
    ap.add_argument("--repeat", type=int, default=2)
    ap.add_argument("--no-gam", action="store_true")
    ap.add_argument("--gam-skip", nargs="*", default=[], choices=list(CASES),
                    help="cases whose gam(REML) fit is left out (a 1000-level random effect takes it tens of minutes)")
    ap.add_argument("--concurrency", action="store_true")
    ap.add_argument("--fits", type=int, default=8)
    ap.add_argument("--n", type=int, default=20_000)
    ap.add_argument("--module-path", help="directory holding the zolvi package to time")
    ap.add_argument("--worker")
    ap.add_argument("--concurrency-worker", type=int)
    args = ap.parse_args()
    if args.module_path:
        # Read by the worker processes, which inherit the environment.
        os.environ["ZOLVI_BENCH_MODULE_PATH"] = os.path.abspath(args.module_path)
    if args.worker:
        worker(args.worker, args.repeat)
    elif args.concurrency_worker:
        concurrency_worker(args.concurrency_worker, args.n)
    elif args.concurrency:
        concurrency(args)
    else:
        table(args)


if __name__ == "__main__":
    main()
