import json
import math
import pickle
import struct
import subprocess
import sys

import numpy as np
import pytest

import zolvi._zolvi_native as native

FAMILIES = ["gaussian", "bernoulli", "poisson", "quasipoisson", "quasibinomial", "Gamma", "gamma",
            "inverse_gaussian", "elf"]


def data(family, n=300, seed=11):
    rng = np.random.default_rng(seed)
    x = rng.uniform(size=(n, 1))
    f = np.sin(2 * np.pi * x[:, 0])
    if family in ("bernoulli", "quasibinomial"):
        return x, (rng.uniform(size=n) < 1 / (1 + np.exp(-f))).astype(float)
    if family in ("poisson", "quasipoisson"):
        return x, rng.poisson(np.exp(1 + f)).astype(float)
    if family in ("Gamma", "gamma", "inverse_gaussian"):
        return x, rng.gamma(5.0, np.exp(0.5 + 0.5 * f) / 5.0)
    return x, f + 0.3 * rng.normal(size=n)


@pytest.fixture(scope="module")
def fits():
    out = {}
    for family in FAMILIES:
        x, y = data(family)
        design = "cr_stable" if family == "poisson" else "cr"
        out[family] = (native.fit(family, x, y, design=design), x)
    return out


def same(a, b, x):
    for name in ("beta", "rho", "lambda", "edf_per_term", "shape_params"):
        assert getattr(a, name).tobytes() == getattr(b, name).tobytes()
    for name in ("scale", "edf_total", "reml_value", "n", "n_iters", "converged", "fit_stats"):
        assert getattr(a, name) == getattr(b, name) or (np.isnan(getattr(a, name)) and np.isnan(getattr(b, name)))
    assert a.vcov().tobytes() == b.vcov().tobytes()
    assert a.predict(x).tobytes() == b.predict(x).tobytes()
    assert a.predict_response(x).tobytes() == b.predict_response(x).tobytes()


@pytest.mark.parametrize("family", FAMILIES)
def test_every_form_round_trips_a_real_fit(fits, family):
    g, x = fits[family]
    same(native.FittedGam.deserialize(g.serialize()), g, x)
    same(pickle.loads(pickle.dumps(g)), g, x)
    same(native.FittedGam.deserialize_json(g.serialize_json()), g, x)
    assert g.__reduce__()[0] == native.FittedGam.deserialize


