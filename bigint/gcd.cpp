// Greatest common divisor (binary, Stein's algorithm), the binary extended Euclidean algorithm with
// Bezout cofactors, least common multiple and modular inverse. No division in the gcd loops: only
// shifts, additions, subtractions and parity tests.
#include "bigint/bigint_internal.h"

#include <cstdint>

namespace {

bool is_odd(const mp_bigint *z) {
    return (z->digits[0] & 1) != 0;
}

// Halves an even value exactly, whatever its sign (the shift works on the magnitude).
void halve(mp_bigint *z) {
    mpb_shift_right(z, 1);
}

// One halving step of the extended algorithm: w = A*ou + B*ov with w even. When A or B is odd,
// adding ov to A and subtracting ou from B keeps the identity and makes both even, since ou and
// ov are not both even.
mp_res halve_pair(mp_bigint *w, mp_bigint *A, mp_bigint *B, const mp_bigint *ou,
                  const mp_bigint *ov) {
    halve(w);
    if (is_odd(A) || is_odd(B)) {
        mp_res res = mpb_add(A, ov, A);
        if (res == MPB_OK) res = mpb_sub(B, ou, B);
        if (res != MPB_OK) return res;
    }
    halve(A);
    halve(B);
    return MPB_OK;
}

// Makes u and v their magnitudes and takes out their common power of two, which it returns; u
// and v are then not both even.
std::uint32_t take_common_twos(mp_bigint *u, mp_bigint *v) {
    u->sign = MP_ZPOS;
    v->sign = MP_ZPOS;
    const std::uint32_t tu = mpb_trailing_zeros(u);
    const std::uint32_t tv = mpb_trailing_zeros(v);
    const std::uint32_t k = tu < tv ? tu : tv;
    mpb_shift_right(u, k);
    mpb_shift_right(v, k);
    return k;
}

} // namespace

mp_res mpb_egcd(const mp_bigint *a, const mp_bigint *b, mp_bigint *c, mp_bigint *x, mp_bigint *y) {
    MPB_REQUIRE(a != nullptr && b != nullptr && c != nullptr && (x != nullptr || y != nullptr),
                "a != ((void *)0) && b != ((void *)0) && c != ((void *)0) && (x != ((void *)0) || "
                "y != ((void *)0))");
    const bool za = mpb_is_zero(a);
    const bool zb = mpb_is_zero(b);
    if (za && zb) return MPB_UNDEF;
    if (za || zb) {
        // gcd(0, b) = |b| = 0*|a| + 1*|b|, and the mirror case.
        mp_res res = mpb_abs(za ? b : a, c);
        if (res == MPB_OK && x) res = mpb_set_value(x, za ? 0 : 1);
        if (res == MPB_OK && y) res = mpb_set_value(y, za ? 1 : 0);
        return res;
    }

    mpb_temps<8> temps;
    mp_bigint *Au = TEMP(0);
    mp_bigint *Bu = TEMP(1);
    mp_bigint *Av = TEMP(2);
    mp_bigint *Bv = TEMP(3);
    mp_bigint *u = TEMP(4);
    mp_bigint *v = TEMP(5);
    mp_bigint *ou = TEMP(6);
    mp_bigint *ov = TEMP(7);
    mp_res res = MPB_OK;
    for (int i = 0; i < 4 && res == MPB_OK; ++i)
        res = temps.init();
    if (res != MPB_OK) return res;
    Au->digits[0] = 1;
    Bv->digits[0] = 1;
    if ((res = temps.init_copy(a)) != MPB_OK || (res = temps.init_copy(b)) != MPB_OK) return res;
    const std::uint32_t k = take_common_twos(u, v);
    if ((res = temps.init_copy(u)) != MPB_OK || (res = temps.init_copy(v)) != MPB_OK) return res;

    // Invariants: Au*ou + Bu*ov = u and Av*ou + Bv*ov = v; v stays positive.
    do {
        while (!is_odd(u))
            if ((res = halve_pair(u, Au, Bu, ou, ov)) != MPB_OK) return res;
        while (!is_odd(v))
            if ((res = halve_pair(v, Av, Bv, ou, ov)) != MPB_OK) return res;
        if (mpb_cmp(u, v) >= 0) {
            if ((res = mpb_sub(u, v, u)) != MPB_OK || (res = mpb_sub(Au, Av, Au)) != MPB_OK ||
                (res = mpb_sub(Bu, Bv, Bu)) != MPB_OK)
                return res;
        } else {
            if ((res = mpb_sub(v, u, v)) != MPB_OK || (res = mpb_sub(Av, Au, Av)) != MPB_OK ||
                (res = mpb_sub(Bv, Bu, Bv)) != MPB_OK)
                return res;
        }
    } while (!mpb_is_zero(u));

    // v = gcd(ou, ov) = Av*ou + Bv*ov, and |a| = 2^k ou, |b| = 2^k ov.
    if (x && (res = mpb_copy(Av, x)) != MPB_OK) return res;
    if (y && (res = mpb_copy(Bv, y)) != MPB_OK) return res;
    if (!mpb_shift_left(v, k)) return MPB_MEMORY;
    return mpb_copy(v, c);
}

