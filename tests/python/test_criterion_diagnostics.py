# The criterion diagnostics of FittedGam: the shape-path criterion with its pieces at a given point.
import math
import pathlib

import numpy as np
import pytest

import zolvi._zolvi_native as native

DATA = pathlib.Path(__file__).parent / "data"
LN_2PI = 1.8378770664093453
K = [10, 10]

KEYS = {
    "scat": ["score", "grad", "beta", "eta", "mu", "deviance", "bsb_total", "bsb_per_term", "dp", "log_det_h",
             "log_det_lambda_s", "ls", "nu", "sigma2", "mp", "iters", "converged"],
    "negbin": ["score", "beta", "eta", "mu", "deviance", "bsb_total", "bsb_per_term", "dp", "log_det_h",
               "log_det_lambda_s", "ls", "theta", "mp", "iters", "converged"],
    "tweedie": ["score", "beta", "eta", "mu", "deviance", "bsb_total", "bsb_per_term", "dp", "log_det_h",
                "log_det_lambda_s", "ls", "phi", "p", "mp", "iters", "converged"],
    "ocat": ["score", "beta", "eta", "deviance", "bsb_total", "bsb_per_term", "log_det_h", "log_det_lambda_s", "mp",
             "iters", "converged", "grad_rho"],
}


@pytest.fixture(scope="module")
def host():
    """The object the methods hang on; its own record is never read."""
    return native.fit("gaussian", np.linspace(0.0, 1.0, 20).reshape(-1, 1), np.linspace(0.0, 1.0, 20) ** 2, k=5)


@pytest.fixture(scope="module")
def shape_data():
    """x0, x1, a scaled-t response (sd < 1, so its fit is not standardised) and a Tweedie one."""
    d = np.loadtxt(DATA / "shape_families.csv", delimiter=",", skiprows=1)
    return d[:, :2], d[:, 2], d[:, 3]


@pytest.fixture(scope="module")
def count_data():
    """x0, x1, negative-binomial counts and four ordered categories."""
    d = np.loadtxt(DATA / "negbin_ocat.csv", delimiter=",", skiprows=1)
    return d[:, :2], d[:, 2], d[:, 3]


def evaluate(host, family, x, y, theta, k=K):
    if family == "ocat":
        return host.evaluate_reml_at_ocat(y, x, np.asarray(theta, dtype=float), 4, k)
    method = getattr(host, f"evaluate_reml_at_{family}")
    return method(y, x, np.asarray(theta, dtype=float), k)


@pytest.fixture(scope="module")
def cases(shape_data, count_data):
    """Per family: data and a point [ρ, shape] away from the optimum."""
    xs, ys, yt = shape_data
    xc, yn, yo = count_data
    return {
        "scat": (xs, ys, [2.0, 5.0, math.log(0.2), 0.5]),
        "negbin": (xc, yn, [3.0, 6.0, math.log(2.5)]),
        "tweedie": (xs, yt, [4.0, 8.0, 0.1, 0.2]),
        "ocat": (xc, yo, [2.0, 5.0, 0.5, -1.0]),
    }


@pytest.mark.parametrize("family", ["scat", "negbin", "tweedie", "ocat"])
def test_keys_pieces_and_score(host, cases, family):
    x, y, theta = cases[family]
    r = evaluate(host, family, x, y, theta)
    assert list(r) == KEYS[family]
    rho = np.asarray(theta[:2])
    assert r["bsb_total"] == pytest.approx(float(np.exp(rho) @ np.asarray(r["bsb_per_term"])), rel=1e-12)
    assert r["mp"] == 3 and r["converged"] is True and isinstance(r["iters"], int)
    half = 0.5 * r["log_det_h"] - 0.5 * r["log_det_lambda_s"]
    if family == "ocat":
        expected = 0.5 * (r["bsb_total"] + r["deviance"]) + half - 1.5 * LN_2PI
    else:
        assert r["dp"] == r["bsb_total"] + r["deviance"]
        mean = r["eta"] if family == "scat" else np.exp(r["eta"])
        np.testing.assert_allclose(r["mu"], mean, rtol=1e-12)
        if family == "tweedie":
            phi = r["phi"]
            expected = r["dp"] / (2 * phi) - 1.5 * math.log(2 * math.pi * phi) + half - r["ls"]
        else:
            expected = 0.5 * r["dp"] - 1.5 * LN_2PI + half - r["ls"]
    assert r["score"] == pytest.approx(expected, rel=1e-12)


