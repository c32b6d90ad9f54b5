// Barrett reduction and modular powers, plain powers with a native exponent, integer roots.
//
// Barrett's method (Handbook of Applied Cryptography, algorithm 14.42) in radix b = 2^16: with k
// the modulus' digit count and mu = floor(b^(2k) / m), any x < b^(2k) is reduced with two digit
// products, shifts and masks, one subtraction and at most two corrective subtractions.
#include "bigint/bigint_internal.h"

#include <cstdint>
#include <cstring>

namespace {

// A read-only record for |z| over z's own digits; valid while z is not changed.
mp_bigint magnitude_view(const mp_bigint *z) {
    mp_bigint v;
    v.inline_digit = 0;
    v.digits = z->digits;
    v.alloc = z->alloc;
    v.used = z->used;
    v.sign = MP_ZPOS;
    return v;
}

// t = x * y over t's own digits; t must not be x or y. In the power loop t is sized once so that
// the grow never allocates; it is there so that a caller-supplied constant cannot overrun it.
bool product_into(const mp_bigint *x, const mp_bigint *y, mp_bigint *t) {
    if (!mpb_grow(t, vec_product_size(x->used, y->used))) return false;
    std::memset(t->digits, 0, (x->used + y->used) * sizeof(mp_dig));
    if (!vec_mul(x->digits, y->digits, t->digits, x->used, y->used)) return false;
    t->used = x->used + y->used;
    t->sign = MP_ZPOS;
    mpb_trim(t);
    return true;
}

bool square_into(const mp_bigint *x, mp_bigint *t) {
    if (!mpb_grow(t, vec_product_size(x->used, x->used))) return false;
    std::memset(t->digits, 0, 2 * x->used * sizeof(mp_dig));
    if (!vec_sqr(x->digits, t->digits, x->used)) return false;
    t->used = 2 * x->used;
    t->sign = MP_ZPOS;
    mpb_trim(t);
    return true;
}

// c = b^(2k) / m, k the digits of m; c distinct from m.
mp_res barrett_const(const mp_bigint *m, mp_bigint *c) {
    const std::uint32_t k = m->used;
    if (!mpb_grow(c, 2 * k + 1)) return MPB_MEMORY;
    std::memset(c->digits, 0, 2 * k * sizeof(mp_dig));
    c->digits[2 * k] = 1;
    c->used = 2 * k + 1;
    // Written so that a record that held a negative value still gives a positive dividend.
    c->sign = MP_ZPOS;
    return mpb_div(c, m, c, nullptr);
}

// x = x * a mod m through the scratch records; the power loop's multiply step.
bool mul_reduce(mp_bigint *x, const mp_bigint *a, const mp_bigint *m, const mp_bigint *mu,
                mp_bigint *t0, mp_bigint *t1, mp_bigint *t2) {
    return product_into(x, a, t0) && mpb_barrett_reduce(t0, m, mu, t1, t2) &&
           mpb_copy(t0, x) == MPB_OK;
}

// a = a^2 mod m through the scratch records; `checked` adds the sign checks of the inner loop.
bool sqr_reduce(mp_bigint *a, const mp_bigint *m, const mp_bigint *mu, mp_bigint *t0, mp_bigint *t1,
                mp_bigint *t2, bool checked) {
    if (!square_into(a, t0)) return false;
    if (checked) MPB_REQUIRE(MP_SIGN(t0) == MP_ZPOS, "MP_SIGN(TEMP(0)) == MP_ZPOS");
    if (!mpb_barrett_reduce(t0, m, mu, t1, t2)) return false;
    if (checked) MPB_REQUIRE(MP_SIGN(t0) == MP_ZPOS, "MP_SIGN(TEMP(0)) == MP_ZPOS");
    return mpb_copy(t0, a) == MPB_OK;
}

// The argument errors of both modular powers, in the order they are reported.
mp_res powmod_args(const mp_bigint *b, const mp_bigint *m) {
    if (mpb_cmp_zero(m) == 0) return MPB_UNDEF;
    return mpb_cmp_zero(b) < 0 ? MPB_RANGE : MPB_OK;
}

// c = t^e by right-to-left binary powering; t is overwritten, c is distinct from t.
mp_res pow_loop(mp_bigint *t, std::int32_t e, mp_bigint *c) {
    mp_res res = mpb_set_value(c, 1);
    while (res == MPB_OK && e != 0) {
        if ((e & 1) != 0) res = mpb_mul(c, t, c);
        e >>= 1;
        if (res == MPB_OK && e != 0) res = mpb_sqr(t, t);
    }
    return res;
}

} // namespace

