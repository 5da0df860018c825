# Scaled-t fits through `fit` and `fit_additive`.
import math

import numpy as np
import pytest

import zolvi._zolvi_native as native

NU_HEAD = "scat/TDist degrees-of-freedom init_nu must be > 3 ("


def heavy_tailed(n=800, seed=3, sigma=0.5, nu=4.0, offset=0.0):
    rng = np.random.default_rng(seed)
    x = rng.uniform(size=(n, 2))
    f = np.sin(2 * np.pi * x[:, 0])
    y = offset + f + sigma * rng.standard_t(nu, size=n)
    return x, y, f


@pytest.fixture(scope="module")
def tfit():
    x, y, f = heavy_tailed()
    return native.fit("tdist", x, y, sigma2=1.0), x, y


@pytest.mark.parametrize("name", ["tdist", "scat"])
def test_heavy_tailed_noise_recovers_the_curve(name):
    x, y, _ = heavy_tailed()
    g = native.fit(name, x, y)
    assert g.converged is True
    assert g.rho.shape == (1,) and g.shape_params.shape == (2,)
    grid = np.column_stack([np.linspace(0.05, 0.95, 50), np.full(50, 0.5)])
    assert np.max(np.abs(g.predict(grid) - np.sin(2 * np.pi * grid[:, 0]))) < 0.25
    # The identity link: the response scale is the link scale.
    assert np.array_equal(g.predict_response(grid), g.predict(grid))


def test_shape_params_hold_log_sigma2_and_log_nu_minus_3(tfit):
    g, _, _ = tfit
    log_sigma2, log_nu_minus_3 = g.shape_params
    # Noise 0.5 t_4: sigma2 = 0.25, nu = 4.
    assert math.exp(log_sigma2) == pytest.approx(0.25, rel=0.25)
    assert 3.2 < 3.0 + math.exp(log_nu_minus_3) < 8.0
    assert g.scale == pytest.approx(math.exp(log_sigma2), rel=1e-12)
    stats = g.fit_stats
    assert stats["no_refresh_attempts"] == 0 and stats["no_refresh_hits"] == 0
    assert stats["inner_pirls_calls"] > stats["line_search_trials"]


def test_a_standardised_response_comes_back_on_its_own_scale():
    # sd(y) > 1, so the fit runs on y / sd(y); multiplying y by 10 (and sigma2 by 100) runs the
    # same standardised fit, so everything on the scale of y scales with it.
    x, y, f = heavy_tailed(sigma=2.0, offset=5.0)
    a = native.fit("tdist", x, y, sigma2=3.0)
    b = native.fit("tdist", x, 10.0 * y, sigma2=300.0)
    np.testing.assert_allclose(b.beta, 10.0 * a.beta, rtol=1e-8, atol=1e-10)
    np.testing.assert_allclose(b.vcov(), 100.0 * a.vcov(), rtol=1e-8, atol=1e-12)
    assert b.scale == pytest.approx(100.0 * a.scale, rel=1e-9)
    assert b.shape_params[0] == pytest.approx(a.shape_params[0] + 2.0 * math.log(10.0), abs=1e-9)
    assert b.shape_params[1] == pytest.approx(a.shape_params[1], abs=1e-9)
    assert b.reml_value == pytest.approx(a.reml_value, rel=1e-9)
    assert a.scale == pytest.approx(4.0, rel=0.35)
    assert a.beta[0] == pytest.approx(5.0, abs=0.3)


def test_fit_additive_fits_the_scaled_t():
    x, y, _ = heavy_tailed()
    y = y + 0.8 * x[:, 1]
    g = native.fit_additive("scat", x, y, [(0, "cr"), (1, "linear")])
    assert g.converged is True
    assert g.shape_params.shape == (2,) and g.rho.shape == (1,)
    assert g.beta[-1] == pytest.approx(0.8, abs=0.15)


@pytest.mark.parametrize("form", ["bytes", "json"])
def test_round_trip_keeps_the_shape_parameters(tfit, form):
    g, x, _ = tfit
    if form == "bytes":
        h = native.FittedGam.deserialize(g.serialize())
    else:
        h = native.FittedGam.deserialize_json(g.serialize_json())
    assert h.shape_params.tobytes() == g.shape_params.tobytes()
    assert h.scale == g.scale
    assert h.vcov().tobytes() == g.vcov().tobytes()
    assert h.predict(x).tobytes() == g.predict(x).tobytes()


@pytest.mark.parametrize("kw,message", [
    ({"nu": 3.0}, "); got init_nu=3"),
    ({"nu": 2.0, "sigma2": -1.0}, "); got init_nu=2"),
    ({"nu": math.inf}, "); got init_nu=inf"),
    ({"nu": math.nan, "sigma2": math.nan}, "); got init_nu=NaN"),
    ({"sigma2": 0.0}, "scat/TDist scale init_sigma2 must be a positive finite scalar; got init_sigma2=0"),
    ({"sigma2": -1.0}, "scat/TDist scale init_sigma2 must be a positive finite scalar; got init_sigma2=-1"),
    ({"sigma2": math.inf}, "scat/TDist scale init_sigma2 must be a positive finite scalar; got init_sigma2=inf"),
    ({"sigma2": math.nan}, "scat/TDist scale init_sigma2 must be a positive finite scalar; got init_sigma2=NaN"),
])
def test_bad_shape_starts_are_refused(kw, message):
    x, y, _ = heavy_tailed(n=50)
    with pytest.raises(ValueError) as e:
        native.fit("tdist", x, y, **kw)
    text = str(e.value)
    if message.startswith(")"):
        assert text.startswith(NU_HEAD) and text.endswith(message)
    else:
        assert text == message


def test_any_real_response_and_a_nu_just_above_3_are_accepted():
    x, y, _ = heavy_tailed(n=200)
    y[::7] *= -1.0
    g = native.fit("scat", x, y, nu=3.5)
    assert g.shape_params.shape == (2,)


def test_row_and_weight_checks_come_first():
    x, y, _ = heavy_tailed(n=50)
    with pytest.raises(ValueError) as e:
        native.fit("tdist", x, y, weights=np.ones(4), nu=1.0)
    assert str(e.value) == "prior_weights length must match x rows; got weights.len()=4, x.nrows()=50"


def test_fellner_schall_is_refused_on_this_path():
    x, y, _ = heavy_tailed(n=100)
    native.set_outer_algorithm("fREML")
    try:
        with pytest.raises(ValueError) as e:
            native.fit("tdist", x, y)
    finally:
        native.set_outer_algorithm(None)
    assert str(e.value).startswith(
        "method='fREML' (Fellner-Schall) is not implemented for the shape-parameter (joint Newton over [rho, theta]) "
        "fit path")
