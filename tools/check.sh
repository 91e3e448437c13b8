#!/usr/bin/env bash
# Hardening checks, each runnable alone:
#   tools/check.sh asan       the whole test suite against an ASan+UBSan build
#   tools/check.sh leaks      every operation (calvoxkit's too) 10^5 times; allocated blocks and RSS must stay flat
#   tools/check.sh valgrind   the file and copy tests under memcheck
#   tools/check.sh fuzz [s]   the reader fuzzer: regressions, then s seconds of fuzzing (default 300)
#   tools/check.sh tsan       solver teams of up to eight threads under ThreadSanitizer
#   tools/check.sh without-hypre  the steady-state and calvoxkit tests against a build without HYPRE and MPI
#   tools/check.sh format     every tracked Python and C++ source as ruff format and clang-format would write it
# Each job builds into its own folder under build/ and its own virtual environment.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
job=${1:-}

# A virtual environment with the build and test tools, reused between runs.
make_venv() {
    local dir=$1 interpreter=${2:-python3}
    if [ ! -x "$dir/bin/python" ]; then
        "$interpreter" -m venv "$dir"
        "$dir/bin/python" -m pip install -q --upgrade pip
        "$dir/bin/python" -m pip install -q meson-python meson ninja pytest hypothesis numpy tqdm scipy
    fi
    # calvoxkit's progress bar and the steady tests' reference solves; venvs
    # made before them lack them.
    "$dir/bin/python" -c 'import tqdm' 2>/dev/null || "$dir/bin/python" -m pip install -q tqdm
    "$dir/bin/python" -c 'import scipy' 2>/dev/null || "$dir/bin/python" -m pip install -q scipy
}