def central_difference(f, theta, step=1e-4):
    out = []
    for j in range(len(theta)):
        up, down = list(theta), list(theta)
        up[j] += step
        down[j] -= step
        out.append((f(up) - f(down)) / (2 * step))
    return np.array(out)


def test_scaled_t_gradient_is_the_derivative_of_the_score(host, cases):
    x, y, theta = cases["scat"]
    grad = evaluate(host, "scat", x, y, theta)["grad"]
    assert isinstance(grad, list) and len(grad) == 4
    fd = central_difference(lambda t: evaluate(host, "scat", x, y, t)["score"], theta)
    np.testing.assert_allclose(grad, fd, rtol=1e-5, atol=1e-5)


def test_ordered_categorical_rho_gradient_is_the_derivative_of_the_score(host, cases):
    # The score counts each penalty with the rank rule of the ordered-categorical criterion, the
    # one its gradient differentiates: with another rule they would differ by ½ per penalty.
    x, y, theta = cases["ocat"]
    grad = evaluate(host, "ocat", x, y, theta)["grad_rho"]
    fd = central_difference(lambda t: evaluate(host, "ocat", x, y, t)["score"], theta)[:2]
    np.testing.assert_allclose(grad, fd, atol=5e-3)


def test_at_a_fitted_point_the_score_is_the_fit_criterion(host, shape_data, count_data):
    xs, ys, yt = shape_data
    xc, yn, yo = count_data
    terms = [(0, "cr", 10), (1, "cr", 10)]
    for family, x, y, fit_kw, tol in [
        ("scat", xs, ys, {"family_name": "tdist"}, 1e-9),
        ("tweedie", xs, yt, {"family_name": "tweedie"}, 1e-9),
        ("negbin", xc, yn, {"family_name": "negbin"}, 1e-7),  # its inner tolerance is 1e-6 here
        ("ocat", xc, yo, {"family_name": "ocat", "r": 4}, 1e-9),
    ]:
        g = native.fit_additive(x=x, y=y, terms=terms, **fit_kw)
        r = evaluate(host, family, x, y, np.concatenate([g.rho, g.shape_params]))
        assert r["score"] == pytest.approx(g.reml_value, rel=tol), family
    # At the scaled-t optimum the gradient vanishes.
    g = native.fit_additive("tdist", xs, ys, terms)
    grad = evaluate(host, "scat", xs, ys, np.concatenate([g.rho, g.shape_params]))["grad"]
    assert np.max(np.abs(grad)) < 1e-3


@pytest.mark.parametrize(
    "family, shape, key, value",
    [
        ("scat", [0.3, 0.0], "nu", 4.0),
        ("scat", [0.0, 0.3], "sigma2", 1.0),
        ("tweedie", [0.0, 0.0], "p", 1.5),
        ("tweedie", [0.0, 10.0], "p", 1.95),
        ("tweedie", [0.0, -10.0], "p", 1.05),
        ("tweedie", [-20.0, 0.0], "phi", 1e-6),
        ("negbin", [math.log(3.0)], "theta", 3.0),
    ],
)
def test_shape_mapping(host, shape_data, family, shape, key, value):
    x, y, yt = shape_data
    if family != "scat":
        y = yt
    r = evaluate(host, family, x, y, [3.0, 6.0] + shape)
    assert r[key] == pytest.approx(value, rel=1e-15)


