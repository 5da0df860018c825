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


# (family, data, scales, how ρ moves with ln s, the power of s in the scale); None: not compared
# (the scaled t reports ρ of its standardised fit, the Tweedie's moves with the estimated power).
CASES = [
    ("gaussian", gaussian, (1e-6, 1e-9, 1e-12, 1e6), 0.0, 2),
    ("quasipoisson", counts, (1e-6, 1e3), 1.0, 1),
    ("Gamma", lambda: positive(True), (1e-6, 1e3), 2.0, 0),
    ("gamma", lambda: positive(False), (1e-12, 1e10), 0.0, 0),
    ("inverse_gaussian", lambda: positive(False), (1e-6, 1e6), -1.0, -1),
    ("tweedie", lambda: shape_data(3, tweedie_p=1.5), (1e-3, 1e3), 0.5, 0.5),
    ("tweedie", lambda: shape_data(3, rows=400), (1e3,), None, None),
    ("tdist", lambda: shape_data(2), (1e-3, 1e3), None, 2),
]


@functools.cache
def reference(case):
    family, data = CASES[case][:2]
    x, y, terms, kw = data()
    return native.fit_additive(family, x, y, terms, **kw)


@pytest.mark.parametrize(
    "case, s",
    [(i, s) for i, c in enumerate(CASES) for s in c[2]],
    ids=[f"{c[0]}-{i}-{s:g}" for i, c in enumerate(CASES) for s in c[2]],
)
def test_a_rescaled_response_gives_the_rescaled_fit(case, s):
    family, data, _, rho_slope, scale_power = CASES[case]
    x, y, terms, kw = data()
    g0 = reference(case)
    g = native.fit_additive(family, x, y * s, terms, **kw)
    assert g0.converged and g.converged
    np.testing.assert_allclose(g.edf_per_term, g0.edf_per_term, atol=2e-3)
    np.testing.assert_allclose(g.predict_response(x) / s, g0.predict_response(x), rtol=1e-4)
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