mp_res mpb_barrett_const(const mp_bigint *m, mp_bigint *c) {
    MPB_REQUIRE(m != nullptr && c != nullptr && m != c,
                "m != ((void *)0) && c != ((void *)0) && m != c");
    return barrett_const(m, c);
}

bool mpb_barrett_reduce(mp_bigint *x, const mp_bigint *m, const mp_bigint *mu, mp_bigint *t1,
                        mp_bigint *t2) {
    const std::uint32_t k = m->used;

    // q1 = floor(x / b^(k-1)), q2 = q1 * mu, q3 = floor(q2 / b^(k+1)): the quotient estimate,
    // at most two below floor(x / m).
    if (mpb_copy(x, t1) != MPB_OK) return false;
    mpb_shift_right(t1, MPB_DIGIT_BITS * (k - 1));
    if (!product_into(t1, mu, t2)) return false;
    mpb_shift_right(t2, MPB_DIGIT_BITS * (k + 1));

    // r1 = x mod b^(k+1), r2 = q3 * m mod b^(k+1), x = r1 - r2.
    mpb_mask_low(x, MPB_DIGIT_BITS * (k + 1));
    if (!product_into(t2, m, t1)) return false;
    mpb_mask_low(t1, MPB_DIGIT_BITS * (k + 1));
    if (mpb_sub(x, t1, x) != MPB_OK) return false;

    if (mpb_cmp_zero(x) < 0) {
        // x += b^(k+1): the magnitude is below b^(k+1), so x becomes b^(k+1) - |x|, the two's
        // complement of the magnitude over k + 1 digits with a one put above them.
        if (!mpb_grow(x, k + 2)) return false;
        mp_dig *d = x->digits;
        mp_wrd borrow = 0;
        for (std::uint32_t i = 0; i <= k; ++i) {
            const mp_wrd digit = i < x->used ? d[i] : 0;
            // 2^16 - borrow - digit lies in [0, 2^16]; only 2^16 (digit and borrow 0) carries.
            const mp_wrd w = 0x10000u - borrow - digit;
            d[i] = static_cast<mp_dig>(w);
            borrow = UPPER_HALF(w) != 0 ? 0 : 1;
        }
        const mp_wrd w = 0x10000u + 1u - borrow;
        d[k + 1] = static_cast<mp_dig>(w);
        MPB_REQUIRE(UPPER_HALF(w) != 0, "UPPER_HALF(w) != 0");
        x->used = k + 2;
        x->sign = MP_ZPOS;
        mpb_trim(x);
    }

    // x < 3m here, so two corrections suffice.
    for (int i = 0; i < 2; ++i) {
        if (mpb_cmp(x, m) >= 0 && mpb_sub(x, m, x) != MPB_OK) return false;
    }
    return true;
}

