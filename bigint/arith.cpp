// Sign, comparison, addition and subtraction, shifts and masks by powers of two, conversion back to
// native integers.
#include "bigint/bigint_internal.h"

#include <cstring>

mp_dig vec_add(const mp_dig *a, const mp_dig *b, mp_dig *c, std::uint32_t size_a,
               std::uint32_t size_b) {
    const mp_dig *lng = a, *sht = b;
    std::uint32_t n_lng = size_a, n_sht = size_b;
    if (size_b > size_a) {
        lng = b;
        sht = a;
        n_lng = size_b;
        n_sht = size_a;
    }
    // Words are read before the same positions of c are written, so c may be a or b.
    // Bound: x + y + wk <= 2 (2^64 - 1) + 1 < 2^65, so of the two additions s and t at most one
    // wraps 64 bits and the carry wk is 0 or 1.
    std::uint64_t wk = 0;
    std::uint32_t i = 0;
    for (; n_sht - i >= 4; i += 4) {
        const std::uint64_t x = vec_load4(lng + i), s = x + vec_load4(sht + i), t = s + wk;
        wk = (s < x) | (t < s);
        vec_store4(c + i, t);
    }
    // Bound: 0xFFFF + 0xFFFF + 1 < 2^17, so the carry k is 0 or 1.
    mp_wrd k = static_cast<mp_wrd>(wk);
    for (; i < n_sht; ++i) {
        const mp_wrd w = static_cast<mp_wrd>(lng[i]) + sht[i] + k;
        c[i] = static_cast<mp_dig>(w);
        k = UPPER_HALF(w);
    }
    for (; i < n_lng; ++i) {
        const mp_wrd w = static_cast<mp_wrd>(lng[i]) + k;
        c[i] = static_cast<mp_dig>(w);
        k = UPPER_HALF(w);
    }
    return static_cast<mp_dig>(k);
}

void vec_sub(const mp_dig *a, const mp_dig *b, mp_dig *c, std::uint32_t size_a,
             std::uint32_t size_b) {
    MPB_REQUIRE(size_a >= size_b, "size_a >= size_b");
    // As in vec_add, four digits at a time. Bound: when d = x - y borrows, d >= 1 and e = d - ww
    // does not, so of the two subtractions at most one borrows and the borrow ww is 0 or 1.
    std::uint64_t ww = 0;
    std::uint32_t i = 0;
    for (; size_b - i >= 4; i += 4) {
        const std::uint64_t x = vec_load4(a + i), y = vec_load4(b + i), d = x - y, e = d - ww;
        ww = (x < y) | (d < ww);
        vec_store4(c + i, e);
    }
    // Bound: with the added 2^16, s = 2^16 + a[i] - b[i] - w lies in [0, 0x1FFFF] (0 for a[i] = 0,
    // b[i] = 0xFFFF, w = 1), never below zero; an upper half of 0 means the digit borrowed, so the
    // borrow w is 0 or 1.
    mp_wrd w = static_cast<mp_wrd>(ww);
    for (; i < size_b; ++i) {
        const mp_wrd s = 0x10000u + a[i] - b[i] - w;
        c[i] = static_cast<mp_dig>(s);
        w = UPPER_HALF(s) == 0 ? 1 : 0;
    }
    for (; i < size_a; ++i) {
        const mp_wrd s = 0x10000u + a[i] - w;
        c[i] = static_cast<mp_dig>(s);
        w = UPPER_HALF(s) == 0 ? 1 : 0;
    }
    MPB_REQUIRE(w == 0, "w == 0");
}

int vec_cmp(const mp_dig *a, const mp_dig *b, std::uint32_t n) {
    while (n > 0) {
        --n;
        if (a[n] != b[n]) return a[n] > b[n] ? 1 : -1;
    }
    return 0;
}

int mpb_cmp_zero(const mp_bigint *z) {
    MPB_REQUIRE(z, "z != ((void *)0)");
    if (mpb_is_zero(z)) return 0;
    return z->sign == MP_ZPOS ? 1 : -1;
}

int mpb_cmp_mag(const mp_bigint *a, const mp_bigint *b) {
    MPB_REQUIRE(a && b, "a != ((void *)0) && b != ((void *)0)");
    if (a->used != b->used) return a->used > b->used ? 1 : -1;
    return vec_cmp(a->digits, b->digits, a->used);
}

int mpb_cmp(const mp_bigint *a, const mp_bigint *b) {
    MPB_REQUIRE(a && b, "a != ((void *)0) && b != ((void *)0)");
    if (a->sign != b->sign) return a->sign == MP_ZPOS ? 1 : -1;
    const int r = mpb_cmp_mag(a, b);
    return a->sign == MP_ZPOS ? r : -r;
}

int mpb_cmp_value(const mp_bigint *z, std::int32_t v) {
    MPB_REQUIRE(z, "z != ((void *)0)");
    const std::uint8_t vsign = v < 0 ? MP_MINUS : MP_ZPOS;
    if (vsign != z->sign) return v < 0 ? 1 : -1;
    mp_dig d[2];
    const std::uint32_t n = static_cast<std::uint32_t>(vec_load_value(v, d));
    int r;
    if (z->used != n)
        r = z->used > n ? 1 : -1;
    else
        r = vec_cmp(z->digits, d, n);
    return v >= 0 ? r : -r;
}

