"""Additive fits checked against an established REML GAM implementation on the same data.

The reference numbers come from R's mgcv 1.8-41, `gam(..., method = "REML")` with `bs = "cr"` smooths
and `re` random effects (families gaussian, poisson, scat and tw), on the CSV files in data/.
Smoothing parameters of a term that REML drives to infinity are compared through its edf only.
The negative-binomial numbers in negbin_additive_mgcv.json come from `gam(y ~ s(x0, bs = "cr",
k = 10) + s(x1, ...) + s(x2, ...), family = nb(), method = "REML")` on negbin_additive.csv, without
and with `weights = w`. The ordered-categorical numbers come from `family = ocat(R = 4)` on the yo
column of negbin_ocat.csv.
"""
import json
import pathlib

import numpy as np
import pytest

import zolvi._zolvi_native as native

DATA = pathlib.Path(__file__).parent / "data"
Z975 = 1.959963986120195


def load(name):
    return np.loadtxt(DATA / name, delimiter=",", skiprows=1)


def test_gaussian_four_smooths():
    a = load("gaussian_additive.csv")
    g = native.fit_additive("gaussian", a[:, :4], a[:, 4], [(j, "cr", 10) for j in range(4)])
    assert g.converged
    np.testing.assert_allclose(g.edf_per_term, [7.62520116637982, 3.74654266744129, 2.40828957202037,
                                                1.00037055554617], atol=1e-3)
    np.testing.assert_allclose(g.rho[:3], [2.88430639908664, 6.86210488361023, 8.53863904888844], atol=1e-4)
    assert g.rho[3] > 15.0
    assert g.scale == pytest.approx(0.174798755770739, rel=1e-5)
    new = np.array([[0.1, 0.2, 0.5, 0.3], [0.3, 0.4, 0.1, 0.6], [0.5, 0.6, 0.9, 0.2], [0.7, 0.8, 0.3, 0.8],
                    [0.9, 0.5, 0.7, 0.5]])
    fit, lo, hi = g.predict_ci(new, scale="link")
    np.testing.assert_allclose(fit, [0.932783354945839, 1.67406654328719, 0.872055259046879, 0.366978834663346,
                                     0.143552688717811], atol=5e-5)
    np.testing.assert_allclose((hi - fit) / Z975, [0.053853876798479, 0.0569582073978832, 0.0540561353322161,
                                                   0.053624092805694, 0.0534352921470539], rtol=1e-3)


def test_poisson_smooths_linear_term_and_random_effect():
    b = load("poisson_additive.csv")
    terms = [(2, "linear"), (0, "cr", 10), (1, "cr", 8), (3, "re")]
    g = native.fit_additive("poisson", b[:, :4], b[:, 4], terms)
    assert g.converged
    # The criterion's gradient lets the working weights follow β, as the reference's does: without
    # that term the fit stopped 3e-3 away in ρ.
    np.testing.assert_allclose(g.edf_per_term, [7.24211734978934, 5.68540291333949, 8.44234663659979], atol=1e-4)
    np.testing.assert_allclose(g.rho, [4.82722554872639, 5.10935007592439, 3.11238654875054], atol=1e-4)
    assert g.scale == 1.0
    new = np.array([[0.1, 0.2, 0.5, 0], [0.3, 0.4, 0.1, 3], [0.5, 0.6, 0.9, 5], [0.7, 0.8, 0.3, 7],
                    [0.9, 0.5, 0.7, 9]], dtype=float)
    fit, lo, hi = g.predict_ci(new, scale="link")
    np.testing.assert_allclose(fit, [1.30769378820257, 1.969629279525, 1.25827857423531, -0.217348208510236,
                                     0.816070545585921], atol=1e-5)
    np.testing.assert_allclose((hi - fit) / Z975, [0.0837240338501161, 0.0751478290905317, 0.0769198576799361,
                                                   0.0941723376090982, 0.0875999404332149], rtol=1e-5)


