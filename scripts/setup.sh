# Shared set-up of scripts/test and scripts/demo: install what is missing, then build.
# Sourced, not run; expects ROOT to be the repository root.

ZOLVI_APT_PACKAGES="cmake ninja-build g++ libeigen3-dev libopenblas-dev liblapack-dev libgtest-dev libbenchmark-dev"
# What the package build needs when it runs in the current Python instead of an isolated one.
ZOLVI_PY_BUILD_PACKAGES=("scikit-build-core>=0.9" "numpy>=1.26")

zolvi_install_system_packages() {
  local missing=()
  for pkg in $ZOLVI_APT_PACKAGES; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    echo "installing system packages: ${missing[*]}"
    local sudo=""
    [ "$(id -u)" -ne 0 ] && sudo="sudo"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" </dev/null
  fi
}

# Parallel jobs of the build and the C++ test run: ZOLVI_JOBS when set, else one per core.
zolvi_jobs() {
  echo "${ZOLVI_JOBS:-$(nproc)}"
}

zolvi_python() {
  command -v python3
}

zolvi_install_python_build_packages() {
  "$(zolvi_python)" -m pip install -q --disable-pip-version-check "${ZOLVI_PY_BUILD_PACKAGES[@]}" </dev/null
}

# Configure build/<name> for the C++ core, its tests and benchmarks; extra arguments go to cmake.
zolvi_configure_core() {
  local name=$1; shift
  cmake -S "$ROOT" -B "$ROOT/build/$name" -G Ninja -DZOLVI_BUILD_TESTS=ON -DZOLVI_BUILD_PYTHON=OFF "$@" >/dev/null
}

# Configure and build the C++ core, its tests and benchmarks into build/<name>.
zolvi_build_core() {
  local name=$1; shift
  zolvi_configure_core "$name" "$@"
  cmake --build "$ROOT/build/$name" -j "$(zolvi_jobs)"
}

# Install the package with its extras ZOLVI_EXTRAS (default: test) into the current Python; extra
# arguments go to pip.
zolvi_install_package() {
  local py
  py=$(zolvi_python)
  "$py" -m pip install -q --disable-pip-version-check "$@" "$ROOT[${ZOLVI_EXTRAS:-test}]" </dev/null
}
