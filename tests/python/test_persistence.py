import pickle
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
