# The README's account of the fitted numbers, read back from fitted models: the shape transforms
# and `scale` of its table (parsed from the README itself, so that the two cannot drift apart) and
# its recipe for a term's edf.
import pathlib
import re

import numpy as np
import pytest

import zolvi._zolvi_native as native

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"


def documented_shape_table():
    """{family: ([(name, expression), ...], scale expression)} from the README's table."""
    text = README.read_text(encoding="utf-8")
    section = text.split("## What the numbers mean", 1)[1].split("\n## ", 1)[0]
    table = {}
    for line in section.splitlines():
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if len(cells) != 4 or not re.fullmatch(r"`\w+`", cells[0]):
            continue
        transforms = re.findall(r"`(\w+) = ([^`]+)`", cells[2])
        table[cells[0].strip("`")] = (transforms, cells[3].strip("`"))
    return table


def natural_scale(transforms, s):
    """The documented quantities at shape_params s; those of absent entries are left out."""
    env = {name: getattr(np, name) for name in ("exp", "clip", "cumsum", "concatenate")}
    env["s"] = s
    values = {}
    for name, expr in transforms:
        try:
            values[name] = eval(expr, env, dict(values))
        except IndexError:
            continue
    return values


def logistic_cdf(z):
    return 0.5 * (1.0 + np.tanh(0.5 * z))


def logistic_pdf(z):
    return 0.25 / np.cosh(0.5 * z) ** 2


# dℓ/dη of one observation, at the parameters on the natural scale. The inner fit solves
# X'ψ = S_λβ with these ψ; a transform read wrongly moves ψ off that solution.
def score_negbin(y, eta, v):
    mu = np.exp(eta)
    return (y - mu) * v["theta"] / (v["theta"] + mu)


def score_tweedie(y, eta, v):
    mu = np.exp(eta)
    return (y - mu) * mu ** (1.0 - v["p"])


def score_tdist(y, eta, v):
    u = y - eta
    return (v["nu"] + 1.0) * u / (v["nu"] * v["sigma2"] + u * u)


def score_ocat(y, eta, v):
    cuts = np.concatenate([[-np.inf], v["cuts"], [np.inf]])
    k = y.astype(int)
    a, b = cuts[k - 1] - eta, cuts[k] - eta
    return -(logistic_pdf(b) - logistic_pdf(a)) / (logistic_cdf(b) - logistic_cdf(a))


# The covariance at the documented parameters, H the penalised Hessian of the deviance over two.
def vcov_tweedie(x, beta, s_lambda, v):
    mu = np.exp(x @ beta)
    return v["phi"] * np.linalg.inv(x.T @ (mu[:, None] ** (2.0 - v["p"]) * x) + s_lambda)


def vcov_tdist(x, beta, s_lambda, v):
    info = (v["nu"] + 1.0) / ((v["nu"] + 3.0) * v["sigma2"])
    return np.linalg.inv(info * x.T @ x + s_lambda)


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(2207)
    n = 1500
    x = rng.uniform(size=(n, 3))
    x[:, 2] = rng.integers(0, 6, size=n)
    eta = 0.3 + 0.6 * x[:, 0] - 0.4 * x[:, 1] + rng.normal(0.0, 0.2, size=6)[x[:, 2].astype(int)]
    mu = np.exp(eta)
    p, phi = 1.4, 1.3
    counts = rng.poisson(mu ** (2 - p) / (phi * (2 - p)))
    gamma_scale = phi * (p - 1) * mu ** (p - 1)
    return {
        "x": x,
        "negbin": rng.negative_binomial(3.0, 3.0 / (3.0 + mu)).astype(float),
        "tweedie": np.array([rng.gamma((2 - p) / (p - 1), s, size=c).sum() for c, s in zip(counts, gamma_scale)]),
        # A spread below 1, so that the scaled t is fitted to y as it is.
        "tdist": eta + 0.25 * rng.standard_t(6.0, size=n),
        "ocat": 1.0 + np.searchsorted([-1.0, 0.2, 1.0], 2.0 * eta + rng.logistic(size=n)).astype(float),
    }


