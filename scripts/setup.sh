# Shared set-up of scripts/test and scripts/demo: say what will be installed where, install what is
# missing, then configure, build and install from the one build tree both scripts share.
# Sourced, not run; expects ROOT to be the repository root.

ZOLVI_APT_PACKAGES="cmake ninja-build g++ libeigen3-dev libopenblas-dev liblapack-dev libgtest-dev libbenchmark-dev"
# What the package build needs when it runs in the current Python instead of an isolated one.
ZOLVI_PY_BUILD_PACKAGES=("scikit-build-core>=0.9" "numpy>=1.26")
# One tree for the C++ tests and the module, so that neither script compiles what the other built.
ZOLVI_BUILD_DIR="$ROOT/build/release"
# Seconds apt-get waits for another package manager (an upgrade, another install) to finish.
ZOLVI_APT_LOCK_WAIT=600

# Parallel jobs of the build and the C++ test run: ZOLVI_JOBS when set, else one per core.
zolvi_jobs() {
  echo "${ZOLVI_JOBS:-$(nproc)}"
}

# Microseconds since the epoch (EPOCHREALTIME's separator follows the locale).
zolvi_now_us() {
  echo "${EPOCHREALTIME//[!0-9]/}"
}

# Seconds since $1 (from zolvi_now_us), to a tenth.
zolvi_elapsed() {
  local d=$((($(zolvi_now_us) - $1) / 100000))
  echo "$((d / 10)).$((d % 10)) s"
}

ZOLVI_T0=$(zolvi_now_us)

# zolvi_stage NAME CMD...: runs CMD under a heading, then says how long it took. Returns CMD's
# status; CMD must stop at its own first failure, since the caller's `set -e` does not reach it.
zolvi_stage() {
  local name=$1 t0 rc=0
  shift
  t0=$(zolvi_now_us)
  echo "== $name"
  "$@" || rc=$?
  if [ $rc -eq 0 ]; then
    echo "-- $name: $(zolvi_elapsed "$t0")"
  else
    echo "-- $name: FAILED after $(zolvi_elapsed "$t0")"
  fi
  return $rc
}

zolvi_total_time() {
  echo "-- total: $(zolvi_elapsed "$ZOLVI_T0")"
}

zolvi_missing_apt_packages() {
  local missing=() pkg
  for pkg in $ZOLVI_APT_PACKAGES; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
  done
  echo "${missing[*]}"
}

# The interpreter that everything is installed into and run with: python3 as found on PATH,
# resolved to the real executable, which a shim (pyenv) would hide.
ZOLVI_PY=$(python3 -c 'import sys; print(sys.executable)')

zolvi_in_virtual_env() {
  "$ZOLVI_PY" -c 'import os, sys; sys.exit(not (sys.prefix != sys.base_prefix or os.environ.get("CONDA_PREFIX") == sys.prefix))'
}

# One line on what is about to be installed and where; $1 is the package's extra.
zolvi_announce() {
  local missing
  missing=$(zolvi_missing_apt_packages)
  echo "set-up: apt-get installs ${missing:-nothing (all present)}; pip installs what is missing of" \
    "scikit-build-core, numpy and zolvi[$1] into $ZOLVI_PY; the build is in ${ZOLVI_BUILD_DIR#"$ROOT"/}"
  if ! zolvi_in_virtual_env; then
    echo "note: no virtual environment is active, so pip installs into $ZOLVI_PY itself;" \
      "to keep zolvi apart, first run: python3 -m venv .venv && . .venv/bin/activate"
    # The line above says it; pip's own warning about root would repeat it.
    export PIP_ROOT_USER_ACTION=ignore
  fi
}

# apt-get update, retried while another apt-get holds the package lists: unlike install, update
# does not honour DPkg::Lock::Timeout.
zolvi_apt_update() {
  local deadline=$((SECONDS + ZOLVI_APT_LOCK_WAIT)) out said=""
  while true; do
    if out=$("$@" env LC_ALL=C apt-get -qq update 2>&1); then
      [ -z "$out" ] || echo "$out"
      return 0
    fi
    if ! grep -q "Could not get lock" <<<"$out" || [ $SECONDS -ge $deadline ]; then
      echo "$out" >&2
      return 1
    fi
    if [ -z "$said" ]; then
      echo "waiting for the package lists: $(grep -m1 "Could not get lock" <<<"$out" | sed 's/^E: //')"
      said=1
    fi
    sleep 5
  done
}

zolvi_install_system_packages() {
  local missing sudo=()
  missing=$(zolvi_missing_apt_packages)
  if [ -z "$missing" ]; then
    echo "all present: $ZOLVI_APT_PACKAGES"
    return 0
  fi
  [ "$(id -u)" -ne 0 ] && sudo=(sudo)
  zolvi_apt_update "${sudo[@]}" || return 1
  # shellcheck disable=SC2086
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive \
    apt-get -q -y -o DPkg::Lock::Timeout="$ZOLVI_APT_LOCK_WAIT" install $missing </dev/null
}

zolvi_install_python_build_packages() {
  "$ZOLVI_PY" -m pip install --disable-pip-version-check "${ZOLVI_PY_BUILD_PACKAGES[@]}" </dev/null
}

# Configure build/<name>; extra arguments go to cmake.
zolvi_configure() {
  local name=$1
  shift
  cmake -S "$ROOT" -B "$ROOT/build/$name" -G Ninja "$@" >/dev/null
}

# The settings of the shared tree. The package build below passes the same ones, so that pip finds
# the tree up to date instead of configuring it anew and compiling everything again.
zolvi_configure_release() {
  zolvi_configure release -DCMAKE_BUILD_TYPE=Release -DZOLVI_BUILD_TESTS=ON -DZOLVI_BUILD_PYTHON=ON \
    -DPython_EXECUTABLE="$ZOLVI_PY"
}

# Build targets of a configured tree: zolvi_build NAME TARGET...
zolvi_build() {
  local name=$1
  shift
  cmake --build "$ROOT/build/$name" -j "$(zolvi_jobs)" --target "$@"
}

# Install the package with its extras ZOLVI_EXTRAS (default: test) into the current Python from the
# shared tree, which must hold a built module already.
zolvi_install_package() {
  "$ZOLVI_PY" -m pip install --disable-pip-version-check --no-build-isolation \
    --config-settings=build-dir="$ZOLVI_BUILD_DIR" \
    --config-settings=cmake.define.ZOLVI_BUILD_TESTS=ON \
    --config-settings=build.targets=_zolvi_native \
    "$ROOT[${ZOLVI_EXTRAS:-test}]" </dev/null
}
