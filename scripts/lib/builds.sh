# Sourced by scripts/test, scripts/stress, scripts/demo, scripts/fuzz,
# scripts/portable and the bench/ scripts, from the top of the checkout: how
# each build directory is configured, in one place, so that every script reuses
# the builds of the others instead of making its own.

# Compiles go through ccache where it is installed. Its cache stays where ccache
# keeps it by default (~/.cache/ccache, or CCACHE_DIR), outside the checkout, so
# that it outlasts the fresh clone of each CI run. Paths are hashed relative to
# the checkout and the build directory is left out of the hash, so a clone in
# another folder is served the same objects; the price is that the debug
# information of a served object names the folder it was first compiled in.
build_launcher=()
if command -v ccache >/dev/null 2>&1; then
  export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=1
  build_launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi

# The environment the sanitizer builds' tests run in.
sanitizer_env=(ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1")

# configure_build KIND: sets up the build directory of KIND (plain, asan, tsan,
# bench) and prints its name. Warnings are errors in the plain build; the sanitizer
# builds leave them as warnings, because g++ 12 reports false maybe-uninitialized
# warnings in standard headers once the code is instrumented. The package is
# tested in the plain build only: what it checks (contents, lintian, dpkg) does
# not change under a sanitizer. The plain build compiles the tests and the
# development server without optimisation, which halves its time on a fresh
# machine; the agent keeps its flags. The benchmarks and the soak build in Release,
# in BENCH_BUILD_DIR when it is set; -g only adds symbols, for the soak's leak
# traces.
configure_build() {
  local dir args
  case $1 in
    plain) dir=build args=(-DQUENDRIL_WERROR=ON -DQUENDRIL_QUICK_TESTS=ON) ;;
    asan)
      dir=build-asan
      args=(-DQUENDRIL_SANITIZE=address,undefined -DCMAKE_BUILD_TYPE=Debug -DQUENDRIL_WERROR=OFF
        -DQUENDRIL_PACKAGE_TESTS=OFF)
      ;;
    tsan)
      dir=build-tsan
      args=(-DQUENDRIL_SANITIZE=thread -DCMAKE_BUILD_TYPE=Debug -DQUENDRIL_WERROR=OFF -DQUENDRIL_PACKAGE_TESTS=OFF)
      ;;
    bench)
      dir=${BENCH_BUILD_DIR:-build-bench}
      args=(-DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O3 -DNDEBUG -g" -DQUENDRIL_BENCH=ON)
      ;;
    *)
      echo "configure_build: no build kind '$1'" >&2
      return 2
      ;;
  esac
  cmake -S . -B "$dir" -G Ninja "${args[@]}" "${build_launcher[@]}" >/dev/null
  echo "$dir"
}

# Most of the long tests wait on timers, sockets and child programs rather than
# compute, so twice as many run at once as there are cores.
ctest_jobs=$((2 * $(nproc)))
