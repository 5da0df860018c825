"""Tensor-product smooths choose their smoothness by REML like every other term.

The margins of a te or ti term penalise the same columns, so the log-determinant of their total
penalty is not the sum of the margins' parts. The mgcv numbers come from
data/tensor_smooths_mgcv.R (mgcv 1.8-41, method = "REML") on data/tensor_smooths.csv.
"""
import csv
import pathlib

import numpy as np
import pytest

import zolvi._zolvi_native as native

DATA = pathlib.Path(__file__).parent / "data"
Z975 = 1.959963986120195


def mgcv_reference():
    ref = {}
    with open(DATA / "tensor_smooths_mgcv.csv") as f:
        for row in csv.DictReader(f):
            ref.setdefault((row["model"], row["key"]), []).append(float(row["value"]))
    return {k: np.array(v) for k, v in ref.items()}


REF = mgcv_reference()
GRID = np.column_stack([REF[("grid", "x")], REF[("grid", "z")]])
DAT = np.loadtxt(DATA / "tensor_smooths.csv", delimiter=",", skiprows=1)


def term_edf(g, x, working_weights):
    """Effective degrees of freedom of each term: the trace of its block of H⁻¹X'WX."""
    xm = g.evaluate_lpmatrix(x)
    f = (g.vcov() / g.scale) @ (xm.T * working_weights) @ xm
    return np.array([np.trace(f[a:b, a:b]) for a, b in g.term_col_ranges()])


def interval_half_width(g, x):
    fit, lo, hi = g.predict_ci(x, scale="link")
    return fit, (hi - fit) / Z975


def test_te_matches_mgcv():
    g = native.fit_additive("gaussian", DAT[:, :2], DAT[:, 2], [((0, 1), "te", (5, 5))])
    assert g.converged
    sd = REF[("te", "sd_y")][0]
    assert g.edf_total == pytest.approx(REF[("te", "edf_total")][0], abs=0.05)
    assert g.scale == pytest.approx(REF[("te", "scale")][0], rel=1e-3)
    fit, se = interval_half_width(g, GRID)
    np.testing.assert_allclose(fit, REF[("te", "pred")], atol=0.002 * sd)
    np.testing.assert_allclose(se, REF[("te", "se")], rtol=1e-3)


# Our ti centres the product of the centred margins once more, so it lacks one function of
# mgcv's ti: the product of the two centred lines, which mgcv's ti leaves unpenalised. On these
# data that moves the predictions by up to 0.152 sd(y) and the total edf by 0.34. Given that
# function as a linear term, the model is mgcv's and the fit must be too.
def test_ti_matches_mgcv_but_for_the_column_it_lacks():
    x, y = DAT[:, :2], DAT[:, 3]
    sd = REF[("ti", "sd_y")][0]
    terms = [(0, "cr", 5), (1, "cr", 5), ((0, 1), "ti", (5, 5))]
    g = native.fit_additive("gaussian", x, y, terms)
    assert g.converged
    assert abs(g.edf_total - REF[("ti", "edf_total")][0]) < 0.4
    assert np.max(np.abs(g.predict(GRID) - REF[("ti", "pred")])) < 0.16 * sd

    centre = x.mean(axis=0)

    def with_lines_product(a):
        return np.column_stack([a, (a[:, 0] - centre[0]) * (a[:, 1] - centre[1])])

    full = native.fit_additive("gaussian", with_lines_product(x), y, terms + [(2, "linear")])
    assert full.converged
    assert full.edf_total == pytest.approx(REF[("ti", "edf_total")][0], abs=0.05)
    edf = term_edf(full, with_lines_product(x), np.ones(len(y)))
    np.testing.assert_allclose(edf[:2], REF[("ti", "edf_term")][:2], atol=0.02)
    assert edf[2] + edf[3] == pytest.approx(REF[("ti", "edf_term")][2], abs=0.05)
    fit, se = interval_half_width(full, with_lines_product(GRID))
    np.testing.assert_allclose(fit, REF[("ti", "pred")], atol=0.002 * sd)
    np.testing.assert_allclose(se, REF[("ti", "se")], rtol=1e-3)


