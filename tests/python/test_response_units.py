# A model that holds for y in any units gives the same fit of s·y, rescaled: the same edf, log
# smoothing parameters moved by what λ's units say (for log-link families the penalised deviance
# carries the units of φ), predictions times s and the scale in its own units. Floors and ridges of
# fixed size in y's units used to break this: a Gaussian y·1e-6 came back with every smooth linear.
import functools
import math
import pathlib

import numpy as np
import pytest

import zolvi._zolvi_native as native

DATA = pathlib.Path(__file__).parent / "data"


@functools.cache
def load(name):
    return np.loadtxt(DATA / name, delimiter=",", skiprows=1)


def gaussian():
    d = load("gaussian_additive.csv")
    return d[:, :4], d[:, 4], [(j, "cr", 10) for j in range(4)], {}


def counts():
    d = load("poisson_additive.csv")
    return d[:, :3], d[:, 4], [(j, "cr", 10) for j in range(3)], {}


def positive(weighted):
    d = load("gamma_weighted.csv")
    return d[:, :2], d[:, 2], [(0, "cr", 10), (1, "cr", 10)], ({"weights": d[:, 3]} if weighted else {})


def shape_data(column, rows=None, **kw):
    d = load("shape_families.csv")[:rows]
    return d[:, :2], d[:, column], [(0, "cr", 10), (1, "cr", 10)], kw


SCALES = (1e-8, 1e-4, 1e4, 1e8)
# Far out, where a search boxed in absolute units met its bounds: the same fit, or a clear error.
FAR = (1e-12, 1e12)

# (family, data, how ρ moves with ln s, the power of s in the scale); None: not compared (the scaled
# t reports ρ of its standardised fit, the Tweedie's moves with the estimated power).
CASES = [
    ("gaussian", gaussian, 0.0, 2),
    ("quasipoisson", counts, 1.0, 1),
    ("Gamma", lambda: positive(True), 2.0, 0),
    ("gamma", lambda: positive(False), 0.0, 0),
    ("inverse_gaussian", lambda: positive(False), -1.0, -1),
    ("tweedie", lambda: shape_data(3, tweedie_p=1.5), 0.5, 0.5),
    ("tweedie", lambda: shape_data(3, rows=400), None, None),
    ("tdist", lambda: shape_data(2), None, 2),
    ("elf", lambda: (*gaussian()[:3], {"tau": 0.3}), -2.0, 1),
]


@functools.cache
def reference(case):
    family, data = CASES[case][:2]
    x, y, terms, kw = data()
    return native.fit_additive(family, x, y, terms, **kw)


def expect_rescaled(g, g0, x, s):
    """The fit of s·y (or with weights times s) against the fit of y: predictions times s."""
    assert g.converged == g0.converged
    np.testing.assert_allclose(g.edf_per_term, g0.edf_per_term, atol=2e-3)
    # Relative to the predictions' size where one of them crosses zero.
    want = g0.predict_response(x)
    np.testing.assert_allclose(g.predict_response(x) / s, want, rtol=1e-4, atol=1e-4 * np.abs(want).max())


@pytest.mark.parametrize(
    "case, s",
    [(i, s) for i, c in enumerate(CASES) for s in SCALES + FAR],
    ids=[f"{c[0]}-{i}-{s:g}" for i, c in enumerate(CASES) for s in SCALES + FAR],
)
def test_a_rescaled_response_gives_the_rescaled_fit(case, s):
    family, data, rho_slope, scale_power = CASES[case]
    x, y, terms, kw = data()
    g0 = reference(case)
    assert g0.converged
    g = native.fit_additive(family, x, y * s, terms, **kw)
    expect_rescaled(g, g0, x, s)
    if rho_slope is not None:
        # A smooth at its null space has a flat criterion in ρ: its ρ is anywhere far out.
        live = g0.edf_per_term > 1.05
        np.testing.assert_allclose(g.rho[live], g0.rho[live] + rho_slope * math.log(s), atol=2e-3)
    if scale_power is not None:
        assert g.scale / s**scale_power == pytest.approx(g0.scale, rel=1e-5)
    if family == "tweedie":
        assert g.shape_params[1:] == pytest.approx(g0.shape_params[1:], abs=2e-3)  # the power
    if family == "tdist":
        assert g.shape_params[1] == pytest.approx(g0.shape_params[1], abs=1e-4)  # ln(ν − 3)


