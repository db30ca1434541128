#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/CMakeLists.txt, clang-16) and runs each one for
# FUZZ_SECONDS (default 60) over its committed seeds (fuzz/seeds/<name>) and a working corpus
# (<build>/corpus/<name>, where new inputs go). Prints executions and coverage per target;
# exits non-zero when a target found a crash, a hang or a broken property (the input is saved
# under <build>/artifacts).
#   usage: fuzz/run.sh [build-dir]    environment: FUZZ_SECONDS, JOBS, FUZZ_TARGETS (names)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/fuzz}
seconds=${FUZZ_SECONDS:-60}
jobs=${JOBS:-2}
cxx=${FUZZ_CXX:-clang++-16}

if ! command -v "$cxx" >/dev/null; then
  echo "fuzz: $cxx not found (scripts/bootstrap.sh installs clang-16 and libclang-rt-16-dev)" >&2
  exit 2
fi
if [ ! -f "$build/build.ninja" ]; then
  cmake -S fuzz -B "$build" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" \
    -DCMAKE_CXX_FLAGS="-O1 -g" >/dev/null
fi
cmake --build "$build" --target fuzz_all -j "$jobs"

mkdir -p "$build/corpus" "$build/artifacts" "$build/logs"
# A failed property aborts: AddressSanitizer then prints the stack, with file and line when an
# llvm-symbolizer is at hand.
export ASAN_OPTIONS=${ASAN_OPTIONS:-handle_abort=1:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}
if [ -z "${ASAN_SYMBOLIZER_PATH:-}" ]; then
  for s in llvm-symbolizer-16 /usr/lib/llvm-16/bin/llvm-symbolizer llvm-symbolizer; do
    if command -v "$s" >/dev/null; then
      export ASAN_SYMBOLIZER_PATH=$(command -v "$s")
      break
    fi
  done
fi
targets=${FUZZ_TARGETS:-$(sed 's/^fuzz_//' "$build/targets.txt")}
failed=()
summary=()
for name in $targets; do
  exe="$build/fuzz_$name"
  corpus="$build/corpus/$name"
  log="$build/logs/$name.log"
  mkdir -p "$corpus"
  args=(-max_total_time="$seconds" -timeout=10 -print_final_stats=1
        -artifact_prefix="$build/artifacts/$name-")
  # Tokens of the input's language help the mutations past the parser's first checks.
  case "$name" in
    frame | config | ticket | spool_job | print_body | print_command | update) dict=json ;;
    local_request) dict=http ;;
    url_proxy) dict=url ;;
    *) dict="" ;;
  esac
  [ -n "$dict" ] && args+=(-dict="fuzz/dicts/$dict.dict")
  seeds=()
  [ -d "fuzz/seeds/$name" ] && seeds=("fuzz/seeds/$name")
  echo "fuzz: $name for ${seconds}s"
  rc=0
  "$exe" "${args[@]}" "$corpus" "${seeds[@]}" >"$log" 2>&1 || rc=$?
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  last=$(grep -E '^#[0-9]+.*cov: ' "$log" | tail -n 1 || true)
  cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$last")
  ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$last")
  corp=$(sed -n 's/.* corp: \([0-9]*\/[0-9a-zA-Z]*\).*/\1/p' <<<"$last")
  status=ok
  if [ "$rc" -ne 0 ]; then
    status="FAILED (exit $rc, see $log)"
    failed+=("$name")
    grep -E 'ERROR|property failed|SUMMARY' "$log" | head -n 6 >&2 || true
    input=$(sed -n 's/.*Test unit written to \(.*\)$/\1/p' "$log" | tail -n 1)
    if [ -n "$input" ]; then
      echo "fuzz: $name failed on $input (replay: $exe $input)" >&2
    else
      echo "fuzz: $name failed (exit $rc), no input saved; see $log" >&2
    fi
  fi
  summary+=("$(printf '%-14s %12s execs  cov %6s  ft %7s  corpus %-12s %s' \
    "$name" "${execs:-?}" "${cov:-?}" "${ft:-?}" "${corp:-?}" "$status")")
done

echo
echo "fuzz summary (${seconds}s each):"
printf '  %s\n' "${summary[@]}"
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: failed: ${failed[*]}" >&2
  exit 1
fi
