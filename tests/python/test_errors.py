import numpy as np
import pytest

import zolvi._zolvi_native as native


def test_invalid_parameter_of_the_core_is_a_value_error_with_the_bare_message():
    x = np.linspace(0, 1, 20)[:, None]
    with pytest.raises(ValueError) as e:
        native.fit("gaussian", x, np.zeros(20), k=2)
    assert str(e.value) == "CR spline needs k ≥ 3 (got 2)"


def test_invalid_parameter_from_persistence():
    with pytest.raises(ValueError) as e:
        native.FittedGam.deserialize(b"")
    assert str(e.value) == "FittedGam::deserialize: buffer too short (0 < 17 header bytes)"