mp_res mpb_powmod_core(mp_bigint *a, const mp_bigint *e, const mp_bigint *m, const mp_bigint *mu,
                       mp_bigint *c) {
    // 4u digits, u those of mu (at least k + 1), hold every product of two reduced values and the
    // reduction's intermediates with the split's scratch tail, so nothing grows in the loop.
    const std::uint32_t room = 4 * mu->used;
    mpb_temps<3> temps;
    for (int i = 0; i < 3; ++i) {
        const mp_res res = temps.init_size(room);
        if (res != MPB_OK) return res;
        std::memset(TEMP(i)->digits, 0, TEMP(i)->alloc * sizeof(mp_dig));
    }
    mp_res res = mpb_set_value(c, 1);
    if (res != MPB_OK) return res;

    // Right to left: every digit below the top contributes all 16 bits and squarings.
    for (std::uint32_t i = 0; i + 1 < e->used; ++i) {
        mp_dig bits = e->digits[i];
        for (int j = 0; j < MPB_DIGIT_BITS; ++j, bits = static_cast<mp_dig>(bits >> 1)) {
            if ((bits & 1) != 0 && !mul_reduce(c, a, m, mu, TEMP(0), TEMP(1), TEMP(2)))
                return MPB_MEMORY;
            if (!sqr_reduce(a, m, mu, TEMP(0), TEMP(1), TEMP(2), true)) return MPB_MEMORY;
        }
    }
    // The top digit stops after its highest set bit: no squaring is wasted past it.
    mp_dig bits = e->digits[e->used - 1];
    for (;;) {
        if ((bits & 1) != 0 && !mul_reduce(c, a, m, mu, TEMP(0), TEMP(1), TEMP(2)))
            return MPB_MEMORY;
        bits = static_cast<mp_dig>(bits >> 1);
        if (bits == 0) break;
        if (!sqr_reduce(a, m, mu, TEMP(0), TEMP(1), TEMP(2), false)) return MPB_MEMORY;
    }
    return MPB_OK;
}

mp_res mpb_powmod_known(const mp_bigint *a, const mp_bigint *b, const mp_bigint *m,
                        const mp_bigint *mu, mp_bigint *c) {
    MPB_REQUIRE(a && b && m && c, "a && b && m && c");
    mp_res res = powmod_args(b, m);
    if (res != MPB_OK) return res;
    // A negative modulus works as its magnitude, so the result is always in [0, |m|); the
    // constant of a negative modulus is negative, and it too works as its magnitude.
    const mp_bigint mod = magnitude_view(m);
    const mp_bigint mu_mag = magnitude_view(mu);
    const std::uint32_t k = m->used;

    mpb_temps<2> temps;
    res = temps.init_size(2 * k);
    // Building the result in c would overwrite an exponent or modulus still in use.
    mp_bigint *reg = c;
    if (res == MPB_OK && (c == b || c == m)) {
        res = temps.init_size(2 * k);
        reg = TEMP(1);
    }
    if (res == MPB_OK) res = mpb_mod(a, &mod, TEMP(0));
    if (res == MPB_OK) res = mpb_powmod_core(TEMP(0), b, &mod, &mu_mag, reg);
    if (res == MPB_OK) res = mpb_copy(reg, c);
    return res;
}

mp_res mpb_powmod(const mp_bigint *a, const mp_bigint *b, const mp_bigint *m, mp_bigint *c) {
    MPB_REQUIRE(a != nullptr && b != nullptr && c != nullptr && m != nullptr,
                "a != ((void *)0) && b != ((void *)0) && c != ((void *)0) && m != ((void *)0)");
    mp_res res = powmod_args(b, m);
    if (res != MPB_OK) return res;
    // The constant of |m|: the magnitude of mpb_barrett_const(m), all that mpb_powmod_known uses.
    const mp_bigint mod = magnitude_view(m);
    mpb_temps<1> temps;
    res = temps.init_size(2 * m->used);
    if (res == MPB_OK) res = barrett_const(&mod, TEMP(0));
    if (res == MPB_OK) res = mpb_powmod_known(a, b, m, TEMP(0), c);
    return res;
}

mp_res mpb_powmod_base_value(std::int32_t v, const mp_bigint *b, const mp_bigint *m, mp_bigint *c) {
    mp_bigint base;
    mp_dig d[2];
    mpb_view_value(&base, v, d);
    return mpb_powmod(&base, b, m, c);
}

