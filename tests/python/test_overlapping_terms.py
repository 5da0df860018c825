"""Models whose unpenalised parts (intercept, linear terms, the null spaces of the penalties)
repeat a function are refused before any fit, naming the terms; their neighbours fit."""

import numpy as np
import pytest

import zolvi._zolvi_native as native

FAMILIES = ["gaussian", "binomial", "poisson"]

OVERLAP = ("overlap: their unpenalised parts (what no penalty of a term reaches) are linearly dependent on the "
           "data, so the model cannot tell the terms apart")
TI_HINT = "; for an interaction beside main effects, use ti, which leaves the main effects out"


@pytest.fixture(scope="module")
def data():
    """Columns 0-2 uniform, 3 a factor of 8 levels, 4 constant, 5 a copy of 0, 6 = 3·x0 + 2,
    7 = x0 + 0.01·noise; one response per family."""
    rng = np.random.default_rng(11)
    n = 500
    x = rng.uniform(size=(n, 8))
    x[:, 3] = rng.integers(0, 8, n)
    x[:, 4] = 0.3
    x[:, 5] = x[:, 0]
    x[:, 6] = 3.0 * x[:, 0] + 2.0
    x[:, 7] = x[:, 0] + 0.01 * rng.normal(size=n)
    eta = np.sin(2 * np.pi * x[:, 0]) + x[:, 1] * x[:, 2]
    ys = {
        "gaussian": eta + 0.3 * rng.normal(size=n),
        "binomial": (rng.uniform(size=n) < 1.0 / (1.0 + np.exp(-eta))).astype(float),
        "poisson": rng.poisson(np.exp(0.5 * eta)).astype(float),
    }
    return x, ys


def overlap(names, tensor):
    return f"Additive terms {names} {OVERLAP}" + (TI_HINT if tensor else "")


# (terms, message): the first overlap in the term list, by position, basis and columns.
REFUSED = [
    ([(0, "cr", 8), ((0, 1), "te", (4, 4))], overlap("0 (cr on column 0) and 1 (te on columns 0, 1)", True)),
    ([((0, 1), "te", (4, 4)), (0, "cr", 8)], overlap("0 (te on columns 0, 1) and 1 (cr on column 0)", True)),
    ([(0, "linear"), (0, "cr", 8)], overlap("0 (linear on column 0) and 1 (cr on column 0)", False)),
    ([((0, 1), "te", (4, 4)), ((0, 2), "te", (4, 4))],
     overlap("0 (te on columns 0, 1) and 1 (te on columns 0, 2)", True)),
    ([(0, "cr", 8), (1, "cr", 8), ((0, 1), "te", (4, 4))],
     overlap("0 (cr on column 0), 1 (cr on column 1) and 2 (te on columns 0, 1)", True)),
    ([((0, 1, 2), "te_multi", (3, 3, 3)), (1, "cr", 8)],
     overlap("0 (te_multi on columns 0, 1, 2) and 1 (cr on column 1)", True)),
    ([(0, "linear"), (0, "linear")], overlap("0 (linear on column 0) and 1 (linear on column 0)", False)),
    # Large bases: their null spaces come from worse-conditioned penalties.
    ([(0, "cr", 200), ((0, 1), "te", (12, 12))], overlap("0 (cr on column 0) and 1 (te on columns 0, 1)", True)),
    ([(1, "linear"), ((0, 1), "te", (4, 4))], overlap("0 (linear on column 1) and 1 (te on columns 0, 1)", True)),
    ([(2, "cr_stable", 8), (2, "linear")], overlap("0 (cr_stable on column 2) and 1 (linear on column 2)", False)),
    ([(0, "cr", 8, 0.5), (0, "linear")], overlap("0 (cr on column 0) and 1 (linear on column 0)", False)),
    # Positions count every term: a random effect and an unrelated smooth before the overlap.
    ([(3, "re"), (2, "cr", 8), (0, "cr", 8), ((0, 1), "te", (4, 4))],
     overlap("2 (cr on column 0) and 3 (te on columns 0, 1)", True)),
    # The same function on other columns: a copy, an affine image (the intercept takes the shift).
    ([(0, "cr", 8), (5, "linear")], overlap("0 (cr on column 0) and 1 (linear on column 5)", False)),
    ([(6, "linear"), (0, "linear")], overlap("0 (linear on column 6) and 1 (linear on column 0)", False)),
    # Only the terms of the first overlap are named.
    ([(1, "linear"), (0, "linear"), (2, "linear"), (6, "linear"), (2, "linear")],
     overlap("1 (linear on column 0) and 3 (linear on column 6)", False)),
    ([(4, "linear"), (0, "cr", 8)],
     "Additive term 0 (linear on column 4): column 4 is constant on the data, so the term duplicates the intercept"),
    ([((0, 5), "te", (4, 4))],
     "Additive term 0 (te on columns 0, 5) is not identifiable: its unpenalised part (what none of its penalties "
     "reaches) is linearly dependent on the data, as when one of its columns is a linear function of another"),
]