def test_gaussian_smooth_and_thirty_level_random_effect():
    # mgcv: gam(y ~ s(x0, bs = "cr", k = 10) + s(g, bs = "re"), method = "REML"), g a factor.
    a = load("gaussian_random_effect.csv")
    g = native.fit_additive("gaussian", a[:, :2], a[:, 2], [(0, "cr", 10), (1, "re")])
    assert g.converged
    np.testing.assert_allclose(g.edf_per_term, [7.42801180676831, 27.97540053759255], atol=1e-5)
    np.testing.assert_allclose(g.rho, [2.80228914512976, -0.35994545396762], atol=1e-5)
    assert g.edf_total == pytest.approx(36.4034123443609, abs=1e-5)
    assert g.scale == pytest.approx(0.160032522493219, rel=1e-6)
    new = np.array([[0.1, 0], [0.35, 7], [0.6, 19], [0.85, 29]], dtype=float)
    fit, lo, hi = g.predict_ci(new, scale="link")
    np.testing.assert_allclose(fit, [0.884144964719685, 0.831296261663449, 0.149422846163647, -1.248544583838179],
                               atol=1e-6)
    np.testing.assert_allclose((hi - fit) / Z975, [0.0970029890372049, 0.0932384058901131, 0.0927298264572990,
                                                   0.0995636317195935], rtol=1e-5)


def test_scaled_t_with_estimated_shape():
    d = load("shape_families.csv")
    g = native.fit_additive("tdist", d[:, :2], d[:, 2], [(0, "cr", 10), (1, "cr", 10)])
    assert g.converged
    log_sigma2, log_nu_minus_3 = g.shape_params
    assert 3.0 + np.exp(log_nu_minus_3) == pytest.approx(4.76326659032822, rel=2e-3)
    assert np.exp(0.5 * log_sigma2) == pytest.approx(0.310750754467294, rel=2e-3)
    assert g.rho[0] == pytest.approx(4.78659869014727, abs=1e-3)
    assert g.rho[1] > 15.0  # the linear effect of x1: its wiggly part is penalised away
    np.testing.assert_allclose(g.edf_per_term, [7.90145043553408, 1.0005206249329], atol=2e-2)
    new = np.array([[0.1, 0.2], [0.4, 0.5], [0.8, 0.9]])
    np.testing.assert_allclose(g.predict(new), [0.700933392165164, 0.805777657202868, -0.540337856932327], atol=2e-3)


def test_scaled_t_with_prior_weights():
    # mgcv: scat() with weights = w, and, for the covariance, the fit of every row duplicated
    # (whose intervals weights of 2 must reproduce).
    d = load("scaled_t_weights.csv")
    terms = [(0, "cr", 10), (1, "cr", 6)]
    new = np.array([[0.1, 0.2], [0.4, 0.5], [0.8, 0.9]])
    g = native.fit_additive("tdist", d[:, :2], d[:, 2], terms, weights=d[:, 3])
    assert g.converged
    assert 3.0 + np.exp(g.shape_params[1]) == pytest.approx(5.42564129712233, rel=1e-4)
    assert np.sqrt(g.scale) == pytest.approx(1.51392678742569, rel=1e-5)
    np.testing.assert_allclose(g.predict(new), [1.82995783643645, 2.20929837994065, -2.09149287786163], atol=1e-5)

    two = native.fit_additive("tdist", d[:, :2], d[:, 2], terms, weights=np.full(len(d), 2.0))
    assert two.converged
    assert 3.0 + np.exp(two.shape_params[1]) == pytest.approx(5.79330366842187, rel=2e-4)
    fit, lo, hi = two.predict_ci(new)
    np.testing.assert_allclose(fit, [2.04285801128072, 2.13871404247445, -2.00262791961681], atol=5e-4)
    np.testing.assert_allclose((hi - fit) / Z975, [0.187463654206376, 0.187581545014665, 0.183822703385505],
                               rtol=2e-3)


