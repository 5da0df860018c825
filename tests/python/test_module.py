import importlib
import subprocess
import sys
import textwrap

import zolvi._zolvi_native as native


def test_reimport_returns_the_same_module_object():
    first = native
    del sys.modules["zolvi._zolvi_native"]
    second = importlib.import_module("zolvi._zolvi_native")
    assert second is first
    sys.modules["zolvi._zolvi_native"] = first


def test_module_identity():
    assert native.__name__ == "zolvi._zolvi_native"
    assert native.__doc__ == ""
    assert isinstance(native.__all__, list)


def test_import_from_a_sub_interpreter_is_refused():
    # Run in a fresh process so that the sub-interpreter does not disturb this one.
    code = textwrap.dedent(
        """
        import _xxsubinterpreters as interpreters
        import zolvi._zolvi_native
        interp = interpreters.create()
        try:
            interpreters.run_string(interp, "import zolvi._zolvi_native")
        except interpreters.RunFailedError as exc:
            print("refused:", exc)
        else:
            print("imported")
        """
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert "refused:" in out.stdout
    assert "ImportError" in out.stdout
    assert "sub-interpreters" in out.stdout