def poisson_tensor_data(seed, n=600):
    rng = np.random.default_rng(seed)
    x = rng.uniform(size=(n, 3))
    eta = 0.3 + np.sin(2 * np.pi * x[:, 0]) * np.cos(1.5 * np.pi * x[:, 1]) + 0.5 * np.sin(3 * x[:, 2])
    return x, rng.poisson(np.exp(eta)).astype(float)


# Fellner-Schall's fixed point holds the working weights fixed, while Newton minimises the
# criterion itself, whose gradient lets them follow the coefficients: for Poisson the two settle a
# little apart; with the Gamma log link's constant weights they coincide.
@pytest.mark.parametrize("family, atol", [("gamma", 1e-2), ("poisson", 5e-2)])
@pytest.mark.parametrize("seed", [200, 203])
def test_fellner_schall_and_newton_agree_on_a_te_model(seed, family, atol):
    # A fixed point of the update is a stationary point of the criterion only when the update
    # uses λ tr(S_λ⁺S_k), the criterion's own derivative of log|S_λ|₊, in place of the rank.
    x, y = poisson_tensor_data(seed)
    if family == "gamma":
        y = y + 1.0
    terms = [((0, 1), "te", (5, 5)), (2, "cr", 8)]
    newton = native.fit_additive(family, x, y, terms)
    native.set_outer_algorithm("fREML")
    try:
        fs = native.fit_additive(family, x, y, terms)
    finally:
        native.set_outer_algorithm(None)
    assert newton.converged and fs.converged
    np.testing.assert_allclose(fs.rho, newton.rho, atol=atol)


@pytest.mark.parametrize(
    "terms, null_term",
    [
        # The case that stopped converged with 6 edf on the null smooth.
        ([(0, "cr", 10), (1, "cr", 10), ((0, 1), "ti", (5, 5))], 1),
        ([((0, 1), "te", (5, 5)), (2, "cr", 10)], 1),
    ],
    ids=["cr + cr + ti", "te + cr"],
)
def test_poisson_null_smooth_next_to_a_tensor_term_is_a_line(terms, null_term):
    rng = np.random.default_rng(100)
    n = 800
    x = rng.uniform(size=(n, 3))
    y = rng.poisson(np.exp(0.8 + 0.7 * np.sin(2 * np.pi * x[:, 0]))).astype(float)
    g = native.fit_additive("poisson", x, y, terms)
    assert g.converged
    edf = term_edf(g, x, g.predict_response(x))
    assert edf[null_term] < 1.05


# y depends on x0 only: REML should take the te term down towards its unpenalised functions
# (the products of the margins' lines, less the constant: 3 edf).
@pytest.mark.parametrize("n", [200, 500, 1000, 2000])
@pytest.mark.parametrize("weighted", [False, True], ids=["unweighted", "weighted"])
def test_gaussian_smooth_with_an_irrelevant_te_term_converges(n, weighted):
    te_edf = []
    for seed in range(12):
        rng = np.random.default_rng(seed)
        x = rng.uniform(size=(n, 4))
        y = np.sin(6 * x[:, 0]) + rng.normal(scale=0.3, size=n)
        w = rng.uniform(0.5, 2.0, size=n) if weighted else None
        g = native.fit_additive("gaussian", x, y, [(0, "cr", 10), ((2, 3), "te", (5, 5))], weights=w)
        assert g.converged, f"seed {seed}"
        te_edf.append(term_edf(g, x, np.ones(n) if w is None else w)[1])
    assert min(te_edf) > 3.0 - 1e-6
    assert max(te_edf) < 9.0
    assert np.median(te_edf) < 6.0
