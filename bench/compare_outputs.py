"""Fitted outputs of two builds of zolvi side by side, for every family.

Each build fits the same RNG-free data (two cr smooths and a 20-level random effect, the two
smooths alone (a design without level columns, whose Gram matrices take another path), and a te
term for the Gaussian and Poisson families) in a process of its own; the table gives, per family, the
largest relative difference of each output between the two builds. Use it to show that a change
moves results only in the last bits.

  python bench/compare_outputs.py --old DIR_WITH_OLD_ZOLVI [--new DIR] [--threads one|default]
  python bench/compare_outputs.py --old DIR --new DIR --new-threads default   # one build, two settings

Without --new the installed package is the new side. --threads sets the BLAS threads of both
sides, --old-threads and --new-threads of one.
"""
import argparse
import json
import math
import os
import subprocess
import sys

import numpy as np
from scipy.special import ndtri

from bench_mgcv import weyl  # the RNG-free sequences both benchmarks fit

N = 2000


def data():
    x0 = weyl(N, math.sqrt(2.0))
    x1 = weyl(N, math.sqrt(3.0))
    g = np.floor(weyl(N, math.sqrt(5.0)) * 20)
    u = np.clip(weyl(N, math.sqrt(7.0), power=2), 1e-9, 1 - 1e-9)
    effect = 0.3 * ndtri(np.clip(weyl(20, math.sqrt(11.0), power=2), 1e-9, 1 - 1e-9))
    eta = 0.4 + np.sin(2 * np.pi * x0) * 0.8 + 0.6 * (x1 - 0.5) ** 2 + effect[g.astype(int)]
    return np.column_stack([x0, x1, g]), eta, u


def responses(eta, u):
    from scipy.stats import gamma, invgauss, nbinom, poisson, t as student
    mu = np.exp(eta)
    p = 1 / (1 + np.exp(-eta))
    return {
        "gaussian": (eta + 0.3 * ndtri(u), {}),
        "binomial": ((u < p).astype(float), {}),
        "poisson": (poisson.ppf(u, mu), {}),
        "quasipoisson": (poisson.ppf(u, 2 * mu), {}),
        "quasibinomial": (np.round(20 * (0.5 * u + 0.5 * p)) / 20, {}),
        "Gamma": (gamma.ppf(u, 4.0, scale=1 / (4.0 * (1.0 + 0.3 * eta))), {}),
        "gamma": (gamma.ppf(u, 4.0, scale=mu / 4.0), {}),
        "inverse_gaussian": (invgauss.ppf(u, 0.3 * mu) / 0.3, {}),
        "negbin": (nbinom.ppf(u, 3.0, 3.0 / (3.0 + mu)), {"theta": 3.0}),
        "tdist": (eta + 0.3 * student.ppf(u, 5), {}),
        "tweedie": (np.where(u < 0.3, 0.0, gamma.ppf(np.clip((u - 0.3) / 0.7, 1e-9, 1 - 1e-9), 2.0, scale=mu / 2)), {}),
        "ocat": (1.0 + np.digitize(eta + 0.5 * ndtri(u), [0.0, 0.6, 1.2]), {"r": 4}),
        "elf": (eta + 0.3 * ndtri(u), {"tau": 0.5}),
    }


def terms_of(family):
    if family.endswith(" cr"):
        return [(0, "cr", 10), (1, "cr", 8)]
    if family.endswith(" te"):
        return [((0, 1), "te", (5, 5)), (2, "re")]
    return [(0, "cr", 10), (1, "cr", 8), (2, "re")]


def worker():
    path = os.environ.get("COMPARE_MODULE_PATH")
    if path:
        sys.path.insert(0, path)
    from zolvi import _zolvi_native as native
    x, eta, u = data()
    new = np.column_stack([np.linspace(0.05, 0.95, 7), np.linspace(0.9, 0.1, 7), np.arange(7, dtype=float)])
    out = {}
    cases = responses(eta, u)
    for family in list(cases):
        cases[family + " cr"] = cases[family]
    cases["gaussian te"] = cases["gaussian"]
    cases["poisson te"] = cases["poisson"]
    for family, (y, kw) in cases.items():
        try:
            g = native.fit_additive(family.split()[0], x, y, terms_of(family), **kw)
        except Exception as e:  # a family the build cannot fit is reported, not fatal
            out[family] = {"error": f"{type(e).__name__}: {e}"}
            continue
        rec = {
            "beta": g.beta.tolist(), "rho": g.rho.tolist(), "edf_total": [g.edf_total],
            "edf_per_term": g.edf_per_term.tolist(), "scale": [g.scale], "reml_value": [g.reml_value],
            "vcov": g.vcov().ravel().tolist(), "shape_params": g.shape_params.tolist(),
            "predict": g.predict(new).tolist(), "converged": g.converged,
        }
        out[family] = rec
    print(json.dumps(out))


def run(path, threads):
    env = dict(os.environ)
    if path:
        env["COMPARE_MODULE_PATH"] = os.path.abspath(path)
    else:
        env.pop("COMPARE_MODULE_PATH", None)
    if threads == "one":
        env["OPENBLAS_NUM_THREADS"] = "1"
    else:
        env.pop("OPENBLAS_NUM_THREADS", None)
    res = subprocess.run([sys.executable, os.path.abspath(__file__), "--worker"], env=env, check=True,
                         capture_output=True, text=True)
    return json.loads(res.stdout.strip().splitlines()[-1])


def max_rel(a, b):
    a, b = np.asarray(a, float), np.asarray(b, float)
    if a.shape != b.shape:
        return float("inf")
    if a.size == 0:
        return 0.0
    scale = np.maximum(np.abs(b).max(), 1e-300)
    return float(np.max(np.abs(a - b)) / scale)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--old")
    ap.add_argument("--new")
    ap.add_argument("--threads", choices=["one", "default"], default="one")
    ap.add_argument("--old-threads", choices=["one", "default"])
    ap.add_argument("--new-threads", choices=["one", "default"])
    ap.add_argument("--worker", action="store_true")
    args = ap.parse_args()
    if args.worker:
        worker()
        return
    old = run(args.old, args.old_threads or args.threads)
    new = run(args.new, args.new_threads or args.threads)
    keys = ["beta", "rho", "edf_total", "edf_per_term", "scale", "reml_value", "vcov", "shape_params", "predict"]
    print("| family | " + " | ".join(keys) + " | |Δedf| |")
    print("|---|" + "---|" * (len(keys) + 1))
    for family in old:
        a, b = new[family], old[family]
        if "error" in a or "error" in b:
            print(f"| {family} | {a.get('error', 'ok')} / {b.get('error', 'ok')} |")
            continue
        cells = [f"{max_rel(a[k], b[k]):.1e}" for k in keys]
        print(f"| {family} | " + " | ".join(cells) + f" | {abs(a['edf_total'][0] - b['edf_total'][0]):.1e} |")


if __name__ == "__main__":
    main()
