import ctypes

import numpy as np
import pytest

import zolvi._zolvi_native as native


def flush_c_stdio():
    """BLAS writes through C's stdio, which buffers when the descriptor is not a terminal."""
    ctypes.CDLL(None).fflush(None)


def _array(values):
    values = list(values)
    return {"v": 1, "dim": [len(values)], "data": values}


def linear_terms(count):
    """An additive predictor of `count` linear terms on columns 0, 1, ...: p = count + 1."""
    return {"Additive": {
        "term_predictors": [{"Parametric": {"col": c}} for c in range(count)],
        "cols_used": [[c] for c in range(count)],
        "term_col_ranges": [[c + 1, c + 2] for c in range(count)],
    }}


def record_json(
    beta=(1.0, -2.0),
    vcov=None,
    rho=(),
    edf_per_term=(),
    scale=1.0,
    edf_total=1.0,
    n=10,
    n_iters=3,
    converged=True,
    reml_value=2.5,
    predictor=None,
    link_kind="Identity",
    shape_params=(),
    stats=(1, 2, 3, 4, 5, 6),
):
    """The JSON form of a fitted record, for building FittedGam objects without a fit."""
    import json

    p = len(beta)
    if vcov is None:
        vcov = np.arange(1.0, p * p + 1.0).reshape(p, p) / 8.0
    vcov = np.asarray(vcov, dtype=float)
    if predictor is None:
        predictor = linear_terms(p - 1) if p != 2 else {"Parametric": {"col": 0}}
    keys = (
        "outer_iterations",
        "line_search_trials",
        "no_refresh_attempts",
        "no_refresh_hits",
        "inner_pirls_calls",
        "inner_pirls_iterations_total",
    )
    rec = {
        "beta": _array(beta),
        "rho": _array(rho),
        "lambda": _array(np.exp(np.asarray(rho, dtype=float)).tolist()),
        "scale": scale,
        "edf_total": edf_total,
        "edf_per_term": _array(edf_per_term),
        "n": n,
        "n_iters": n_iters,
        "converged": converged,
        "reml_value": reml_value,
        "predictor": predictor,
        "vcov": {"v": 1, "dim": list(vcov.shape), "data": vcov.ravel().tolist()},
        "link_kind": link_kind,
        "shape_params": _array(shape_params),
        "stats": dict(zip(keys, stats)),
    }
    return json.dumps(rec)


@pytest.fixture
def make_gam():
    def make(**kw):
        return native.FittedGam.deserialize_json(record_json(**kw))

    return make