def test_tweedie_with_estimated_power():
    d = load("shape_families.csv")
    g = native.fit_additive("tweedie", d[:, :2], d[:, 3], [(0, "cr", 10), (1, "cr", 10)])
    assert g.converged
    log_phi, p_transform = g.shape_params
    # With the working weights inside H following β and p, the power and the scale land on the
    # reference's; the second smooth's ρ sits where the criterion is nearly flat (edf 1.8), and there
    # the Fisher weights of our log|H| and the reference's observed ones part by a little.
    assert 1.0 + 1.0 / (1.0 + np.exp(-p_transform)) == pytest.approx(1.52102350487987, abs=1e-4)
    assert g.scale == pytest.approx(1.03208586504481, rel=1e-4)
    assert g.rho[0] == pytest.approx(5.13240982555411, abs=5e-3)
    assert g.rho[1] == pytest.approx(10.1392135787781, abs=4e-2)
    np.testing.assert_allclose(g.edf_per_term, [5.74706822683766, 1.79234999578452], atol=2e-2)
    new = np.array([[0.1, 0.2], [0.4, 0.5], [0.8, 0.9]])
    np.testing.assert_allclose(g.predict(new), [0.857320278816895, 1.04909155002401, 0.158418744822836], atol=2e-3)


def test_tweedie_with_prior_weights():
    # The saturated log-density counts each row by its weight, as the deviance does; counted once,
    # the power and the scale went to 1.55 and 1.45.
    d = load("shape_families.csv")
    ref = json.loads((DATA / "tweedie_weighted_mgcv.json").read_text())
    w = 0.5 + (np.arange(len(d)) % 5) / 2
    g = native.fit_additive("tweedie", d[:, :2], d[:, 3], [(0, "cr", 10), (1, "cr", 10)], weights=w)
    assert g.converged
    assert 1.0 + 1.0 / (1.0 + np.exp(-g.shape_params[1])) == pytest.approx(ref["p"], abs=1e-4)
    assert g.scale == pytest.approx(ref["scale"], rel=1e-4)
    assert g.rho[0] == pytest.approx(ref["log_sp"][0], abs=1e-2)
    np.testing.assert_allclose(g.edf_per_term, ref["edf"], atol=1e-2)
    fit, lo, hi = g.predict_ci(np.array(ref["new_x"]), scale="link")
    np.testing.assert_allclose(fit, ref["fit"], atol=2e-4)
    np.testing.assert_allclose((hi - fit) / Z975, ref["se"], rtol=2e-3)


# A prior weight makes its row an observation of shape w/φ, in the saturated log-likelihood and the
# scale equation as in the deviance. The log link's inner fit takes Fisher weights where the
# reference takes Newton's, so it is held to looser bounds.
@pytest.mark.parametrize("family, link, tol_rho, tol_edf, tol_fit", [
    ("Gamma", "inverse", 1e-3, 1e-3, 1e-5),
    ("gamma", "log", 5e-2, 3e-2, 2e-3),
])
def test_gamma_with_prior_weights(family, link, tol_rho, tol_edf, tol_fit):
    d = load("gamma_weighted.csv")
    ref = json.loads((DATA / "gamma_weighted_mgcv.json").read_text())
    native.set_outer_tuning_override(1e-7, 1e-7)
    try:
        g = native.fit_additive(family, d[:, :2], d[:, 2], [(0, "cr", 10), (1, "cr", 6)], weights=d[:, 3])
    finally:
        native.set_outer_tuning_override()
    assert g.converged
    r = ref[link]
    np.testing.assert_allclose(g.rho, r["log_sp"], atol=tol_rho)
    np.testing.assert_allclose(g.edf_per_term, r["edf"], atol=tol_edf)
    fit, lo, hi = g.predict_ci(np.array(ref["new_x"]), scale="link")
    np.testing.assert_allclose(fit, r["fit"], atol=tol_fit)
    # The reported scale is Pearson's, the reference's the criterion's own: the errors part by 1-3 %.
    np.testing.assert_allclose((hi - fit) / Z975, r["se"], rtol=3e-2)


