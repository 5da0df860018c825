"""Where the outer search stops: in the criterion's own units, whatever n or the constants in V."""
import pathlib

import numpy as np
import pytest

from zolvi import _zolvi_native as native

DATA = pathlib.Path(__file__).parent / "data"


def _gaussian_additive():
    d = np.loadtxt(DATA / "gaussian_additive.csv", delimiter=",", skiprows=1)
    return d[:, :4], d[:, 4], [(j, "cr", 10) for j in range(4)]


# Measuring y in other units adds n ln(scale) to the Gaussian criterion and changes nothing else: a
# stopping rule that counts |V| in its tolerances stops earlier the larger that constant (the fourth
# smooth, whose truth is linear, kept an edf of 1.014 at 1e50).
@pytest.mark.parametrize("scale", [1e6, 1e50])
def test_gaussian_fit_does_not_depend_on_the_units_of_y(scale):
    x, y, terms = _gaussian_additive()
    base = native.fit_additive("gaussian", x, y, terms)
    g = native.fit_additive("gaussian", x, y * scale, terms)
    assert base.converged and g.converged
    np.testing.assert_allclose(g.edf_per_term, base.edf_per_term, atol=1e-4)
    np.testing.assert_allclose(g.rho, base.rho, atol=1e-2)
    np.testing.assert_allclose(g.predict(x[:20]) / scale, base.predict(x[:20]), rtol=1e-6, atol=1e-6)


def _null_smooth_data(family, n, seed=2):
    """Three smooths with effect and a fourth whose covariate has none, which REML takes towards its
    null space: along its ρ the criterion flattens out exponentially."""
    rng = np.random.default_rng(seed)
    x = rng.uniform(size=(n, 4))
    f = np.sin(2 * np.pi * x[:, 0]) + 1.5 * (x[:, 1] - 0.5) ** 2 + 0.5 * np.cos(3 * x[:, 2])
    if family == "gaussian":
        y = f + 0.3 * rng.standard_normal(n)
    elif family == "poisson":
        y = rng.poisson(np.exp(1.0 + 0.7 * f)).astype(float)
    else:
        y = (rng.uniform(size=n) < 1.0 / (1.0 + np.exp(-(0.8 * f - 0.2)))).astype(float)
    return x, y


# Outer iterations these fits took when the search stopped where its gradient looked small next to
# |V| (which grows with n). Stopping where the criterion is flat in its own units, the search then
# followed the fourth smooth's tail one unit of ρ per step, up to twice as many. Taking the tail in
# one step reaches the same fit in no more than the old count.
@pytest.mark.parametrize("family, n, before", [
    ("gaussian", 10_000, 9), ("gaussian", 100_000, 10), ("poisson", 10_000, 10), ("poisson", 100_000, 8),
    ("binomial", 10_000, 10), ("binomial", 100_000, 9),
])
def test_a_smooth_headed_for_its_null_space_costs_no_more_iterations_than_before(family, n, before):
    x, y = _null_smooth_data(family, n)
    terms = [(j, "cr", 10) for j in range(4)]
    g = native.fit_additive(family, x, y, terms)
    assert g.converged
    assert g.n_iters <= before
    native.set_outer_tuning_override(1e-9, 1e-9)
    try:
        tight = native.fit_additive(family, x, y, terms)
    finally:
        native.set_outer_tuning_override()
    np.testing.assert_allclose(g.edf_per_term, tight.edf_per_term, atol=1e-3)
    assert g.reml_value - tight.reml_value < 1e-5


def _load(name):
    return np.loadtxt(DATA / name, delimiter=",", skiprows=1)


# The fits of this suite's data files with the outer iterations each took before the stopping rule
# was made honest. The search now starts from the data (where the old one started at ρ = 0, a point
# in the units of the working weights) and takes exponential flanks in one step: over the table it
# needs about two thirds of the old count, and no fit more than two iterations more.
def _suite():
    ga, po, gw = _load("gaussian_additive.csv"), _load("poisson_additive.csv"), _load("gamma_weighted.csv")
    sf, nb, no = _load("shape_families.csv"), _load("negbin_additive.csv"), _load("negbin_ocat.csv")
    te, re, tw = _load("tensor_smooths.csv"), _load("gaussian_random_effect.csv"), _load("scaled_t_weights.csv")
    cr4, cr2, cr3 = [(j, "cr", 10) for j in range(4)], [(0, "cr", 10), (1, "cr", 10)], [(j, "cr", 10) for j in range(3)]
    ybin = (ga[:, 4] > np.median(ga[:, 4])).astype(float)
    return [
        ("gaussian", ga[:, :4], ga[:, 4], cr4, {}, 14),
        ("poisson", po[:, :4], po[:, 4], [(2, "linear"), (0, "cr", 10), (1, "cr", 8), (3, "re")], {}, 5),
        ("quasipoisson", po[:, :3], po[:, 4], cr3, {}, 12),
        ("binomial", ga[:, :4], ybin, cr4, {}, 12),
        ("quasibinomial", ga[:, :4], ybin, cr4, {}, 10),
        ("Gamma", gw[:, :2], gw[:, 2], cr2, {"weights": gw[:, 3]}, 5),
        ("gamma", gw[:, :2], gw[:, 2], cr2, {}, 4),
        ("inverse_gaussian", gw[:, :2], gw[:, 2], cr2, {}, 4),
        ("tdist", sf[:, :2], sf[:, 2], cr2, {}, 15),
        ("tdist", tw[:, :2], tw[:, 2], cr2, {"weights": tw[:, 3]}, 8),
        ("tweedie", sf[:, :2], sf[:, 3], cr2, {}, 6),
        ("tweedie", sf[:, :2], sf[:, 3], cr2, {"tweedie_p": 1.5}, 6),
        ("negbin", nb[:, :3], nb[:, 3], cr3, {}, 5),
        ("negbin", nb[:, :3], nb[:, 3], cr3, {"weights": nb[:, 4]}, 4),
        ("ocat", no[:, :2], no[:, 3], cr2, {"r": 4}, 42),
        ("gaussian", te[:, :2], te[:, 2], [((0, 1), "te", (5, 5))], {}, 6),
        ("gaussian", re[:, :2], re[:, 2], [(0, "cr", 10), (1, "re")], {}, 4),
        ("elf", ga[:, :4], ga[:, 4], cr4, {"tau": 0.5}, 8),
        ("elf", ga[:, :4], ga[:, 4], cr4, {"tau": 0.9}, 7),
    ]


def test_the_suites_fits_take_fewer_iterations_than_before():
    counts, before = [], []
    for family, x, y, terms, kw, old in _suite():
        g = native.fit_additive(family, x, y, terms, **kw)
        assert g.converged, family
        assert g.n_iters <= old + 2, (family, kw, g.n_iters, old)
        counts.append(g.n_iters)
        before.append(old)
    assert sum(counts) <= 0.7 * sum(before), (counts, before)