mp_res mpb_invmod(const mp_bigint *a, const mp_bigint *m, mp_bigint *c) {
    MPB_REQUIRE(a != nullptr && m != nullptr && c != nullptr,
                "a != ((void *)0) && m != ((void *)0) && c != ((void *)0)");
    if (mpb_is_zero(a) || mpb_cmp_zero(m) <= 0) return MPB_RANGE;
    const bool negative = mpb_cmp_zero(a) < 0;

    mpb_temps<2> temps;
    mp_bigint *g = TEMP(0);
    mp_bigint *t = TEMP(1);
    mp_res res = temps.init();
    if (res == MPB_OK) res = temps.init();
    if (res == MPB_OK) res = mpb_egcd(a, m, g, t, nullptr);
    if (res != MPB_OK) return res;
    if (mpb_cmp_value(g, 1) != 0) return MPB_UNDEF;
    // |a| t = 1 (mod m); the inverse of -|a| is -t, that is m - t. t is 0 only for m = 1, where
    // the residue 0 is kept rather than turned into m.
    if ((res = mpb_mod(t, m, t)) != MPB_OK) return res;
    return negative && !mpb_is_zero(t) ? mpb_sub(m, t, c) : mpb_copy(t, c);
}

mp_res mpb_gcd(const mp_bigint *a, const mp_bigint *b, mp_bigint *c) {
    MPB_REQUIRE(a != nullptr && b != nullptr && c != nullptr,
                "a != ((void *)0) && b != ((void *)0) && c != ((void *)0)");
    const bool za = mpb_is_zero(a);
    const bool zb = mpb_is_zero(b);
    if (za && zb) return MPB_UNDEF;
    if (za || zb) return mpb_abs(za ? b : a, c);

    mpb_temps<3> temps;
    mp_bigint *t = TEMP(0);
    mp_bigint *u = TEMP(1);
    mp_bigint *v = TEMP(2);
    mp_res res;
    if ((res = temps.init()) != MPB_OK || (res = temps.init_copy(a)) != MPB_OK ||
        (res = temps.init_copy(b)) != MPB_OK)
        return res;
    const std::uint32_t k = take_common_twos(u, v);

    // t carries the next value to make odd: +u replaces u, -v replaces v.
    res = is_odd(u) ? mpb_neg(v, t) : mpb_copy(u, t);
    while (res == MPB_OK) {
        mpb_shift_right(t, mpb_trailing_zeros(t));
        res = mpb_cmp_zero(t) > 0 ? mpb_copy(t, u) : mpb_neg(t, v);
        if (res == MPB_OK) res = mpb_sub(u, v, t);
        if (res == MPB_OK && mpb_is_zero(t)) {
            res = mpb_abs(u, c);
            if (res == MPB_OK && !mpb_shift_left(c, k)) res = MPB_MEMORY;
            break;
        }
    }
    return res;
}

mp_res mpb_lcm(const mp_bigint *a, const mp_bigint *b, mp_bigint *c) {
    MPB_REQUIRE(a != nullptr && b != nullptr && c != nullptr,
                "a != ((void *)0) && b != ((void *)0) && c != ((void *)0)");
    mpb_temps<1> temps;
    mp_bigint *t = TEMP(0);
    mp_res res = temps.init();
    if (res == MPB_OK) res = mpb_gcd(a, b, t);
    if (res == MPB_OK) res = mpb_div(a, t, t, nullptr);
    if (res == MPB_OK) res = mpb_mul(t, b, t);
    if (res == MPB_OK) res = mpb_copy(t, c);
    return res;
}