# Shape 0.1: a quarter of the responses lie below 1e-5 of their means, so that a full step of the
# inner fit takes some η = 1/μ below 0, where the floored deviance is large but finite. The fit stays
# among positive means and lands on the reference's.
def test_gamma_inverse_link_with_responses_near_zero():
    d = load("gamma_near_zero.csv")
    ref = json.loads((DATA / "gamma_near_zero_mgcv.json").read_text())
    g = native.fit_additive("Gamma", d[:, :3], d[:, 3], [(0, "cr", 10), (1, "cr", 5), (2, "re")])
    assert g.converged
    assert g.reml_value == pytest.approx(ref["reml"], abs=1e-3)
    np.testing.assert_allclose(g.rho[:2], ref["log_sp"][:2], atol=1e-3)
    np.testing.assert_allclose(g.edf_per_term[:2], ref["edf"][:2], atol=1e-3)
    # The random effect is all but shrunk away: its flat criterion pins only that.
    assert g.edf_per_term[2] == pytest.approx(ref["edf"][2], abs=1e-2)
    np.testing.assert_allclose(g.predict(np.array(ref["new_x"], dtype=float)), ref["fit"], atol=2e-4)
    assert (g.predict(d[:, :3]) > 0).all()


def test_negative_binomial_with_profiled_theta():
    d = load("negbin_ocat.csv")
    g = native.fit_additive("negbin", d[:, :2], d[:, 2], [(0, "cr", 10), (1, "cr", 10)])
    assert g.converged
    assert np.exp(g.shape_params[0]) == pytest.approx(2.92687062412359, rel=2e-3)
    assert g.rho[0] == pytest.approx(4.53158722252551, abs=2e-2)
    new = np.array([[0.1, 0.2], [0.4, 0.5], [0.8, 0.9]])
    np.testing.assert_allclose(g.predict(new), [1.63490146157561, 1.82426532303029, 0.495655575107153], atol=5e-3)


# The weighted fit's third term is nearly linear, its criterion flat in ρ; at the tolerance of the
# other families it settles where the reference does.
@pytest.mark.parametrize("case, tuning", [("unweighted", None), ("weighted", (1e-7, 1e-7))])
def test_negative_binomial_against_reference(case, tuning):
    d = load("negbin_additive.csv")
    ref = json.loads((DATA / "negbin_additive_mgcv.json").read_text())[case]
    weights = d[:, 4] if case == "weighted" else None
    if tuning:
        native.set_outer_tuning_override(*tuning)
    try:
        g = native.fit_additive("negbin", d[:, :3], d[:, 3], [(j, "cr", 10) for j in range(3)], weights=weights)
    finally:
        native.set_outer_tuning_override()
    assert g.converged
    assert g.scale == pytest.approx(ref["theta"], rel=1e-2)
    np.testing.assert_allclose(g.edf_per_term, ref["edf"], atol=0.1)
    np.testing.assert_allclose(g.rho[:2], ref["log_sp"][:2], atol=1e-2)
    fit, lo, hi = g.predict_ci(np.array(ref["new_x"]), scale="link")
    np.testing.assert_allclose(fit, ref["fit"], atol=5e-3 * ref["sd_eta"])
    np.testing.assert_allclose((hi - fit) / Z975, ref["se"], rtol=0.05)


def test_ordered_categorical_against_reference():
    # mgcv 1.8-41: gam(yo ~ s(x0, bs = "cr", k = 10) + s(x1, bs = "cr", k = 10), family = ocat(R = 4),
    # method = "REML") on negbin_ocat.csv. The second smooth is penalised to its null space (ρ near
    # 17 in both), where the criterion is flat: compared through its edf.
    d = load("negbin_ocat.csv")
    g = native.fit_additive("ocat", d[:, :2], d[:, 3], [(0, "cr", 10), (1, "cr", 10)], r=4)
    assert g.converged
    assert g.rho[0] == pytest.approx(3.03639249576, abs=2e-4)
    assert g.rho[1] > 15.0
    cuts = -1.0 + np.cumsum(np.exp(g.shape_params))
    np.testing.assert_allclose(cuts, [0.532175150813, 1.98642576498], atol=2e-5)
    assert g.reml_value == pytest.approx(1155.48045125, abs=1e-3)
    np.testing.assert_allclose(g.edf_per_term, [6.51757911903, 1.00059909614], atol=1e-3)
    new = np.array([[0.1, 0.2], [0.4, 0.5], [0.8, 0.9]])
    fit, lo, hi = g.predict_ci(new, scale="link")
    np.testing.assert_allclose(fit, [1.47493645275, 1.67459960793, -0.831509846423], atol=2e-5)
    np.testing.assert_allclose((hi - fit) / Z975, [0.174184515644, 0.146405621951, 0.173582888308], rtol=1e-4)