# Two linear terms and a random effect: the one penalty is λ times the identity on the effect's
# columns, so the penalised score equations can be checked in full.
TERMS = [(0, "linear"), (1, "linear"), (2, "re")]


@pytest.mark.parametrize("family,kw,n_shape,score,vcov", [
    ("negbin", {}, 1, score_negbin, None),
    ("tweedie", {}, 2, score_tweedie, vcov_tweedie),
    ("tweedie", {"tweedie_p": 1.6}, 1, score_tweedie, vcov_tweedie),
    ("tdist", {}, 2, score_tdist, vcov_tdist),
    ("ocat", {"r": 4}, 2, score_ocat, None),
])
def test_documented_shape_transforms_are_those_of_the_fit(data, family, kw, n_shape, score, vcov):
    transforms, scale_expr = documented_shape_table()[family]
    y = data[family]
    g = native.fit_additive(family, data["x"], y, TERMS, **kw)
    assert g.converged
    assert g.shape_params.shape == (n_shape,)
    v = natural_scale(transforms, g.shape_params)
    if "tweedie_p" in kw:
        assert "p" not in v
        v["p"] = kw["tweedie_p"]
    assert g.scale == pytest.approx(eval(scale_expr, {}, dict(v)), rel=1e-12)

    x = g.evaluate_lpmatrix(data["x"])
    lo, hi = g.term_col_ranges()[2]
    s_lambda = np.zeros((x.shape[1], x.shape[1]))
    s_lambda[lo:hi, lo:hi] = getattr(g, "lambda")[0] * np.eye(hi - lo)
    psi = score(y, x @ g.beta, v)
    residual = x.T @ psi - s_lambda @ g.beta
    # The ordered-categorical inner solve stops about 1e-5 short of this; a misread transform (θ for
    # ln θ, gaps for log-gaps, ν for ν − 3) misses by 6e-4 or more.
    assert np.max(np.abs(residual)) < 1e-4 * np.max(np.abs(x).T @ np.abs(psi))
    if vcov is not None:
        np.testing.assert_allclose(g.vcov(), vcov(x, g.beta, s_lambda, v), rtol=1e-4, atol=0)


def test_the_documented_table_covers_every_shape_family():
    assert set(documented_shape_table()) == {"negbin", "tweedie", "tdist", "ocat"}


# The README's recipe: penalties per basis, and a term's edf from its penalties' entries.
PENALTIES = {"cr": 1, "re": 1, "tp": 1, "te": 2, "linear": 0}


@pytest.mark.parametrize("terms", [
    [((0, 1), "te", (5, 5)), (2, "cr", 8)],
    [((0, 1, 2), "te_multi", (4, 4, 4))],
    [((0, 1), "ti", (5, 5)), (0, "cr", 8), (1, "cr", 8)],
    [((0, 1), "tp", 15), (3, "re"), (2, "linear")],
])
def test_term_edf_from_the_penalty_entries_adds_up_to_the_total(terms):
    rng = np.random.default_rng(31)
    n = 800
    x = rng.uniform(size=(n, 4))
    x[:, 3] = rng.integers(0, 6, size=n)
    y = np.sin(3 * x[:, 0]) * np.cos(2 * x[:, 1]) + x[:, 2] ** 2 + 0.2 * x[:, 3] + rng.normal(0.0, 0.3, size=n)
    g = native.fit_additive("gaussian", x, y, terms)
    counts = [len(cols) if basis in ("te_multi", "ti") else PENALTIES[basis] for cols, basis, *_ in terms]
    assert len(g.edf_per_term) == sum(counts) == len(getattr(g, "lambda"))
    total, k = 1.0, 0
    for (lo, hi), count in zip(g.term_col_ranges(), counts):
        w = hi - lo
        total += w - sum(w - g.edf_per_term[j] for j in range(k, k + count))
        k += count
    assert total == pytest.approx(g.edf_total, abs=1e-3)