# Where the scale is estimated a prior weight is a precision: weights times s are the same model
# with the scale and λ times s.
WEIGHTED = ["gaussian", "quasipoisson", "quasibinomial", "Gamma", "gamma", "inverse_gaussian"]


@functools.cache
def weighted_data(family):
    d = load("gaussian_additive.csv")
    x, terms = d[:, :3], [(j, "cr", 10) for j in range(3)]
    y = {"gaussian": d[:, 4], "quasibinomial": (d[:, 4] > np.median(d[:, 4])).astype(float)}.get(family)
    if family == "quasipoisson":
        x, y, terms, _ = counts()
    elif family in ("Gamma", "gamma", "inverse_gaussian"):
        x, y, terms, _ = positive(False)
    w = np.random.default_rng(3).uniform(0.5, 2.0, size=len(y))
    return x, y, terms, w, native.fit_additive(family, x, y, terms, weights=w)


@pytest.mark.parametrize("family", WEIGHTED)
@pytest.mark.parametrize("s", SCALES + FAR)
def test_prior_weights_in_other_units_give_the_same_fit(family, s):
    x, y, terms, w, g0 = weighted_data(family)
    assert g0.converged
    g = native.fit_additive(family, x, y, terms, weights=w * s)
    expect_rescaled(g, g0, x, 1.0)
    assert g.scale / s == pytest.approx(g0.scale, rel=1e-5)


# The cases of the report: every prior weight 1e9 or 1e12 held the null smooths' ρ at the old box
# (edf [8.30, 2.57, 2.51] and [8.59, 8.62, 8.58] where the unit weights give [8.30, 1.00, 1.14]).
@pytest.mark.parametrize("w", [1e9, 1e12])
def test_gaussian_with_every_weight_large(w):
    rng = np.random.default_rng(11)
    x = rng.uniform(size=(1000, 3))
    y = np.sin(2 * np.pi * x[:, 0]) + 0.3 * rng.standard_normal(1000)
    terms = [(j, "cr", 10) for j in range(3)]
    g0 = native.fit_additive("gaussian", x, y, terms)
    g = native.fit_additive("gaussian", x, y, terms, weights=np.full(1000, w))
    assert g0.converged
    expect_rescaled(g, g0, x, 1.0)


# The location-scale fit of s·y: μ in y's units, log σ moved by ln s. Its μ weights exp(−2η_σ)
# carry 1/y², which an absolute box met at s = 1e-4 (μ edf [8.46, 2.45] where s = 1 gives [8.46, 1.00]).
@functools.cache
def gaulss_data():
    rng = np.random.default_rng(7)
    x = rng.uniform(size=(2000, 3))
    y = np.sin(2 * np.pi * x[:, 0]) + np.exp(-1.5 + x[:, 1]) * rng.standard_normal(2000)
    return x, y, native.fit_gaulss(x, y, [(0, "cr", 10), (2, "cr", 10)], [(1, "cr", 10)])


@pytest.mark.parametrize("s", SCALES + FAR)
def test_gaulss_of_a_rescaled_response(s):
    x, y, (mu0, sigma0, _, converged0) = gaulss_data()
    assert converged0 and mu0.edf_per_term[1] < 1.01
    mu, sigma, _, converged = native.fit_gaulss(x, y * s, [(0, "cr", 10), (2, "cr", 10)], [(1, "cr", 10)])
    assert converged == converged0
    expect_rescaled(mu, mu0, x, s)
    np.testing.assert_allclose(sigma.edf_per_term, sigma0.edf_per_term, atol=2e-3)
    np.testing.assert_allclose(sigma.predict(x) - math.log(s), sigma0.predict(x), atol=1e-4)


# A te on an interaction the data have and a ti on one they lack (its penalties head to infinity):
# the per-term edf and the predictions of c·y. How the edf splits between one te's two penalties is
# not identified where the criterion is flat, so each term is compared whole.
TENSOR_TERMS = [((0, 1), "te", (5, 5)), (2, "cr", 8), (3, "cr", 8), ((2, 3), "ti", (4, 4))]
TENSOR_PENALTIES = [[0, 1], [2], [3], [4, 5]]