namespace {

// c = |a| + |b| with the given sign; c may be a or b.
mp_res add_magnitudes(const mp_bigint *a, const mp_bigint *b, mp_bigint *c, std::uint8_t sign) {
    const std::uint32_t ua = a->used, ub = b->used;
    const std::uint32_t max = ua > ub ? ua : ub;
    if (!mpb_grow(c, max)) return MPB_MEMORY;
    // Digit pointers are read after growing: growing c moves an operand that is c.
    const mp_dig carry = vec_add(a->digits, b->digits, c->digits, ua, ub);
    std::uint32_t used = max;
    if (carry != 0) {
        if (!mpb_grow(c, max + 1)) return MPB_MEMORY;
        c->digits[max] = carry;
        used = max + 1;
    }
    c->used = used;
    c->sign = sign;
    return MPB_OK;
}

// c = |x| - |y| for |x| >= |y|, with the given sign (MP_ZPOS when the result is zero).
mp_res sub_magnitudes(const mp_bigint *x, const mp_bigint *y, mp_bigint *c, std::uint8_t sign,
                      std::uint32_t grow_to) {
    const std::uint32_t ux = x->used, uy = y->used;
    if (!mpb_grow(c, grow_to)) return MPB_MEMORY;
    vec_sub(x->digits, y->digits, c->digits, ux, uy);
    c->used = ux;
    mpb_trim(c);
    mpb_set_sign(c, sign);
    return MPB_OK;
}

} // namespace

mp_res mpb_add(const mp_bigint *a, const mp_bigint *b, mp_bigint *c) {
    MPB_REQUIRE(a && b && c, "a != ((void *)0) && b != ((void *)0) && c != ((void *)0)");
    if (a->sign == b->sign) return add_magnitudes(a, b, c, a->sign);
    const int r = mpb_cmp_mag(a, b);
    const mp_bigint *x = r >= 0 ? a : b;
    const mp_bigint *y = r >= 0 ? b : a;
    return sub_magnitudes(x, y, c, x->sign, x->used);
}

mp_res mpb_sub(const mp_bigint *a, const mp_bigint *b, mp_bigint *c) {
    MPB_REQUIRE(a && b && c, "a != ((void *)0) && b != ((void *)0) && c != ((void *)0)");
    if (a->sign != b->sign) return add_magnitudes(a, b, c, a->sign);
    const int r = mpb_cmp_mag(a, b);
    const std::uint32_t max = a->used > b->used ? a->used : b->used;
    const mp_bigint *x = r >= 0 ? a : b;
    const mp_bigint *y = r >= 0 ? b : a;
    std::uint8_t sign = r >= 0 ? MP_ZPOS : MP_MINUS;
    if (a->sign == MP_MINUS && r != 0) sign = sign == MP_ZPOS ? MP_MINUS : MP_ZPOS;
    return sub_magnitudes(x, y, c, sign, max);
}

mp_res mpb_add_value(const mp_bigint *a, std::int32_t v, mp_bigint *c) {
    mp_bigint view;
    mp_dig d[2];
    (void)mpb_view_value(&view, v, d);
    return mpb_add(a, &view, c);
}

mp_res mpb_sub_value(const mp_bigint *a, std::int32_t v, mp_bigint *c) {
    mp_bigint view;
    mp_dig d[2];
    (void)mpb_view_value(&view, v, d);
    return mpb_sub(a, &view, c);
}

mp_res mpb_abs(const mp_bigint *a, mp_bigint *c) {
    MPB_REQUIRE(a && c, "a != ((void *)0) && c != ((void *)0)");
    const mp_res res = mpb_copy(a, c);
    if (res == MPB_OK) c->sign = MP_ZPOS;
    return res;
}

mp_res mpb_neg(const mp_bigint *a, mp_bigint *c) {
    MPB_REQUIRE(a && c, "a != ((void *)0) && c != ((void *)0)");
    const std::uint8_t sign = a->sign;
    const mp_res res = mpb_copy(a, c);
    if (res != MPB_OK) return res;
    mpb_set_sign(c, sign == MP_ZPOS ? MP_MINUS : MP_ZPOS);
    return MPB_OK;
}

bool mpb_shift_left(mp_bigint *z, std::uint32_t k) {
    if (k == 0) return true;
    const std::uint32_t nd = k / 16, nb = k % 16;
    const std::uint32_t extra = (nb > 0 && (z->digits[z->used - 1] >> (16 - nb)) != 0) ? 1 : 0;
    const std::uint64_t need = static_cast<std::uint64_t>(z->used) + nd + extra;
    if (need > UINT32_MAX || !mpb_grow(z, static_cast<std::uint32_t>(need))) return false;
    mp_dig *d = z->digits;
    if (nd > 0) {
        std::memmove(d + nd, d, z->used * sizeof(mp_dig));
        std::memset(d, 0, nd * sizeof(mp_dig));
        z->used += nd;
    }
    if (nb > 0) {
        mp_dig p = 0; // unshifted digit below the current one
        for (std::uint32_t i = nd; i < z->used; ++i) {
            const mp_dig cur = d[i];
            d[i] = static_cast<mp_dig>((cur << nb) | (p >> (16 - nb)));
            p = cur;
        }
        const mp_dig top = static_cast<mp_dig>(p >> (16 - nb));
        if (top != 0) d[z->used++] = top;
    }
    mpb_trim(z);
    return true;
}

