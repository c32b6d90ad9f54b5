#include "alloc_fail.h"

#include "gmp_oracle.h"

#include <cstddef>
#include <memory>
#include <new>

#include <gtest/gtest.h>

extern "C" {
void *__real_malloc(std::size_t n);
void *__real_calloc(std::size_t n, std::size_t size);
void *__real_realloc(void *p, std::size_t n);
void __real_free(void *p);
void *__wrap_malloc(std::size_t n);
void *__wrap_calloc(std::size_t n, std::size_t size);
void *__wrap_realloc(void *p, std::size_t n);
void __wrap_free(void *p);
}

namespace {
long fail_at = -1; // index of the allocation to refuse; -1 when disarmed
long requested = 0;
long live = 0;
bool hit = false;

bool refuse() {
    const long index = requested++;
    if (fail_at >= 0 && index == fail_at) {
        hit = true;
        return true;
    }
    return false;
}

// The oracle's blocks are neither counted nor refused. Where GMP is linked statically its calls
// would otherwise reach the wrappers too, and a refused GMP allocation aborts the program.
void *oracle_alloc(std::size_t n) {
    return __real_malloc(n);
}
void *oracle_realloc(void *p, std::size_t, std::size_t n) {
    return __real_realloc(p, n);
}
void oracle_free(void *p, std::size_t) {
    __real_free(p);
}
const bool oracle_allocator_set = [] {
    mp_set_memory_functions(oracle_alloc, oracle_realloc, oracle_free);
    return true;
}();
} // namespace

#if defined(_WIN32)
// The Windows build links the C++ runtime statically, so its operator new would call the wrapped
// malloc; the sweeps count and refuse the module's blocks only, as with a shared C++ runtime.
void *operator new(std::size_t n) {
    if (void *p = __real_malloc(n != 0 ? n : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void *p) noexcept {
    __real_free(p);
}
void operator delete(void *p, std::size_t) noexcept {
    __real_free(p);
}
#endif

void *__wrap_malloc(std::size_t n) {
    if (refuse()) return nullptr;
    void *p = __real_malloc(n);
    if (p) ++live;
    return p;
}

void *__wrap_calloc(std::size_t n, std::size_t size) {
    if (refuse()) return nullptr;
    void *p = __real_calloc(n, size);
    if (p) ++live;
    return p;
}

void *__wrap_realloc(void *p, std::size_t n) {
    if (refuse()) return nullptr; // like a real failure: the old block stays valid
    void *q = __real_realloc(p, n);
    if (q && !p) ++live;
    return q;
}

void __wrap_free(void *p) {
    if (p) --live;
    __real_free(p);
}

void alloc_fail_after(long n) {
    fail_at = n;
    requested = 0;
    hit = false;
}

void alloc_fail_off() {
    fail_at = -1;
    requested = 0;
}

bool alloc_fail_hit() {
    return hit;
}
long alloc_count() {
    return requested;
}
long alloc_live() {
    return live;
}

int oom_sweep(const std::vector<mpz_class> &values, std::initializer_list<int> keep,
              const OomOp &op, const OomCheck &check, int extra_records, mp_res want) {
    constexpr long max_points = 100000; // far above any operation here; stops a runaway sweep
    const std::size_t n_recs = values.size() + static_cast<std::size_t>(extra_records);
    for (long n = 0; n < max_points; ++n) {
        SCOPED_TRACE(testing::Message() << "failing allocation " << n);
        const long baseline = alloc_live();
        std::unique_ptr<mp_bigint[]> recs(new mp_bigint[n_recs]);
        for (std::size_t i = 0; i < n_recs; ++i) {
            if (mpb_init(&recs[i]) != MPB_OK ||
                !from_mpz(&recs[i], i < values.size() ? values[i] : 0)) {
                ADD_FAILURE() << "could not set up record " << i;
                return -1;
            }
        }
        alloc_fail_after(n);
        const mp_res res = op(recs.get());
        const bool failed_here = alloc_fail_hit();
        alloc_fail_off();

        // A run that hit the failure either reports MPB_MEMORY with the kept records intact, or
        // recovered from it (some steps fall back to a scratch record) and gives the full result.
        bool ok = true;
        if (failed_here && res != want) {
            EXPECT_EQ(res, MPB_MEMORY);
            ok = res == MPB_MEMORY;
            for (int k : keep) {
                EXPECT_TRUE(
                    equals(&recs[static_cast<std::size_t>(k)], values[static_cast<std::size_t>(k)]))
                    << "record " << k << " changed by a failed run";
            }
        } else {
            EXPECT_EQ(res, want);
            ok = res == want;
            if (check) check(recs.get());
        }
        for (std::size_t i = 0; i < n_recs; ++i) {
            EXPECT_TRUE(is_storage_valid(&recs[i])) << "record " << i;
            mpb_clear(&recs[i]);
        }
        EXPECT_EQ(alloc_live(), baseline) << "blocks leaked";
        if (!ok || alloc_live() != baseline) return -1;
        if (!failed_here) return static_cast<int>(n);
    }
    ADD_FAILURE() << "operation still allocating after " << max_points << " failure points";
    return -1;
}

OomCheck result_is(int out, const mpz_class &want) {
    return [out, want](const mp_bigint *r) { EXPECT_TRUE(equals(&r[out], want)); };
}

void oom_sweep_table(std::span<const OomCase> cases) {
    for (const OomCase &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_GT(oom_sweep(c.values, c.keep, c.op, c.check,
                            kOomRecords - static_cast<int>(c.values.size())),
                  0);
    }
}
