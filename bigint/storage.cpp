// Storage and life cycle of records, the native-value views, and the precondition stop.
#include "bigint/bigint_internal.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

// Manages the digit storage behind every record: a one-digit value can sit in the record's own
// inline_digit, longer ones in a malloc block, and digits points at whichever is in use. A record
// is initialised first, then grown, copied or swapped, and finally cleared. Growth changes only
// the capacity, so callers write the digits, set used and trim afterwards. Native integers enter
// through short-lived views over a caller's two-digit array. A failed precondition prints its text
// and aborts the process.
void mpb_assert_fail(const char *text, const char *file, int line, const char *func) {
    std::fprintf(stderr, "bigint: %s:%d: %s: Assertion `%s' failed.\n", file, line, func, text);
    std::fflush(stderr);
    std::abort();
}

// The digits come back uninitialised. The block must stay in the malloc family, because mpb_grow
// may later pass it to realloc and vec_free releases it with free.
mp_dig *vec_alloc(std::uint32_t n) {
    // On a 32-bit build 2n bytes can wrap around size_t; refuse rather than hand out a short block.
    if (n > SIZE_MAX / sizeof(mp_dig)) return nullptr;
    return static_cast<mp_dig *>(std::malloc(static_cast<std::size_t>(n) * sizeof(mp_dig)));
}

void vec_free(mp_dig *p) {
    std::free(p);
}

// Splits |v| into two digits, low one first, and returns how many are significant, at least 1. For
// v = -65537 the magnitude is 0x10001, giving d = {1, 1} and 2.
int vec_load_value(std::int32_t v, mp_dig d[2]) {
    // Negate as unsigned so that -2^31 has a magnitude too.
    const std::uint32_t mag =
        v < 0 ? 0u - static_cast<std::uint32_t>(v) : static_cast<std::uint32_t>(v);
    d[0] = static_cast<mp_dig>(mag & 0xFFFF);
    d[1] = static_cast<mp_dig>(mag >> 16);
    return d[1] != 0 ? 2 : 1;
}

// The record borrows d, so d must outlive it, and it must never be cleared or grown past two
// digits: either would hand d to the heap functions.
int mpb_view_value(mp_bigint *z, std::int32_t v, mp_dig d[2]) {
    const int n = vec_load_value(v, d);
    z->sign = v < 0 ? MP_MINUS : MP_ZPOS;
    z->digits = d;
    z->used = static_cast<std::uint32_t>(n);
    z->alloc = 2;
    return n;
}

// Leaves used and the sign alone and the added digits uninitialised. On failure the record keeps
// its old value and storage.
bool mpb_grow(mp_bigint *z, std::uint32_t n) {
    if (z->alloc >= n) return true;
    // Round up to even in 64 bits so that a request near 2^32 fails instead of wrapping.
    const std::uint64_t even = (static_cast<std::uint64_t>(n) + 1) & ~static_cast<std::uint64_t>(1);
    if (even > UINT32_MAX) return false;
    const std::uint32_t m = static_cast<std::uint32_t>(even);
    if (z->digits == &z->inline_digit) {
        mp_dig *p = vec_alloc(m);
        if (!p) return false;
        // Inline storage has a capacity of one, so this single digit is the whole old value.
        p[0] = z->inline_digit;
        z->digits = p;
    } else {
        if (static_cast<std::uint64_t>(m) * sizeof(mp_dig) > SIZE_MAX) return false;
        void *p = std::realloc(z->digits, static_cast<std::size_t>(m) * sizeof(mp_dig));
        if (!p) return false;
        z->digits = static_cast<mp_dig *>(p);
    }
    z->alloc = m;
    return true;
}

// Stops at one digit, so zero keeps used == 1. The sign is not touched.
void mpb_trim(mp_bigint *z) {
    while (z->used > 1 && z->digits[z->used - 1] == 0)
        --z->used;
}

mp_res mpb_init(mp_bigint *z) {
    if (!z) return MPB_BADARG;
    z->inline_digit = 0;
    z->digits = &z->inline_digit;
    z->alloc = 1;
    z->used = 1;
    z->sign = MP_ZPOS;
    return MPB_OK;
}