def per_term_edf(g):
    out = []
    for (lo, hi), penalties in zip(g.term_col_ranges(), TENSOR_PENALTIES):
        w = hi - lo
        out.append(w - sum(w - g.edf_per_term[k] for k in penalties))
    return np.array(out)


@functools.cache
def tensor_data():
    d = load("gaussian_additive.csv")
    x = d[:, :4]
    y = d[:, 4] + 0.8 * np.sin(np.pi * x[:, 0] * x[:, 1])
    return x, y, native.fit_additive("gaussian", x, y, TENSOR_TERMS)


@pytest.mark.parametrize("s", SCALES + FAR)
def test_tensor_terms_of_a_rescaled_response(s):
    x, y, g0 = tensor_data()
    assert g0.converged
    edf0 = per_term_edf(g0)
    assert edf0[0] > 4.0 and edf0[3] < 1e-3
    g = native.fit_additive("gaussian", x, y * s, TENSOR_TERMS)
    assert g.converged
    np.testing.assert_allclose(per_term_edf(g), edf0, atol=2e-3)
    want = g0.predict(x)
    np.testing.assert_allclose(g.predict(x) / s, want, rtol=1e-4, atol=1e-4 * np.abs(want).max())


def test_the_y_1e_6_case_keeps_its_smooths():
    x, y, terms, _ = gaussian()
    g = native.fit_additive("gaussian", x, y * 1e-6, terms)
    assert g.converged
    np.testing.assert_allclose(g.edf_per_term, [7.63, 3.75, 2.41, 1.0], atol=0.01)


# A response the model reproduces exactly is scored at the scale floor, which is a share of the
# response's own spread (of its size when it is constant): the outcome is the same in any units.
@pytest.mark.parametrize("kind", ["constant", "in_basis", "linear"])
def test_an_exactly_reproduced_response_behaves_alike_in_any_units(kind):
    x, y, terms, _ = gaussian()
    if kind == "constant":
        y = np.full(y.size, 2.5)
    elif kind == "in_basis":
        y = native.fit_additive("gaussian", x, np.sin(2 * np.pi * x[:, 0]) + 0.3 * x[:, 1] ** 2, terms).predict(x)
    else:
        y = 1.0 + 2.0 * x[:, 0] - x[:, 1]
    fits = [native.fit_additive("gaussian", x, y * s, terms) for s in (1.0, 1e-6, 1e6)]
    for g, s in zip(fits, (1.0, 1e-6, 1e6)):
        assert g.converged == fits[0].converged
        np.testing.assert_allclose(g.edf_per_term, fits[0].edf_per_term, atol=1e-3)
        np.testing.assert_allclose(g.predict(x) / s, y, atol=1e-5 * np.abs(y).max())
    if kind in ("constant", "linear"):
        # Nothing to smooth, or only lines: every term is penalised to its null space, where the
        # criterion scores the fit at the scale floor, and the fit says converged.
        assert fits[0].converged
        np.testing.assert_allclose(fits[0].edf_per_term, 1.0, atol=1e-3)


# Fellner-Schall passes start from the data too and keep λ within [1e-9, 1e7] of the data's weight
# on each penalty's columns, not of an absolute 1.
@pytest.mark.parametrize("s", [1e-8, 1e8])
def test_fellner_schall_fits_of_other_units(s):
    x, y, terms, _ = counts()
    w = np.random.default_rng(4).uniform(0.5, 2.0, size=len(y))
    native.set_outer_algorithm("fREML")
    try:
        g0 = native.fit_additive("quasipoisson", x, y, terms, weights=w)
        by_y = native.fit_additive("quasipoisson", x, y * s, terms, weights=w)
        by_w = native.fit_additive("quasipoisson", x, y, terms, weights=w * s)
    finally:
        native.set_outer_algorithm()
    assert g0.converged
    expect_rescaled(by_y, g0, x, s)
    expect_rescaled(by_w, g0, x, 1.0)