# Sets core_sources to the core's sources as meson.build lists them, read
# without configuring a build.
read_core_sources() {
    local venv=build/venv-meson listed
    [ -x "$venv/bin/meson" ] || { python3 -m venv "$venv" && "$venv/bin/python" -m pip install -q meson; }
    listed=$("$venv/bin/meson" introspect --targets meson.build | "$venv/bin/python" -c '
import json, sys
(core,) = [t for t in json.load(sys.stdin) if t["name"] == "calvox_core"]
print("\n".join(s for group in core["target_sources"] for s in group["sources"]))')
    mapfile -t core_sources <<<"$listed"
}

# The portable build of the time-step kernel, which meson adds to the core.
generic_kernel=(-DCALVOX_ISA=generic -DCALVOX_ISA_GENERIC src/solver/step_kernel.cpp)

# Installs the extension into a venv, built in build/<name> with extra compiler flags.
install_build() {
    local venv=$1 name=$2 cflags=$3
    "$venv/bin/python" -m pip install -q --no-build-isolation --force-reinstall --no-deps \
        -Cbuild-dir="build/$name" -Csetup-args=-Dbuildtype=plain -Csetup-args=-Db_ndebug=false \
        "-Csetup-args=-Dcpp_args=$cflags" "-Csetup-args=-Dcpp_link_args=$cflags" .
}

run_asan() {
    local venv=build/venv-asan
    make_venv "$venv"
    install_build "$venv" asan "-fsanitize=address,undefined -fno-sanitize-recover=undefined -O1 -g -fno-omit-frame-pointer"
    # The interpreter binary itself, so that the preload reaches no shell.
    local python
    python=$("$venv/bin/python" -c 'import sys; print(sys.executable)')
    asan_pytest() {
        local leaks=$1
        shift
        (cd build && env PYTHONMALLOC=malloc LD_PRELOAD="$(gcc -print-file-name=libasan.so)" \
            ASAN_OPTIONS=detect_leaks=$leaks UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
            CALVOX_SANITIZED=1 "$python" -m pytest -s -q -p no:cacheprovider "$@")
    }
    # Both extensions come from this one build: calvoxkit's tests run against it too.
    local numpy_tests=("$root/tests/test_solver.py" "$root"/tests/test_kit_*.py "$root/tests/test_steady.py"
                       "$root/tests/test_cli.py" "$root/tests/test_examples.py")
    asan_pytest 1 "$root/tests" "${numpy_tests[@]/#/--ignore=}"
    # The solver, calvoxkit, command-line and example tests import NumPy, and
    # NumPy keeps objects made at import where LeakSanitizer cannot follow them
    # (its stacks end in the interpreter, so no suppression can name NumPy
    # without slow unwinding).
    # They run with every other check on; the leak job covers their operations.
    # The steady-state tests import NumPy too, and Open MPI and hwloc keep what
    # they make at start-up to the end of the process.
    asan_pytest 0 "${numpy_tests[@]}"
}

# Debian's interpreter: memcheck reads it cleanly but for glibc's vector string
# compares (tools/valgrind-python.supp); other builds report their own integer
# internals as uninitialised, which no narrow suppression could hide.
run_leaks() {
    local venv=build/venv-leaks
    make_venv "$venv"
    "$venv/bin/python" -m pip install -q --force-reinstall --no-deps .
    "$venv/bin/python" benchmarks/bench_memory.py --iterations 100000 --check
    # A debug interpreter also counts references.
    command -v python3.11-dbg >/dev/null || apt_install python3.11-dbg || true
    if command -v python3.11-dbg >/dev/null; then
        local dbg=build/venv-dbg
        make_venv "$dbg" python3.11-dbg
        install_build "$dbg" dbg "-O1 -g"
        "$dbg/bin/python" benchmarks/bench_memory.py --iterations 20000 --check
    fi
}

run_valgrind() {
    command -v valgrind >/dev/null || apt_install valgrind
    /usr/bin/python3 -c 'import ensurepip' 2>/dev/null || apt_install python3-venv
    local venv=build/venv-valgrind
    make_venv "$venv" /usr/bin/python3
    install_build "$venv" valgrind "-O2 -g"
    (cd build && PYTHONMALLOC=malloc valgrind --tool=memcheck --error-exitcode=1 --leak-check=full \
        --errors-for-leak-kinds=definite --show-leak-kinds=definite --track-origins=yes -q \
        --suppressions="$root/tools/valgrind-python.supp" \
        "$root/$venv/bin/python" -m pytest -q -p no:cacheprovider "$root/tests/test_io.py" "$root/tests/test_copy.py")
}

# The reader's libFuzzer harness: first every saved regression input once, then
# a bounded run from the seed corpus and what earlier runs here have found.
run_fuzz() {
    local seconds=${1:-300} out=build/fuzz
    command -v clang++ >/dev/null || apt_install clang libclang-rt-14-dev
    python3 -c 'import zlib' && [ -f /usr/include/zlib.h ] || apt_install zlib1g-dev
    mkdir -p "$out/corpus"
    read_core_sources
    # The reader needs no solver, whose kernel is written for GCC's vector
    # extensions.
    local reader_sources=()
    for source in "${core_sources[@]}"; do
        [[ $source == */src/solver/* ]] || reader_sources+=("$source")
    done
    clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -ffp-contract=off \
        -pthread -Isrc fuzz/read_fuzzer.cpp "${reader_sources[@]}" -lz -o "$out/read_fuzzer"
    python3 fuzz/make_corpus.py "$out/seeds"
    # Each input goes through a file; keep those in memory where possible.
    FUZZ_TMPDIR=$(mktemp -d -p /dev/shm 2>/dev/null || mktemp -d)
    export FUZZ_TMPDIR
    trap 'rm -rf "$FUZZ_TMPDIR"' EXIT
    "$out/read_fuzzer" -runs=0 fuzz/regressions "$out/seeds"
    "$out/read_fuzzer" -max_total_time="$seconds" -dict=fuzz/grid_file.dict -max_len=65536 -timeout=10 \
        -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$out/" "$out/corpus" "$out/seeds"
}

# Teams larger than the machine's CPU count, checked bit for bit against one
# thread while ThreadSanitizer watches the members' exchanges. One portable
# kernel suffices: the kernels step single layers and know nothing of teams.
run_tsan() {
    local out=build/tsan
    mkdir -p "$out"
    read_core_sources
    g++ -std=c++20 -O1 -g -fsanitize=thread -ffp-contract=off -pthread -Isrc tools/team_check.cpp "${core_sources[@]}" \
        "${generic_kernel[@]}" -lz -o "$out/team_check"
    TSAN_OPTIONS=halt_on_error=1 "$out/team_check" 60
}

# What a machine with only a compiler and zlib builds: the steady-state solver
# for grids of one process, its own multigrid in place of HYPRE's, no MPI.
run_without_hypre() {
    local venv=build/venv-without-hypre
    make_venv "$venv"
    "$venv/bin/python" -m pip install -q --no-build-isolation --force-reinstall --no-deps \
        -Cbuild-dir=build/without-hypre -Csetup-args=-Dhypre=disabled .
    if ldd build/without-hypre/_steady*.so | grep -E 'libmpi|libHYPRE'; then
        echo "calvoxkit._steady links MPI or HYPRE" >&2
        exit 1
    fi
    (cd build && "$root/$venv/bin/python" -m pytest -q -p no:cacheprovider "$root/tests/test_steady.py" \
        "$root"/tests/test_kit_*.py "$root/tests/test_cli.py")
}

# The formatters at the versions the commit hooks pin, so that a commit and CI
# agree; their settings are in pyproject.toml and .clang-format.
run_format() {
    local venv=build/venv-format tool pins=()
    for tool in ruff clang-format; do
        pins+=("$(grep -o -m1 "$tool==[0-9.]*" .pre-commit-config.yaml)")
    done
    [ -x "$venv/bin/python" ] || python3 -m venv "$venv"
    "$venv/bin/python" -m pip install -q "${pins[@]}"
    local python_sources cpp_sources
    mapfile -t python_sources < <(git ls-files '*.py' '*.pyi')
    mapfile -t cpp_sources < <(git ls-files '*.cpp' '*.hpp' '*.h')
    # Both run before the job fails, so that one report lists everything.
    local status=0
    "$venv/bin/ruff" format --check "${python_sources[@]}" || status=1
    "$venv/bin/clang-format" --dry-run -Werror "${cpp_sources[@]}" || status=1
    return $status
}

apt_install() {
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$@"
}

case "$job" in
asan) run_asan ;;
valgrind) run_valgrind ;;
fuzz) run_fuzz "${2:-300}" ;;
leaks) run_leaks ;;
tsan) run_tsan ;;
without-hypre) run_without_hypre ;;
format) run_format ;;
*)
    echo "usage: tools/check.sh asan|leaks|valgrind|tsan|without-hypre|format|fuzz [seconds]" >&2
    exit 2
    ;;
esac