def test_pickle_loads_in_a_fresh_process(fits, tmp_path):
    g, x = fits["poisson"]
    path = tmp_path / "model.pkl"
    path.write_bytes(pickle.dumps(g))
    np.save(tmp_path / "x.npy", x[:10])
    code = (
        "import pickle, sys, numpy as np\n"
        "g = pickle.loads(open(sys.argv[1], 'rb').read())\n"
        "sys.stdout.write(g.predict(np.load(sys.argv[2])).tobytes().hex())\n"
    )
    out = subprocess.run([sys.executable, "-c", code, str(path), str(tmp_path / "x.npy")],
                         capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert bytes.fromhex(out.stdout) == g.predict(x[:10]).tobytes()


def test_mutated_frames_and_texts_never_crash_or_load_inconsistent_models(fits):
    """Flip, truncate and splice real frames and texts; every outcome is a model or a ValueError."""
    rng = np.random.default_rng(5)
    frames = [g.serialize() for g, _ in fits.values()]
    texts = [g.serialize_json() for g, _ in fits.values()]
    x = np.linspace(0, 1, 7)[:, None]
    loaded = 0
    for i in range(3000):
        frame = bytearray(frames[i % len(frames)])
        text = texts[i % len(texts)]
        kind = i % 3
        if kind == 0:
            for _ in range(1 + i % 4):
                frame[rng.integers(len(frame))] ^= 1 << rng.integers(8)
            at = rng.integers(len(text))
            text = text[:at] + chr(rng.integers(32, 127)) + text[at + 1:]
        elif kind == 1:
            frame = frame[: rng.integers(len(frame))]
            text = text[: rng.integers(len(text))]
        else:
            other = frames[rng.integers(len(frames))]
            cut = rng.integers(17, len(frame))
            frame = frame[:cut] + other[cut:]
            t2 = texts[rng.integers(len(texts))]
            c = rng.integers(len(text))
            text = text[:c] + t2[c:]
        for load, blob in ((native.FittedGam.deserialize, bytes(frame)), (native.FittedGam.deserialize_json, text)):
            try:
                g = load(blob)
            except ValueError:
                continue
            loaded += 1
            p = len(g.beta)
            assert g.vcov().shape == (p, p)
            assert len(g.rho) == len(getattr(g, "lambda")) == len(g.edf_per_term)
            try:
                assert g.evaluate_lpmatrix(x).shape == (7, p)
            except ValueError:
                pass
    assert loaded > 0


@pytest.fixture(scope="module")
def grouped():
    """A Poisson fit with a smooth and a random effect of five levels 0 … 4."""
    rng = np.random.default_rng(3)
    x = np.column_stack([rng.uniform(size=200), rng.integers(0, 5, size=200)])
    y = rng.poisson(np.exp(0.5 + np.sin(2 * np.pi * x[:, 0]) + 0.2 * x[:, 1])).astype(float)
    return native.fit_additive("poisson", x, y, [(0, "cr", 6), (1, "re")])


def f64_offsets(g, frame):
    """Where the data of the f64 fields start in a frame of `g`."""
    p, m, s = len(g.beta), len(g.rho), len(g.shape_params)
    beta = 17 + 17
    lam = beta + 8 * p + 17 + 8 * m + 17
    scale = lam + 8 * m
    return {"beta": beta, "lambda": lam, "scale": scale, "edf_total": scale + 8, "edf_per_term": scale + 16 + 17,
            "vcov": len(frame) - 48 - (17 + 8 * s) - 4 - 8 * p * p}


def set_f64(field, index, value):
    def damage(g, frame):
        struct.pack_into("<d", frame, f64_offsets(g, frame)[field] + 8 * index, value)
    return damage


def reverse_levels_bytes(g, frame):
    levels = struct.pack("<Q5d", 5, 0, 1, 2, 3, 4)
    assert frame.count(levels) == 1
    at = frame.find(levels)
    frame[at:at + len(levels)] = struct.pack("<Q5d", 5, 4, 3, 2, 1, 0)


def set_stored_array(path, index, value):
    """Overwrite entry `index` (row-major) of the array stored at `path` of the JSON form, in the frame."""
    def damage(g, frame):
        doc = json.loads(g.serialize_json())
        for key in path:
            doc = doc[key]
        data = struct.pack(f"<{len(doc['data'])}d", *doc["data"])
        assert frame.count(data) == 1
        struct.pack_into("<d", frame, frame.find(data) + 8 * index, value)
    return damage


def json_edit(path, value):
    def damage(doc):
        *head, last = path
        for key in head:
            doc = doc[key]
        doc[last] = value(doc[last]) if callable(value) else value
    return damage


TERMS = ("predictor", "Additive", "term_predictors")

# (damaged field, JSON edit, binary edit, reason); None where the form cannot hold the damage.
DAMAGED = [
    ("re levels", json_edit(TERMS + (1, "Re", "levels"), lambda v: v[::-1]), reverse_levels_bytes,
     "RePredictor: levels must be strictly increasing (0 and -0 count as two levels); got 3 after 4 at index 1"),
    ("cols_used", json_edit(("predictor", "Additive", "cols_used", 0), [0, 1]), None,
     "AdditivePredictor: cols_used of term 0 lists 2 columns; the term reads 1"),
    ("beta", None, set_f64("beta", 3, math.nan), "beta must be finite; got NaN at index 3"),
    ("lambda", json_edit(("lambda", "data", 1), -2.5), set_f64("lambda", 1, -2.5),
     "lambda must not be negative; got -2.5 at index 1"),
    ("scale", json_edit(("scale",), -1.0), set_f64("scale", 0, -1.0), "scale must not be negative; got -1"),
    ("edf_total", json_edit(("edf_total",), -4.0), set_f64("edf_total", 0, -4.0),
     "edf_total must not be negative; got -4"),
    ("edf_per_term", json_edit(("edf_per_term", "data", 0), -0.5), set_f64("edf_per_term", 0, -0.5),
     "edf_per_term must not be negative; got -0.5 at index 0"),
    ("vcov", json_edit(("vcov", "data", 0), -0.5), set_f64("vcov", 0, -0.5),
     "the diagonal of vcov must not be negative; got -0.5 at index 0"),
    ("vcov off its diagonal", None, set_f64("vcov", 1, math.inf),
     "vcov must be finite off its diagonal where the variances of its row and column are finite; got inf at row 0, "
     "column 1"),
    ("cr knots", None, set_stored_array(TERMS + (0, "Cr", "knots"), 0, -math.inf),
     "CrPredictor: knots must be finite; got -inf at index 0"),
    ("cr centring", None, set_stored_array(TERMS + (0, "Cr", "centring"), 7, math.nan),
     "CrPredictor: centring must be finite; got NaN at row 1, column 2"),
    ("shape_params", json_edit(("shape_params",), {"v": 1, "dim": [3], "data": [0.1, 0.2, 0.3]}), None,
     "shape_params: a model with the Log link has at most 2 shape parameters; got 3"),
]


@pytest.mark.parametrize("field,edit_json,edit_frame,reason", DAMAGED, ids=[d[0] for d in DAMAGED])
def test_damaged_records_are_refused_by_both_loaders(grouped, field, edit_json, edit_frame, reason):
    if edit_json:
        doc = json.loads(grouped.serialize_json())
        edit_json(doc)
        with pytest.raises(ValueError) as e:
            native.FittedGam.deserialize_json(json.dumps(doc))
        assert str(e.value) == "FittedGam::deserialize_json: inconsistent record: " + reason
    if edit_frame:
        frame = bytearray(grouped.serialize())
        edit_frame(grouped, frame)
        with pytest.raises(ValueError) as e:
            native.FittedGam.deserialize(bytes(frame))
        assert str(e.value) == "FittedGam::deserialize: inconsistent record: " + reason


def exact_gaussian(seed):
    """A response the model reproduces exactly: the profiled scale is a sum that cancels to rounding."""
    rng = np.random.default_rng(seed)
    x = rng.uniform(size=(20, 3)) * [1, 1, 100]
    return native.fit_additive("gaussian", x, 3 + 1000 * x[:, 2], [(0, "cr", 10), (2, "cr", 10)]), x


def outlier_group_tdist():
    """Scaled t with a group of outliers only: the observed information of the random effect is
    negative, and its edf, which would be too, is NaN."""
    rng = np.random.default_rng(16)
    inliers = 0.2 * rng.standard_t(5, size=120)
    outliers = np.tile([1.0, -1.0], 4) * rng.uniform(2, 10) * rng.uniform(0.9, 1.1, 8)
    y = np.concatenate([inliers, outliers])
    x = np.concatenate([np.zeros(120), np.ones(8)])[:, None]
    return native.fit_additive("tdist", x, y, [(0, "re")]), x


def shape_family(family):
    rng = np.random.default_rng(8)
    n = 300
    x = np.column_stack([rng.uniform(size=n), rng.integers(0, 6, size=n)])
    eta = 0.5 + np.sin(2 * np.pi * x[:, 0])
    y = {"tdist": lambda: eta + 0.3 * rng.standard_t(4, size=n),
         "negbin": lambda: rng.negative_binomial(2, 2 / (2 + np.exp(eta))).astype(float),
         "tweedie": lambda: np.where(rng.uniform(size=n) < 0.3, 0.0, rng.gamma(2.0, np.exp(eta) / 2.0)),
         "ocat": lambda: np.clip(np.round(2 * eta + rng.logistic(size=n)), 1, 5)}[family]()
    kw = {"r": 5} if family == "ocat" else {}
    return native.fit_additive(family, x, y, [(0, "cr", 6), (1, "re")], **kw), x


def overflowed(what):
    """Gaussian fits whose numbers overflow: the scale (and every covariance with it) for a response
    near the largest doubles, one variance for a column in units near the smallest."""
    rng = np.random.default_rng(4)
    x = rng.uniform(size=(200, 2))
    y = np.sin(2 * np.pi * x[:, 1]) + 0.3 * rng.normal(size=200)
    if what == "scale":
        return native.fit_additive("gaussian", x, 1e200 * y, [(0, "parametric")]), x
    x[:, 0] *= 1e-160
    return native.fit_additive("gaussian", x, y, [(0, "parametric"), (1, "cr", 5)]), x


@pytest.mark.parametrize("make", [
    *[lambda s=s: exact_gaussian(s) for s in range(5)],
    outlier_group_tdist,
    *[lambda f=f: shape_family(f) for f in ("tdist", "negbin", "tweedie", "ocat")],
    *[lambda w=w: overflowed(w) for w in ("scale", "variance")],
], ids=[f"exact gaussian {s}" for s in range(5)] + ["tdist outlier group", "tdist", "negbin", "tweedie", "ocat",
                                                    "overflowed scale", "overflowed variance"])
def test_what_fits_write_loads_again(make):
    g, x = make()
    same(native.FittedGam.deserialize(g.serialize()), g, x)
    # The text form has no words for inf and NaN.
    if all(np.all(np.isfinite(v)) for v in (g.vcov(), g.scale, g.edf_total, g.edf_per_term, g.reml_value)):
        same(native.FittedGam.deserialize_json(g.serialize_json()), g, x)
