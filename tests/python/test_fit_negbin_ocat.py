import pickle

import numpy as np
import pytest

import zolvi._zolvi_native as native


@pytest.fixture(scope="module")
def sim():
    rng = np.random.default_rng(17)
    n = 1200
    x = rng.uniform(size=(n, 2))
    f = np.sin(2 * np.pi * x[:, 0]) + 0.5 * x[:, 1]
    mu = np.exp(1.0 + f)
    counts = rng.negative_binomial(2.0, 2.0 / (2.0 + mu)).astype(float)
    latent = 2.0 * f + rng.logistic(size=n)
    ordered = 1.0 + np.searchsorted([-1.0, 0.5, 2.0], latent).astype(float)
    return x, f, counts, ordered


@pytest.mark.parametrize("name", ["negbin", "nb"])
def test_negative_binomial_recovers_theta_and_curve(sim, name):
    x, f, counts, _ = sim
    g = native.fit_additive(name, x, counts, [(0, "cr", 10), (1, "cr", 10)])
    assert g.converged and g.shape_params.shape == (1,)
    assert np.exp(g.shape_params[0]) == pytest.approx(2.0, rel=0.3)
    truth = 1.0 + f
    assert np.corrcoef(g.predict(x), truth)[0, 1] > 0.97
    h = pickle.loads(pickle.dumps(g))
    assert h.shape_params.tobytes() == g.shape_params.tobytes()
    np.testing.assert_array_equal(h.predict(x[:20]), g.predict(x[:20]))


def test_negative_binomial_prior_weights(sim):
    x, _, counts, _ = sim
    terms = [(0, "cr", 10), (1, "cr", 10)]
    twice = native.fit_additive("negbin", x, counts, terms, weights=np.full(len(counts), 2.0))
    rows = native.fit_additive("negbin", np.vstack([x, x]), np.concatenate([counts, counts]), terms)
    assert twice.converged and rows.converged
    assert twice.scale == pytest.approx(rows.scale, rel=1e-6)
    np.testing.assert_allclose(twice.rho, rows.rho, atol=1e-4)
    # Weights that vary across rows: θ leaves its start, to the same place from either side.
    w = np.random.default_rng(3).uniform(0.5, 3.0, size=len(counts))
    fits = [native.fit_additive("negbin", x, counts, terms, weights=w, theta=t) for t in (0.5, 8.0)]
    assert all(g.converged for g in fits)
    assert fits[0].scale == pytest.approx(fits[1].scale, rel=1e-3)
    assert fits[0].scale == pytest.approx(2.0, rel=0.3)


def test_negative_binomial_intervals_cover_the_true_mean():
    # The covariance is H⁻¹ of the fitted likelihood; scaled by θ̂ (≈ 2 here) the intervals would
    # cover about 99% of the true linear predictor.
    covered = []
    for seed in range(20):
        rng = np.random.default_rng(1000 + seed)
        x = rng.uniform(size=(800, 2))
        eta = 1.0 + np.sin(2 * np.pi * x[:, 0]) + 0.6 * np.cos(3 * x[:, 1])
        y = rng.negative_binomial(2.0, 2.0 / (2.0 + np.exp(eta))).astype(float)
        g = native.fit_additive("negbin", x, y, [(0, "cr", 10), (1, "cr", 10)])
        _, lo, hi = g.predict_ci(x, scale="link")
        covered.append(np.mean((lo <= eta) & (eta <= hi)))
    assert 0.92 < np.mean(covered) < 0.985


def test_ordered_categorical_recovers_the_cut_points(sim):
    x, f, _, ordered = sim
    g = native.fit_additive("ocat", x, ordered, [(0, "cr", 10), (1, "cr", 10)], r=4)
    assert g.converged and g.shape_params.shape == (2,)
    # The first cut point is fixed at -1 and the intercept takes up the offset, so the gaps between
    # the fitted cut points estimate the true gaps (1.5 and 1.5).
    cuts = -1.0 + np.cumsum(np.exp(g.shape_params))
    np.testing.assert_allclose(np.diff(np.concatenate([[-1.0], cuts])), [1.5, 1.5], atol=0.3)
    eta = g.predict(x)
    assert np.corrcoef(eta, 2.0 * f)[0, 1] > 0.95


def test_ordered_categorical_needs_its_category_count(sim):
    x, _, _, ordered = sim
    with pytest.raises(ValueError):
        native.fit_additive("ocat", x, ordered, [(0, "cr", 10)])


@pytest.mark.parametrize("seed", [1, 3, 4])
def test_ordered_categorical_converged_fit_stops_where_the_criterion_is_flat(seed):
    # Differences of the criterion itself at the returned point. The cut-point slopes used to reach
    # 8e-2: the solver's ridge moved β̂ and H off the penalised likelihood the gradient describes.
    rng = np.random.default_rng(seed)
    x = rng.uniform(size=(600, 2))
    eta = np.sin(2 * np.pi * x[:, 0]) + 0.5 * (x[:, 1] - 0.5) ** 2
    y = 1.0 + np.digitize(eta + 0.5 * rng.standard_normal(600), [0.0, 0.6, 1.2])
    g = native.fit_additive("ocat", x, y, [(0, "cr", 10), (1, "cr", 10)], r=4)
    assert g.converged
    theta = np.concatenate([g.rho, g.shape_params])
    value = lambda t: g.evaluate_reml_at_ocat(y, x, t, 4, [10, 10])["score"]
    v = value(theta)
    assert v == pytest.approx(g.reml_value, rel=1e-9)
    for j in range(theta.size):
        up, down = theta.copy(), theta.copy()
        up[j] += 1e-4
        down[j] -= 1e-4
        assert abs(value(up) - value(down)) / 2e-4 < 100 * 1e-7 * (abs(v) + 1), j