@pytest.mark.parametrize(
    "family, theta_len, message",
    [
        ("scat", 4, "evaluate_reml_at_scat expects theta=[ρ_1..ρ_T, log_σ², log(ν-2)] (length 5); got 4"),
        ("negbin", 2, "evaluate_reml_at_negbin expects theta=[ρ_1..ρ_T, log_θ] (length 4); got 2"),
        ("tweedie", 6, "evaluate_reml_at_tweedie expects theta=[ρ_1..ρ_T, log_φ, p_transform] (length 5); got 6"),
        ("ocat", 2, "evaluate_reml_at_ocat expects theta=[ρ_1..ρ_T, θ_1..θ_(R-2)] (length at least 3); got 2"),
    ],
)
def test_theta_length_is_checked(host, count_data, family, theta_len, message):
    x, y, yo = count_data
    x3 = np.column_stack([x, x[:, 0] * x[:, 1]])
    with pytest.raises(ValueError) as e:
        evaluate(host, family, x3, yo if family == "ocat" else y, np.zeros(theta_len), [8, 8, 8])
    assert str(e.value) == message


@pytest.mark.parametrize(
    "theta, n_cats, message",
    [
        ([1.0, 1.0], 2, "Ocat requires R ≥ 3, got 2"),
        ([1.0, 1.0, 0.5], 4, "Ocat thresholds length must equal n_cats - 2"),
        ([1.0, 1.0, 0.5, 0.5, 0.5], 4, "Ocat thresholds length must equal n_cats - 2"),
    ],
)
def test_ordered_categorical_refusals(host, count_data, theta, n_cats, message):
    x, _, yo = count_data
    with pytest.raises(ValueError) as e:
        host.evaluate_reml_at_ocat(yo, x, np.array(theta), n_cats, K)
    assert str(e.value) == message


def test_ordered_categorical_rho_alone_means_zero_thresholds(host, count_data):
    x, _, yo = count_data
    a = host.evaluate_reml_at_ocat(yo, x, np.array([2.0, 5.0]), 4, K)
    b = host.evaluate_reml_at_ocat(yo, x, np.array([2.0, 5.0, 0.0, 0.0]), 4, K)
    assert a["score"] == b["score"]
    np.testing.assert_array_equal(a["beta"], b["beta"])


def nan_at(v, i):
    v = np.array(v, dtype=float)
    v.flat[i] = np.nan
    return v


@pytest.mark.parametrize(
    "change, message",
    [
        (lambda x, y, t, k: (x, y[:-1], t, k), "x and y must have the same number of rows; got x.nrows()=800, "
                                                "y.len()=799"),
        (lambda x, y, t, k: (x, nan_at(y, 4), t, k), "y must be finite; got NaN at row 4"),
        (lambda x, y, t, k: (nan_at(x, 7), y, t, k),
         "x must be finite in the columns the terms read; got NaN at row 3, column 1"),
        (lambda x, y, t, k: (x, y, nan_at(t, 2), k), "theta must be finite; got NaN at index 2"),
        (lambda x, y, t, k: (x, y, t, []), "Additive: terms list must be non-empty"),
        (lambda x, y, t, k: (x, np.where(np.arange(len(y)) == 2, -0.5, y), t, k),
         "Tweedie requires y ≥ 0; got y=-0.5 at row 2"),
    ],
    ids=["rows", "nan-y", "nan-x", "nan-theta", "no-terms", "negative-y"],
)
def test_bad_input_is_refused(host, shape_data, change, message):
    x, _, yt = shape_data
    x, y, theta, k = change(x, yt, np.array([3.0, 6.0, 0.0, 0.0]), K)
    with pytest.raises(ValueError) as e:
        host.evaluate_reml_at_tweedie(y, x, theta, k)
    assert str(e.value) == message


def test_a_column_no_term_reads_may_hold_nan(host, shape_data):
    x, y, _ = shape_data
    wide = np.column_stack([x, np.full(len(y), np.nan)])
    a = host.evaluate_reml_at_scat(y, wide, np.array([3.0, 6.0, 0.0, 0.0]), K)
    b = host.evaluate_reml_at_scat(y, x, np.array([3.0, 6.0, 0.0, 0.0]), K)
    assert a["score"] == b["score"]


@pytest.mark.parametrize("family", ["scat", "negbin", "tweedie", "ocat"])
def test_nothing_carries_over_between_calls(host, cases, family):
    x, y, theta = cases[family]
    a = evaluate(host, family, x, y, theta)
    b = evaluate(host, family, x, y, theta)
    assert list(a) == list(b)
    for key in a:
        np.testing.assert_array_equal(a[key], b[key], err_msg=key)