@pytest.mark.parametrize("family", FAMILIES)
@pytest.mark.parametrize("terms,message", REFUSED)
def test_overlapping_models_are_refused_naming_their_terms(data, family, terms, message):
    x, ys = data
    with pytest.raises(ValueError) as e:
        native.fit_additive(family, x, ys[family], terms)
    assert str(e.value) == message


# Each a neighbour of a refused model: the same columns without a repeated function.
FITTED = [
    [(0, "cr", 8), (1, "cr", 8), ((0, 1), "ti", (4, 4))],
    [((0, 1), "te", (4, 4)), (3, "re")],
    [(0, "linear"), (1, "cr", 8)],
    [((0, 1), "te", (4, 4)), ((0, 2), "ti", (4, 4))],
    [((0, 1), "tp", 12), (0, "cr", 8)],
    [(0, "cr", 8), ((1, 2), "te", (4, 4))],
    [((0, 1, 2), "te_multi", (3, 3, 3)), ((0, 1), "ti", (4, 4))],
    [(3, "re"), (3, "linear"), (0, "cr", 8)],
    # Correlated covariates are not dependent ones.
    [(0, "linear"), (7, "linear")],
    [(0, "cr", 8), (7, "cr", 8)],
    [(7, "linear"), ((0, 1), "te", (4, 4))],
]


@pytest.mark.parametrize("family", ["gaussian", "binomial", "poisson"])
@pytest.mark.parametrize("terms", FITTED)
def test_neighbours_fit(data, terms, family):
    x, ys = data
    g = native.fit_additive(family, x, ys[family], terms)
    assert np.all(np.isfinite(g.beta))
    assert len(g.term_col_ranges()) == len(terms)
    # Converged, with a covariance positive semi-definite to rounding.
    assert g.converged
    eig = np.linalg.eigvalsh(g.vcov())
    assert eig.min() >= -1e-10 * eig.max(), (eig.min(), eig.max())


@pytest.mark.parametrize("family", ["binomial", "poisson"])
def test_main_effects_beside_ti_fit_in_every_family(data, family):
    x, ys = data
    g = native.fit_additive(family, x, ys[family], [(0, "cr", 8), (1, "cr", 8), ((0, 1), "ti", (4, 4))])
    assert np.all(np.isfinite(g.beta))


# The test compares columns at unit norm: what a column's units are changes nothing.
@pytest.mark.parametrize("c", [1e-12, 1e-3, 1e3, 1e12])
def test_units_of_a_column_change_nothing(data, c):
    x, ys = data
    xc = x.copy()
    xc[:, 5] *= c
    xc[:, 7] *= c
    with pytest.raises(ValueError, match=r"^Additive terms 0 \(cr on column 0\) and 1 \(linear on column 5\) overlap"):
        native.fit_additive("gaussian", xc, ys["gaussian"], [(0, "cr", 8), (5, "linear")])
    g = native.fit_additive("gaussian", xc, ys["gaussian"], [(0, "cr", 8), (7, "linear")])
    assert np.all(np.isfinite(g.beta))


def test_a_shifted_covariate_is_not_the_intercept(data):
    x, ys = data
    xs = x.copy()
    xs[:, 7] += 1e3
    g = native.fit_additive("gaussian", xs, ys["gaussian"], [(7, "linear"), (1, "cr", 8)])
    assert np.all(np.isfinite(g.beta))
    with pytest.raises(ValueError, match=r"^Additive term 0 \(linear on column 4\): column 4 is constant"):
        xc = x.copy()
        xc[:, 4] = 1e6 + 0.1
        native.fit_additive("gaussian", xc, ys["gaussian"], [(4, "linear"), (1, "cr", 8)])


@pytest.mark.parametrize(
    "mu,sigma,message",
    [
        ([(0, "cr", 8), (0, "linear")], [(1, "cr", 8)],
         overlap("0 (cr on column 0) and 1 (linear on column 0)", False)),
        ([(0, "cr", 8)], [((0, 1), "te", (4, 4)), (1, "cr", 8)],
         overlap("0 (te on columns 0, 1) and 1 (cr on column 1)", True)),
    ],
)
def test_gaulss_refuses_an_overlapping_predictor(data, mu, sigma, message):
    x, ys = data
    with pytest.raises(ValueError) as e:
        native.fit_gaulss(x, ys["gaussian"], mu, sigma)
    assert str(e.value) == "invalid parameter: " + message


@pytest.mark.parametrize("slot", range(4))
def test_shash_refuses_an_overlapping_predictor(data, slot):
    x, ys = data
    predictors = [[], [], [], []]
    predictors[slot] = [(0, "linear"), (0, "cr", 8)]
    with pytest.raises(ValueError) as e:
        native.fit_shash(*predictors, x, ys["gaussian"])
    assert str(e.value) == overlap("0 (linear on column 0) and 1 (cr on column 0)", False)
