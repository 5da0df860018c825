"""Fit an additive Poisson model with several smooths on generated data and show the results.

Counts of events over four covariates: two smooth effects, a smooth interaction-free effect of a
third covariate, and a random effect of a grouping factor. Prints the edf and smoothing parameter of
each penalty and a few predictions with 95% intervals. With matplotlib installed (the package's
`plot` extra) it also writes smooths.png: each smooth with its 95% interval band.
"""

import argparse
import os

import numpy as np

import zolvi._zolvi_native as native

TERMS = [(0, "cr", 10), (1, "cr", 10), (2, "cr", 10), (3, "re")]
NAMES = ["s(x0)", "s(x1)", "s(x2)", "re(group)"]
# Penalties of a term of each basis; te_multi and ti have one per margin.
PENALTIES = {"cr": 1, "cr_stable": 1, "re": 1, "tp": 1, "te": 2, "linear": 0}


def term_penalties(terms):
    """For each term, the indices of its penalties in edf_per_term and lambda."""
    out, k = [], 0
    for cols, basis, *_ in terms:
        count = len(cols) if basis in ("te_multi", "ti") else PENALTIES[basis]
        out.append(list(range(k, k + count)))
        k += count
    return out


def term_edf(g, j):
    """The edf of term j: each of its penalties covers all w of its columns."""
    lo, hi = g.term_col_ranges()[j]
    w = hi - lo
    return w - sum(w - g.edf_per_term[k] for k in term_penalties(TERMS)[j])


def make_data(rng, n):
    x = rng.uniform(0.0, 1.0, size=(n, 4))
    x[:, 3] = rng.integers(0, 8, size=n)
    group_effect = rng.normal(0.0, 0.3, size=8)
    eta = (0.5 + np.sin(2 * np.pi * x[:, 0]) + 0.8 * np.exp(-8 * (x[:, 1] - 0.4) ** 2) + 0.0 * x[:, 2]
           + group_effect[x[:, 3].astype(int)])
    return x, rng.poisson(np.exp(eta)).astype(float)


def term_curve(g, j, grid):
    """The j-th smooth on a grid of its covariate, with its pointwise standard error."""
    lo, hi = g.term_col_ranges()[j]
    x = np.zeros((len(grid), 4))
    x[:, j] = grid
    X = g.evaluate_lpmatrix(x)[:, lo:hi]
    V = g.vcov()[lo:hi, lo:hi]
    return X @ g.beta[lo:hi], np.sqrt(np.einsum("ij,jk,ik->i", X, V, X))


def plot(g, path):
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print("matplotlib is not installed (pip install 'zolvi[plot]'): no plot written")
        return
    grid = np.linspace(0.0, 1.0, 200)
    fig, axes = plt.subplots(1, 3, figsize=(12, 3.6), sharey=True)
    for j, ax in enumerate(axes):
        fit, se = term_curve(g, j, grid)
        ax.fill_between(grid, fit - 1.959963986120195 * se, fit + 1.959963986120195 * se, alpha=0.3)
        ax.plot(grid, fit)
        ax.axhline(0.0, color="grey", lw=0.5)
        ax.set_title(f"{NAMES[j]}, edf {term_edf(g, j):.2f}")
        ax.set_xlabel(f"x{j}")
    axes[0].set_ylabel("contribution to log mean")
    fig.tight_layout()
    fig.savefig(path, dpi=100)
    print(f"wrote {path}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--out-dir", default=".")
    args = ap.parse_args()
    rng = np.random.default_rng(2026)
    x, y = make_data(rng, 5000)
    g = native.fit_additive("poisson", x, y, TERMS)
    print(f"poisson additive model: n={g.n}, converged={g.converged}, outer iterations={g.n_iters}")
    print(f"  edf total {g.edf_total:.2f}, REML criterion {g.reml_value:.3f}, scale {g.scale:.3g}")
    # edf_per_term has one entry per penalty; a term of several penalties has several entries.
    for name, penalties in zip(NAMES, term_penalties(TERMS)):
        for k in penalties:
            label = f"penalty {k + 1} ({name})"
            print(f"  {label:24s} edf {g.edf_per_term[k]:6.2f}   lambda {getattr(g, 'lambda')[k]:.4g}")
    print(f"  fit statistics: {g.fit_stats}")
    new = np.array([[0.1, 0.4, 0.5, 0], [0.25, 0.4, 0.5, 0], [0.5, 0.9, 0.5, 3], [0.75, 0.1, 0.2, 7]])
    mean, lo, hi = g.predict_ci(new, level=0.95, scale="response")
    for row, m, a, b in zip(new, mean, lo, hi):
        print(f"  x={row[:3].round(2).tolist()} group {int(row[3])}: mean {m:7.3f}  95% [{a:7.3f}, {b:7.3f}]")
    diff, dlo, dhi = g.predict_diff(new[1:2], new[0:1])
    print(f"  x0 0.25 vs 0.10 on the log scale: {diff[0]:.3f}  95% [{dlo[0]:.3f}, {dhi[0]:.3f}]")
    os.makedirs(args.out_dir, exist_ok=True)
    plot(g, os.path.join(args.out_dir, "smooths.png"))


if __name__ == "__main__":
    main()
