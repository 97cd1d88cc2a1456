# Sourced by the build and test scripts: makes sure the toolchain and CPython 2.7 are there.
need=()
command -v cmake >/dev/null 2>&1 || need+=(cmake)
command -v g++ >/dev/null 2>&1 || need+=(g++)
[ -f /usr/include/gtest/gtest.h ] || need+=(libgtest-dev)
if [ ${#need[@]} -gt 0 ]; then
  echo "installing: ${need[*]}" >&2
  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}" >/dev/null
fi
if [ -z "${PYTHON27_PREFIX:-}" ]; then
  PYTHON27_PREFIX=$(pyenv prefix 2.7.18 2>/dev/null || true)
fi
if [ -z "${PYTHON27_PREFIX}" ] || [ ! -x "${PYTHON27_PREFIX}/bin/python2.7" ]; then
  echo "CPython 2.7.18 not found: install it with pyenv or set PYTHON27_PREFIX" >&2
  exit 1
fi
export PYTHON27_PREFIX
export PYTHON27="${PYTHON27_PREFIX}/bin/python2.7"
# Reliability checks: clang with its sanitizer and fuzzer runtimes (libFuzzer targets);
# without them those targets are skipped, the rest of the build is unaffected.
if ! command -v clang++ >/dev/null 2>&1 || [ ! -f "$(clang++ -print-file-name=libclang_rt.fuzzer-x86_64.a 2>/dev/null)" ]; then
  echo "installing: clang libclang-rt-14-dev" >&2
  (apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq clang libclang-rt-14-dev >/dev/null) ||
    echo "clang could not be installed: libFuzzer targets will be skipped" >&2
fi
# Performance regression check (tests/perf): instruction counts from callgrind; without
# valgrind that one test is skipped.
if ! command -v valgrind >/dev/null 2>&1; then
  echo "installing: valgrind" >&2
  (apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq valgrind >/dev/null) ||
    echo "valgrind could not be installed: the instruction-count check will be skipped" >&2
fi
# DAP end-to-end tests: node and npm (the pinned client library is installed by
# tests/dap/install.sh, which CTest runs before those tests).
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  echo "installing: nodejs npm" >&2
  (apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq nodejs npm >/dev/null) ||
    echo "nodejs/npm could not be installed: the DAP end-to-end tests will not be registered" >&2
fi
# Editor integrations (editors/check): lua for the nvim-dap file, emacs and Debian's
# dap-mode for the Emacs one; without them that test is skipped.
if ! command -v luac5.4 >/dev/null 2>&1 || ! command -v emacs >/dev/null 2>&1 ||
   [ ! -d /usr/share/emacs/site-lisp/elpa-src ] || ! ls -d /usr/share/emacs/site-lisp/elpa-src/dap-mode-* >/dev/null 2>&1; then
  echo "installing: lua5.4 emacs-nox elpa-dap-mode" >&2
  (apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
     lua5.4 emacs-nox elpa-dap-mode >/dev/null) ||
    echo "lua/emacs could not be installed: the editor configuration check will be skipped" >&2
fi