void mpb_shift_right(mp_bigint *z, std::uint32_t k) {
    const std::uint32_t nd = k / 16, nb = k % 16;
    if (nd > 0) {
        if (nd >= z->used) {
            mpb_zero(z);
            return;
        }
        std::memmove(z->digits, z->digits + nd, (z->used - nd) * sizeof(mp_dig));
        z->used -= nd;
    }
    if (nb > 0) {
        mp_dig s = 0; // unshifted digit above the current one
        for (std::uint32_t i = z->used; i-- > 0;) {
            const mp_dig cur = z->digits[i];
            z->digits[i] = static_cast<mp_dig>((cur >> nb) | (s << (16 - nb)));
            s = cur;
        }
        mpb_trim(z);
    }
    if (mpb_is_zero(z)) z->sign = MP_ZPOS;
}

void mpb_mask_low(mp_bigint *z, std::uint32_t k) {
    const std::uint32_t n = k / 16 + 1;
    const mp_dig mask = static_cast<mp_dig>((1u << (k % 16)) - 1);
    if (n > z->used) return;
    z->digits[n - 1] &= mask;
    z->used = n;
    mpb_trim(z);
}

int mpb_pow2_exponent(const mp_bigint *z) {
    const std::uint32_t top = z->used - 1;
    for (std::uint32_t i = 0; i < top; ++i) {
        if (z->digits[i] != 0) return -1;
    }
    const mp_dig d = z->digits[top];
    if ((d & (d - 1)) != 0) return -1;
    int e = static_cast<int>(16 * top);
    for (mp_dig t = d; t > 1; t = static_cast<mp_dig>(t >> 1))
        ++e;
    return e;
}

std::uint32_t mpb_trailing_zeros(const mp_bigint *z) {
    if (mpb_is_zero(z)) return 1;
    std::uint32_t i = 0, count = 0;
    while (z->digits[i] == 0) {
        ++i;
        count += 16;
    }
    for (mp_dig d = z->digits[i]; (d & 1) == 0; d = static_cast<mp_dig>(d >> 1))
        ++count;
    return count;
}

mp_res mpb_mul_pow2(const mp_bigint *a, int k, mp_bigint *c) {
    MPB_REQUIRE(a && c && k >= 0, "a != ((void *)0) && c != ((void *)0) && k >= 0");
    if (mpb_copy(a, c) != MPB_OK || !mpb_shift_left(c, static_cast<std::uint32_t>(k)))
        return MPB_MEMORY;
    return MPB_OK;
}

mp_res mpb_div_pow2(const mp_bigint *a, int k, mp_bigint *q, mp_bigint *r) {
    MPB_REQUIRE(a && k >= 0 && q != r, "a != ((void *)0) && k >= 0 && q != r");
    if (q) {
        const mp_res res = mpb_copy(a, q);
        if (res != MPB_OK) return res;
        mpb_shift_right(q, static_cast<std::uint32_t>(k));
    }
    if (r) {
        const mp_res res = mpb_copy(a, r);
        if (res != MPB_OK) return res;
        mpb_mask_low(r, static_cast<std::uint32_t>(k));
        if (mpb_is_zero(r)) r->sign = MP_ZPOS;
    }
    return MPB_OK;
}

namespace {
// Magnitude of a record of at most two digits.
std::uint32_t low_magnitude(const mp_bigint *z) {
    std::uint32_t v = 0;
    for (std::uint32_t i = z->used; i-- > 0;)
        v = (v << 16) | z->digits[i];
    return v;
}
} // namespace

mp_res mpb_to_value(const mp_bigint *z, std::int32_t *out) {
    MPB_REQUIRE(z, "z != ((void *)0)");
    if (z->sign == MP_ZPOS ? mpb_cmp_value(z, INT32_MAX) > 0 : mpb_cmp_value(z, INT32_MIN) < 0)
        return MPB_RANGE;
    const std::uint32_t mag = low_magnitude(z);
    // Negating as unsigned keeps -2^31 exact.
    const std::uint32_t bits = z->sign == MP_MINUS ? 0u - mag : mag;
    if (out) *out = static_cast<std::int32_t>(bits);
    return MPB_OK;
}

mp_res mpb_to_uvalue(const mp_bigint *z, std::uint32_t *out) {
    MPB_REQUIRE(z, "z != ((void *)0)");
    if (z->sign == MP_MINUS || z->used > 2) return MPB_RANGE;
    if (out) *out = low_magnitude(z);
    return MPB_OK;
}
