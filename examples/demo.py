"""What the installed module offers so far."""

import zolvi._zolvi_native as native

print(f"module: {native.__name__} (from {native.__file__})")
print(f"exported names: {native.__all__}")
