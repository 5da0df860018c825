# Tweedie fits through `fit` and `fit_additive`.
import math

import numpy as np
import pytest

import zolvi._zolvi_native as native


def compound_poisson_gamma(n=1000, p=1.4, phi=1.5, seed=5):
    rng = np.random.default_rng(seed)
    x = rng.uniform(size=(n, 2))
    mu = np.exp(0.5 + 0.6 * np.sin(2 * np.pi * x[:, 0]))
    counts = rng.poisson(mu ** (2 - p) / (phi * (2 - p)))
    shape = (2 - p) / (p - 1)
    scale = phi * (p - 1) * mu ** (p - 1)
    y = np.array([rng.gamma(shape, s, size=c).sum() for c, s in zip(counts, scale)])
    return x, y, mu


@pytest.mark.parametrize("name", ["tweedie", "tw"])
def test_estimated_power_recovers_the_mean_and_the_shape(name):
    x, y, _ = compound_poisson_gamma()
    g = native.fit(name, x, y)
    assert g.converged is True
    assert g.shape_params.shape == (2,)
    log_phi, p_transform = g.shape_params
    assert g.scale == pytest.approx(math.exp(log_phi), rel=1e-12)
    assert g.scale == pytest.approx(1.5, rel=0.25)
    assert 1.0 + 1.0 / (1.0 + math.exp(-p_transform)) == pytest.approx(1.4, abs=0.1)
    grid = np.column_stack([np.linspace(0.05, 0.95, 40), np.full(40, 0.5)])
    truth = np.exp(0.5 + 0.6 * np.sin(2 * np.pi * grid[:, 0]))
    assert np.max(np.abs(g.predict_response(grid) / truth - 1.0)) < 0.25


def test_fixed_power_has_one_shape_parameter_and_round_trips():
    x, y, _ = compound_poisson_gamma(p=1.6, phi=0.8, n=600)
    g = native.fit("tweedie", x, y, tweedie_p=1.6, tweedie_phi=2.0)
    assert g.shape_params.shape == (1,)
    assert g.scale == pytest.approx(math.exp(g.shape_params[0]), rel=1e-12)
    for h in (native.FittedGam.deserialize(g.serialize()), native.FittedGam.deserialize_json(g.serialize_json())):
        assert h.shape_params.tobytes() == g.shape_params.tobytes()
        assert h.predict(x).tobytes() == g.predict(x).tobytes()


def test_fit_additive_fits_tweedie():
    x, y, _ = compound_poisson_gamma(n=600)
    g = native.fit_additive("tw", x, y, [(0, "cr"), (1, "linear")])
    assert g.converged is True and g.shape_params.shape == (2,)


@pytest.mark.parametrize("kw,message", [
    ({"tweedie_phi": 0.0}, "tweedie phi must be positive and finite; got tweedie_phi=0"),
    ({"tweedie_phi": -5.0}, "tweedie phi must be positive and finite; got tweedie_phi=-5"),
    ({"tweedie_phi": math.nan}, "tweedie phi must be positive and finite; got tweedie_phi=NaN"),
    ({"tweedie_phi": -1.0, "tweedie_p": 2.0}, "tweedie fixed p must be in (1, 2); got tweedie_p=2"),
])
def test_bad_dispersion_is_refused(kw, message):
    x, y, _ = compound_poisson_gamma(n=50)
    with pytest.raises(ValueError) as e:
        native.fit("tweedie", x, y, **kw)
    assert str(e.value) == message


def test_negative_response_is_refused_and_zero_accepted():
    x, y, _ = compound_poisson_gamma(n=300)
    y[0] = 0.0
    bad = y.copy()
    bad[3] = -0.5
    with pytest.raises(ValueError) as e:
        native.fit("tweedie", x, bad)
    assert str(e.value) == "Tweedie requires y \u2265 0; got y=-0.5 at row 3"
    assert native.fit("tweedie", x, y).shape_params.shape == (2,)


@pytest.mark.parametrize("seed", range(3))
def test_power_at_its_lower_bound_converges_there(seed):
    # Counts scaled by 1.3 have variance proportional to the mean (p = 1) and no zero mass beyond
    # a Poisson's: the estimate sits on the clamp p = 1.05, where the criterion is flat in the
    # power's transform.
    rng = np.random.default_rng(seed)
    x = rng.uniform(size=(400, 2))
    y = 1.3 * rng.poisson(np.exp(0.5 + 0.6 * np.sin(2 * np.pi * x[:, 0])))
    for g in (native.fit("tweedie", x, y), native.fit_additive("tweedie", x, y, [(0, "cr"), (1, "cr")])):
        assert g.converged is True
        assert 1.0 + 1.0 / (1.0 + math.exp(-g.shape_params[1])) == pytest.approx(1.05, abs=1e-12)
        assert g.scale == pytest.approx(1.3, rel=0.1)


def test_non_finite_criterion_is_not_converged():
    # So close to p = 1 the criterion value is −inf.
    rng = np.random.default_rng(1)
    x = rng.uniform(size=(200, 1))
    y = rng.poisson(np.exp(1.0 + np.sin(6.0 * x[:, 0]))).astype(float)
    g = native.fit("tweedie", x, y, tweedie_p=1.0000001)
    assert not math.isfinite(g.reml_value)
    assert g.converged is False


@pytest.mark.parametrize("seed", [3, 5, 7])
def test_converged_fit_stops_where_the_criterion_is_flat(seed):
    # Differences of the criterion itself at the returned point: the power's slope used to be 0.45
    # (the gradient held H's working weights fixed while they depend on p and follow β).
    x, y, _ = compound_poisson_gamma(n=600, seed=seed)
    terms = [(0, "cr", 10), (1, "cr", 10)]
    g = native.fit_additive("tweedie", x, y, terms)
    assert g.converged
    theta = np.concatenate([g.rho, g.shape_params])
    value = lambda t: g.evaluate_reml_at_tweedie(y, x, t, [10, 10])["score"]
    v = value(theta)
    assert v == pytest.approx(g.reml_value, rel=1e-9)
    for j in range(theta.size):
        if theta[j] > 15:  # a smooth penalised to its null space: flat to rounding
            continue
        up, down = theta.copy(), theta.copy()
        up[j] += 1e-3
        down[j] -= 1e-3
        assert abs(value(up) - value(down)) / 2e-3 < 100 * 1e-7 * (abs(v) + 1), j