mp_res mpb_powmod_exp_value(const mp_bigint *a, std::int32_t v, const mp_bigint *m, mp_bigint *c) {
    mp_bigint exp;
    mp_dig d[2];
    mpb_view_value(&exp, v, d);
    return mpb_powmod(a, &exp, m, c);
}

mp_res mpb_pow(const mp_bigint *a, std::int32_t b, mp_bigint *c) {
    MPB_REQUIRE(b >= 0 && c != nullptr, "b >= 0 && c != ((void *)0)");
    mpb_temps<1> temps;
    const mp_res res = temps.init_copy(a);
    return res == MPB_OK ? pow_loop(TEMP(0), b, c) : res;
}

mp_res mpb_pow_value(std::int32_t a, std::int32_t b, mp_bigint *c) {
    MPB_REQUIRE(b >= 0 && c != nullptr, "b >= 0 && c != ((void *)0)");
    mpb_temps<1> temps;
    const mp_res res = temps.init_value(a);
    return res == MPB_OK ? pow_loop(TEMP(0), b, c) : res;
}

mp_res mpb_root(const mp_bigint *a, std::int32_t b, mp_bigint *c) {
    MPB_REQUIRE(a != nullptr && c != nullptr && b > 0,
                "a != ((void *)0) && c != ((void *)0) && b > 0");
    if (b == 1) return mpb_copy(a, c);
    const bool negate = mpb_cmp_zero(a) < 0;
    if (negate && (b & 1) == 0) return MPB_UNDEF;

    mpb_temps<5> temps;
    mp_bigint *s = TEMP(0);
    mp_bigint *x = TEMP(1);
    mp_bigint *t = TEMP(2);
    mp_bigint *d = TEMP(3);
    mp_bigint *y = TEMP(4);
    mp_res res = temps.init_copy(a);
    if (res == MPB_OK) res = mpb_abs(s, s);
    if (res == MPB_OK) res = temps.init_copy(s);
    // Newton's iteration from above needs a start not below the root. |a| itself would make the
    // first power |a|^b and the descent take about b times the bit length of a in steps, so start
    // at 2^ceil(bits / b) (above the root, since |a| < 2^bits), or at min(|a|, 1) when b is not
    // below the bit length and the root is 0 or 1.
    if (res == MPB_OK) {
        const std::uint32_t bits = static_cast<std::uint32_t>(mpb_count_bits(s));
        const std::uint32_t degree = static_cast<std::uint32_t>(b);
        if (degree >= bits) {
            if (mpb_cmp_zero(s) != 0) res = mpb_set_value(x, 1);
        } else {
            res = mpb_set_value(x, 1);
            if (res == MPB_OK && !mpb_shift_left(x, (bits + degree - 1) / degree)) res = MPB_MEMORY;
        }
    }
    for (int i = 0; i < 3 && res == MPB_OK; ++i)
        res = temps.init();

    while (res == MPB_OK) {
        res = mpb_pow(x, b, t);
        if (res != MPB_OK) break;
        if (mpb_cmp_mag(t, s) <= 0) {
            res = negate ? mpb_neg(x, c) : mpb_copy(x, c);
            break;
        }
        // y = x - (x^b - s) / (b x^(b-1)), the Newton step cut toward zero. It stays at or above
        // the root; when the cut makes it stall, x is above the root and x - 1 is not below it.
        if ((res = mpb_sub(t, s, t)) != MPB_OK || (res = mpb_pow(x, b - 1, d)) != MPB_OK ||
            (res = mpb_mul_value(d, b, d)) != MPB_OK ||
            (res = mpb_div(t, d, y, nullptr)) != MPB_OK || (res = mpb_sub(x, y, y)) != MPB_OK)
            break;
        if (mpb_cmp_mag(x, y) == 0 && (res = mpb_sub_value(y, 1, y)) != MPB_OK) break;
        mpb_swap(x, y);
    }
    return res;
}