mp_bigint *mpb_new() {
    auto *z = static_cast<mp_bigint *>(std::malloc(sizeof(mp_bigint)));
    if (z) (void)mpb_init(z);
    return z;
}

mp_res mpb_init_size(mp_bigint *z, std::uint32_t prec) {
    MPB_REQUIRE(z, "z != ((void *)0)");
    if (prec == 1) return mpb_init(z);
    if (prec == 0) prec = MPB_DEFAULT_PREC;
    const std::uint64_t even =
        (static_cast<std::uint64_t>(prec) + 1) & ~static_cast<std::uint64_t>(1);
    z->digits = even > UINT32_MAX ? nullptr : vec_alloc(static_cast<std::uint32_t>(even));
    // The null digits left here make a later mpb_clear a no-op.
    if (!z->digits) return MPB_MEMORY;
    z->digits[0] = 0;
    z->used = 1;
    z->alloc = static_cast<std::uint32_t>(even);
    z->sign = MP_ZPOS;
    return MPB_OK;
}

mp_res mpb_init_copy(mp_bigint *z, const mp_bigint *old) {
    MPB_REQUIRE(z && old, "z != ((void *)0) && old != ((void *)0)");
    if (old->used == 1) {
        (void)mpb_init(z);
        z->inline_digit = old->digits[0];
        z->sign = old->sign;
        return MPB_OK;
    }
    const mp_res res =
        mpb_init_size(z, old->used > MPB_DEFAULT_PREC ? old->used : MPB_DEFAULT_PREC);
    if (res != MPB_OK) return res;
    std::memcpy(z->digits, old->digits, old->used * sizeof(mp_dig));
    z->used = old->used;
    z->sign = old->sign;
    return MPB_OK;
}

mp_res mpb_init_value(mp_bigint *z, std::int32_t v) {
    MPB_REQUIRE(z, "z != ((void *)0)");
    mp_bigint view;
    mp_dig d[2];
    (void)mpb_view_value(&view, v, d);
    return mpb_init_copy(z, &view);
}

mp_res mpb_set_value(mp_bigint *c, std::int32_t v) {
    MPB_REQUIRE(c, "c != ((void *)0)");
    mp_bigint view;
    mp_dig d[2];
    (void)mpb_view_value(&view, v, d);
    return mpb_copy(&view, c);
}

mp_res mpb_copy(const mp_bigint *a, mp_bigint *c) {
    MPB_REQUIRE(a && c, "a != ((void *)0) && c != ((void *)0)");
    if (a == c) return MPB_OK;
    // Growing first means a failed allocation leaves c's value intact.
    if (!mpb_grow(c, a->used)) return MPB_MEMORY;
    std::memmove(c->digits, a->digits, a->used * sizeof(mp_dig));
    c->used = a->used;
    c->sign = a->sign;
    return MPB_OK;
}

void mpb_swap(mp_bigint *a, mp_bigint *c) {
    if (a == c) return;
    const mp_bigint t = *a;
    *a = *c;
    *c = t;
    // The inline digits moved with the records; an inline record must point at its own again.
    if (a->digits == &c->inline_digit) a->digits = &a->inline_digit;
    if (c->digits == &a->inline_digit) c->digits = &c->inline_digit;
}

void mpb_zero(mp_bigint *z) {
    MPB_REQUIRE(z, "z != ((void *)0)");
    z->used = 1;
    z->digits[0] = 0;
    z->sign = MP_ZPOS;
}

void mpb_clear(mp_bigint *z) {
    if (!z || !z->digits) return;
    if (z->digits != &z->inline_digit) vec_free(z->digits);
    // Makes a second clear harmless; alloc and used stay stale, so initialise the record again
    // before reuse.
    z->digits = nullptr;
}

// Only for records that are themselves on the heap, as from mpb_new; others end with mpb_clear.
void mpb_free(mp_bigint *z) {
    MPB_REQUIRE(z, "z != ((void *)0)");
    mpb_clear(z);
    std::free(z);
}
