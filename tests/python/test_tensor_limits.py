"""Tensor-product terms whose penalties head to infinity.

Where the data want a te or ti term at its limit (a ti on an additive truth, the usual test for an
interaction; a te on a truth in its null space, the bilinear surface), the criterion flattens out as
the term's smoothing parameters grow. The fit must follow it there and say converged, with the term
at the limit model's fit: a ti at no edf, a te at its three unpenalised functions.
"""
import numpy as np
import pytest

import zolvi._zolvi_native as native

TI_TERMS = [(0, "cr", 8), (1, "cr", 8), ((0, 1), "ti", (5, 5))]
TE_TERMS = [((0, 1), "te", (5, 5))]


def tensor_data(seed, n, kind, family="gaussian"):
    """x ~ U(0, 1)², drawn first; an additive truth for ti, a bilinear one for te."""
    rng = np.random.default_rng(seed)
    x = rng.uniform(size=(n, 2))
    if kind == "ti":
        terms, eta = TI_TERMS, np.sin(2 * np.pi * x[:, 0]) + 2 * (x[:, 1] - 0.5) ** 2
    else:
        terms, eta = TE_TERMS, 0.5 + x[:, 0] - x[:, 1] + 1.5 * x[:, 0] * x[:, 1]
    if family == "gaussian":
        y = eta + 0.4 * rng.normal(size=n)
    elif family == "poisson":
        y = rng.poisson(np.exp(0.5 * eta)).astype(float)
    else:
        y = (rng.uniform(size=n) < 1 / (1 + np.exp(1 - eta))).astype(float)
    return x, y, terms


def term_edf(g, term, penalties):
    """A term's edf from its penalties' entries of edf_per_term (each counts all its columns)."""
    lo, hi = g.term_col_ranges()[term]
    w = hi - lo
    return w - sum(w - g.edf_per_term[k] for k in penalties)


def tensor_edf(g, kind):
    return term_edf(g, 2, [2, 3]) if kind == "ti" else term_edf(g, 0, [0, 1])


def tight(fit):
    native.set_outer_tuning_override(1e-9, 1e-9)
    try:
        return fit()
    finally:
        native.set_outer_tuning_override(None)


# Gaussian data sets on which default fits stopped short with `converged=False` while the ti or te
# penalties were held at a bound that sat lower for penalties sharing columns, and where the
# criterion beyond that bound was not exact: a tight fit ended above the default one.
ISSUE_CASES = [(57001, 1_000, "ti"), (57005, 20_000, "te"), (61017, 10_000, "ti"), (61068, 10_000, "te"),
               (61071, 10_000, "te")]


# And Poisson and binomial fits, where the criterion is exact only where the factor of the penalised
# Hessian is that of the coefficients returned: with the factor of the iterate before them, a tight
# fit ended above the default one, with a te's edf below its floor.
TIGHT_CASES = [(seed, n, kind, "gaussian") for seed, n, kind in ISSUE_CASES] + [
    (seed, 10_000, kind, family) for family in ("poisson", "binomial") for kind in ("te", "ti")
    for seed in (61089, 61093, 61094)]
# The intercept and the lines of the te's null space, or of the two cr main effects beside a ti.
EDF_FLOOR = {"te": 4.0, "ti": 3.0}


@pytest.mark.parametrize("seed, n, kind, family", TIGHT_CASES, ids=[f"{k}-{f}-{s}-{n}" for s, n, k, f in TIGHT_CASES])
def test_default_and_tight_fits_converge_to_one_fit(seed, n, kind, family):
    x, y, terms = tensor_data(seed, n, kind, family)
    default = native.fit_additive(family, x, y, terms)
    strict = tight(lambda: native.fit_additive(family, x, y, terms))
    assert default.converged and strict.converged
    # The tighter search goes further down the same criterion, never up it.
    assert strict.reml_value <= default.reml_value + 1e-9 * abs(default.reml_value)
    assert strict.edf_total == pytest.approx(default.edf_total, abs=1e-3)
    assert min(default.edf_total, strict.edf_total) >= EDF_FLOOR[kind] - 1e-9


# (kind, family, n, seed): data sets on which the criterion's minimum is the term's limit. (61068
# wants one te penalty at the limit and the other inside, a model no other terms express.)
LIMIT_CASES = [
    ("ti", "gaussian", 1_000, 101), ("ti", "gaussian", 5_000, 103), ("ti", "gaussian", 20_000, 100),
    ("ti", "poisson", 1_000, 103), ("ti", "poisson", 5_000, 100), ("ti", "poisson", 20_000, 102),
    ("ti", "binomial", 1_000, 100), ("ti", "binomial", 5_000, 101), ("ti", "binomial", 20_000, 100),
    ("te", "gaussian", 1_000, 100), ("te", "gaussian", 5_000, 101), ("te", "gaussian", 20_000, 100),
    ("te", "poisson", 1_000, 100), ("te", "poisson", 5_000, 103), ("te", "poisson", 20_000, 100),
    ("te", "binomial", 1_000, 102), ("te", "binomial", 5_000, 101), ("te", "binomial", 20_000, 104),
] + [(kind, "gaussian", n, seed) for seed, n, kind in ISSUE_CASES if seed != 61068]


def limit_fit(kind, family, x, y):
    """The model the term tends to: without the ti; the te's unpenalised functions as lines."""
    if kind == "ti":
        return native.fit_additive(family, x, y, TI_TERMS[:2]), x
    xl = np.column_stack([x, x[:, 0] * x[:, 1]])
    return native.fit_additive(family, xl, y, [(0, "linear"), (1, "linear"), (2, "linear")]), xl


@pytest.mark.parametrize("kind, family, n, seed", LIMIT_CASES, ids=[f"{k}-{f}-{n}-{s}" for k, f, n, s in LIMIT_CASES])
def test_a_tensor_term_the_data_want_at_its_limit_converges_there(kind, family, n, seed):
    x, y, terms = tensor_data(seed, n, kind, family)
    g = native.fit_additive(family, x, y, terms)
    assert g.converged
    assert tensor_edf(g, kind) == pytest.approx(0.0 if kind == "ti" else 3.0, abs=1e-3)
    lim, xl = limit_fit(kind, family, x, y)
    assert lim.converged
    if kind == "ti":
        np.testing.assert_allclose(g.edf_per_term[:2], lim.edf_per_term, atol=1e-3)
    np.testing.assert_allclose(g.predict(x), lim.predict(xl), atol=1e-3)
