#!/usr/bin/env bash
# Runs the Linux unit_tests and host_tests (build/linux) under valgrind's
# memcheck and fails on any memory error or definite leak.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$root/scripts/lib/build_presets.sh"
build_presets linux -- unit_tests host_tests >/dev/null

bin="$root/build/linux/bin"
# Left out under valgrind:
# - the random FMA comparisons: millions of operands, minutes under valgrind,
#   and nothing for memcheck that the fixed cases do not already reach;
# - the fixed FMA cases that run the FMA3 instruction: valgrind emulates it
#   and loses the sign of a zero result (fma(-0, 1, -0) gives +0);
# - the unload memory measurement: mallinfo2 reads 0 under valgrind;
# - the hosts' floating-point environments: valgrind's CPU runs every SSE
#   operation rounded to nearest and ignores flush-to-zero, denormals-are-zero
#   and unmasked exceptions, so it cannot hold the environments the test sets;
# - for the same reason as the FMA cases, the bit-exact weight updates of
#   the kernel sets that use the FMA3 instruction.
skipped='FusedMultiplyAdd.*Random*:FusedMultiplyAdd.HardwareGetsTheHardCasesRight'
skipped+=':FusedMultiplyAdd.DispatchedKernelGetsTheHardCasesRight:LibraryUnload.FreesEveryNetworkStillRegistered'
skipped+=':FloatingPointEnvironment.*'
skipped+=':EveryRunnableSet/KernelSetTest.BackwardGivesTheDefinitionsBits/avx*'
skipped+=':EveryRunnableSet/KernelSetTest.BackwardGivesTheDefinitionsBits/fma3'
skipped+=':EveryRunnableSet/KernelSetTest.UpdateThenMatvecGivesTheTwoCallsBits/avx*'
skipped+=':EveryRunnableSet/KernelSetTest.UpdateThenMatvecGivesTheTwoCallsBits/fma3'
status=0
for test in unit_tests host_tests; do
  log="$root/build/linux/valgrind-$test.log"
  start=$SECONDS
  if valgrind --tool=memcheck --leak-check=full --errors-for-leak-kinds=definite --error-exitcode=1 \
      --log-file="$log" "$bin/$test" --gtest_filter="-$skipped" --gtest_brief=1 \
      >"$log.out" 2>&1; then
    echo "valgrind $test: clean ($((SECONDS - start)) s; $(grep -m1 'ERROR SUMMARY' "$log" | sed 's/^==[0-9]*== //'))"
  else
    status=1
    echo "valgrind $test: FAILED ($((SECONDS - start)) s), log $log" >&2
    tail -n 40 "$log.out" >&2
    grep -v '^==[0-9]*== *$' "$log" | tail -n 80 >&2
  fi
done
exit $status
