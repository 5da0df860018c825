import numpy as np
import pytest

import zolvi._zolvi_native as native

RNG = np.random.default_rng(1)
X = RNG.uniform(size=(40, 2))
Y = RNG.uniform(0.1, 0.9, size=40)


class FloatLike:
    def __float__(self):
        return 0.5


class IndexLike:
    def __index__(self):
        return 7


def raises_argument_error(call, name):
    with pytest.raises(TypeError) as e:
        call()
    assert str(e.value).startswith(f"argument '{name}': ")
    assert isinstance(e.value.__cause__, TypeError)
    assert str(e.value) == f"argument '{name}': {e.value.__cause__}"
    return e.value


def test_negative_k_raises_the_interpreters_overflow_error():
    with pytest.raises(OverflowError) as e:
        native.fit("gaussian", X, Y, k=-1)
    assert not str(e.value).startswith("argument")


@pytest.mark.parametrize("k", [2.5, None, "10", np.float64(10.0)])
def test_k_that_is_not_an_integer_raises_the_argument_error(k):
    raises_argument_error(lambda: native.fit("gaussian", X, Y, k=k), "k")


@pytest.mark.parametrize(
    "x",
    [X.tolist(), X.astype(np.float32), X[:, 0], X.astype(np.int64), X[None, :, :], tuple(map(tuple, X)), 3.0],
    ids=["list", "float32", "1-D", "int64", "3-D", "tuple", "scalar"],
)
def test_x_must_be_a_two_dimensional_float64_array(x):
    err = raises_argument_error(lambda: native.fit("gaussian", x, Y), "x")
    assert "float64" in str(err)


@pytest.mark.parametrize("name,kw", [
    ("y", dict(y=Y.tolist())),
    ("y", dict(y=Y[:, None])),
    ("weights", dict(weights=Y.astype(np.float32))),
    ("family_name", dict(family_name=b"gaussian")),
    ("design", dict(design=None)),
    ("theta", dict(theta="2")),
    ("r", dict(r=3.0)),
    ("elf_lambda", dict(elf_lambda=[1.0])),
])
def test_each_argument_is_named_in_its_error(name, kw):
    args = dict(family_name="gaussian", x=X, y=Y)
    args.update(kw)
    raises_argument_error(lambda: native.fit(**args), name)


def test_arguments_are_converted_in_signature_order():
    # Both x and k are wrong; x comes first.
    raises_argument_error(lambda: native.fit("gaussian", [[1.0]], Y, k=2.5), "x")
    raises_argument_error(lambda: native.fit("gaussian", X, Y, k=2.5, theta="a"), "k")


def test_negative_r_overflows_and_huge_r_is_a_memory_error():
    with pytest.raises(OverflowError):
        native.fit("ocat", X, Y, r=-1)
    with pytest.raises(OverflowError):
        native.fit("ocat", X, Y, r=2**64)
    with pytest.raises(MemoryError):
        native.fit("ocat", X, Y, r=2**64 - 1)


def test_float_and_index_protocols_are_accepted():
    # A theta from __float__ and a k from __index__ pass conversion and reach the design check.
    with pytest.raises(ValueError, match="^design must be"):
        native.fit("nb", X, Y, k=IndexLike(), theta=FloatLike(), design="?")
    with pytest.raises(ValueError, match="^design must be"):
        native.fit("nb", X, Y, k=True, theta=3, design="?")


@pytest.mark.parametrize(
    "x",
    [np.asfortranarray(X), X[::2], X[::-1], X.T.copy().T, X.astype(">f8")],
    ids=["fortran", "sliced", "reversed", "transposed", "big-endian"],
)
def test_any_float64_layout_is_accepted(x):
    y = Y[: x.shape[0]]
    # k = 2 is refused by the design builder, which shows that conversion and copying succeeded.
    with pytest.raises(ValueError, match=r"^CR spline needs k ≥ 3 \(got 2\)$"):
        native.fit("gaussian", x, y, k=2)


def test_converting_an_argument_does_not_change_it():
    x = np.asfortranarray(X.copy())
    y = Y.copy()
    with pytest.raises(ValueError):
        native.fit("gaussian", x, y, k=2)
    assert np.array_equal(x, X) and x.flags.f_contiguous
    assert np.array_equal(y, Y)
