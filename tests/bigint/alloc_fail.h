// Out-of-memory harness for the integer module's tests.
//
// The test binary is linked with -Wl,--wrap=malloc,--wrap=calloc,--wrap=realloc,--wrap=free, so
// every allocation the module makes (it calls the plain C allocator) passes through the wrappers
// in alloc_fail.cpp; shared libraries (GMP, GoogleTest, the C++ runtime) are not affected.
//
// Typical use, one sweep per operation and aliasing form:
//
//     oom_sweep({a, b}, {0, 1},                       // records 0 and 1 start as a and b; both
//               [](mp_bigint *r) {                    // must be intact after a failed run
//                   return mpb_mul(&r[0], &r[1], &r[2]);
//               },
//               [&](const mp_bigint *r) { EXPECT_TRUE(equals(&r[2], a * b)); },
//               /*extra zero records:*/ 1);
//
// oom_sweep fails the n-th allocation of the operation for n = 0, 1, 2, ... until a run no longer
// reaches the failure point. Every failed run must return MPB_MEMORY (or, where the operation
// recovers by other means, its complete result), leave the kept records at their values and every
// record valid; once the records are cleared the wrapper must count as many live blocks as before
// the run, so a leak fails in every build (LeakSanitizer adds its own check in the asan build).
// Complete runs are handed to `check`.
#ifndef VELTRO_TESTS_BIGINT_ALLOC_FAIL_H
#define VELTRO_TESTS_BIGINT_ALLOC_FAIL_H

#include "bigint/bigint.h"

#include <functional>
#include <initializer_list>
#include <span>
#include <vector>

#include <gmpxx.h>

// Arms the wrapper: the allocation with index n (0-based, counted from this call) fails, once.
void alloc_fail_after(long n);
// Disarms it; allocations succeed again.
void alloc_fail_off();
// True when the armed failure has been handed out since the last alloc_fail_after.
bool alloc_fail_hit();
// Allocations (malloc, calloc, realloc) requested since the last alloc_fail_after/alloc_fail_off.
long alloc_count();
// Blocks currently held through the wrapper (allocated and not yet freed).
long alloc_live();

using OomOp = std::function<mp_res(mp_bigint *recs)>;
using OomCheck = std::function<void(const mp_bigint *recs)>;

// Returns the number of failure points found (the allocations the complete run made).
int oom_sweep(const std::vector<mpz_class> &values, std::initializer_list<int> keep,
              const OomOp &op, const OomCheck &check = {}, int extra_records = 0,
              mp_res want = MPB_OK);

// Records that a table of sweeps runs its operations on: a case's values, then zero records.
constexpr int kOomRecords = 5;

// One row of a table of sweeps, named for the operation and aliasing form it shows.
struct OomCase {
    const char *name;
    std::vector<mpz_class> values;
    std::initializer_list<int> keep;
    OomOp op;
    OomCheck check;
};

// The check of a complete run whose result is record `out`, which must hold `want`.
OomCheck result_is(int out, const mpz_class &want);

// Sweeps every case on kOomRecords records; each must reach at least one failure point.
void oom_sweep_table(std::span<const OomCase> cases);

#endif
