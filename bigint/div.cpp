// Division and remainder: truncating division with Knuth's long division (algorithm D) on a window
// of the dividend, and the residue, native-divisor and divisibility operations built on it.
#include "bigint/bigint_internal.h"

#include <algorithm>
#include <cstring>

namespace {

// Magnitude comparison of two trimmed digit runs.
int cmp_runs(const mp_dig *a, std::uint32_t na, const mp_dig *b, std::uint32_t nb) {
    if (na != nb) return na > nb ? 1 : -1;
    return vec_cmp(a, b, na);
}

std::uint32_t trimmed(const mp_dig *d, std::uint32_t n) {
    while (n > 1 && d[n - 1] == 0)
        --n;
    return n;
}

// Points *reg at a record holding a copy of `value` for the long division to work on in place:
// `out` when it is given, is not `busy` (the operand it must not be written over) and takes the
// copy; else a new scratch record.
mp_res working_copy(mpb_temps<2> &temps, const mp_bigint *value, mp_bigint *out,
                    const mp_bigint *busy, mp_bigint **reg) {
    if (out && out != busy && mpb_copy(value, out) == MPB_OK) {
        *reg = out;
        return MPB_OK;
    }
    const mp_res res = temps.init_copy(value);
    if (res == MPB_OK) *reg = &temps.rec[temps.count - 1];
    return res;
}

// Bits to shift b left by so that its top digit has its high bit set: then a two-digit estimate
// of a quotient digit is at most two above the true digit.
std::uint32_t normalising_shift(const mp_bigint *b) {
    std::uint32_t s = 0;
    for (mp_dig top = b->digits[b->used - 1]; (top & 0x8000) == 0;
         top = static_cast<mp_dig>(top << 1))
        ++s;
    return s;
}

// The trial quotient digit of the window win[0 .. len - 1] (at least the t-digit normalised
// divisor, whose top digit is d): from the window's top one or two digits against d.
mp_wrd estimate_digit(const mp_dig *win, std::uint32_t len, mp_wrd d, std::uint32_t t) {
    mp_wrd p = win[len - 1];
    if (len > 1 && p <= d) p = (p << 16) | win[len - 2];
    const mp_wrd qhat = p / d;
    if (qhat <= 0xFFFF) return qhat;
    // Only a top digit equal to d gets here. A window of t digits lies in [b, 2b): its digit is
    // 1. With t + 1 digits the true digit is at most 0xFFFF and, b being normalised, at least
    // 0xFFFF - 2, so the correction still runs at most twice.
    return len == t ? 1 : 0xFFFF;
}

// prod = bd[0 .. t - 1] * qhat, trimmed; prod provides t + 1 digits.
void mul_digit(const mp_dig *bd, std::uint32_t t, mp_wrd qhat, mp_bigint *prod) {
    // Four digits at a time, the digit products are independent: digit i of the product is the
    // low half of b[i] * qhat plus the high half of b[i - 1] * qhat plus a carry, and with the
    // halves laid out as two 64-bit words that sum carries once per four digits (0 or 1, as in
    // vec_add).
    mp_dig *const pd = prod->digits;
    mp_wrd high = 0; // high half of the last digit product, due at the next digit
    std::uint64_t wk = 0;
    std::uint32_t i = 0;
    for (; t - i >= 4; i += 4) {
        const mp_wrd p0 = bd[i] * qhat, p1 = bd[i + 1] * qhat, p2 = bd[i + 2] * qhat,
                     p3 = bd[i + 3] * qhat;
        const std::uint64_t lows = (p0 & 0xFFFFu) | std::uint64_t{p1 & 0xFFFFu} << 16 |
                                   std::uint64_t{p2 & 0xFFFFu} << 32 |
                                   std::uint64_t{p3 & 0xFFFFu} << 48;
        const std::uint64_t highs = high | std::uint64_t{p0 >> 16} << 16 |
                                    std::uint64_t{p1 >> 16} << 32 | std::uint64_t{p2 >> 16} << 48;
        high = p3 >> 16;
        const std::uint64_t sum = lows + highs, with_carry = sum + wk;
        wk = (sum < lows) | (with_carry < sum);
        vec_store4(pd + i, with_carry);
    }
    // Bound: 0xFFFF * 0xFFFF + 0xFFFF fits a word.
    mp_wrd k = high + static_cast<mp_wrd>(wk);
    for (; i < t; ++i) {
        const mp_wrd w = bd[i] * qhat + k;
        pd[i] = static_cast<mp_dig>(w);
        k = UPPER_HALF(w);
    }
    pd[t] = static_cast<mp_dig>(k);
    prod->used = t + 1;
    mpb_trim(prod);
}

// Lowers *qhat, taking b = bd[0 .. t - 1] from prod (= b * *qhat) each time, until prod is no
// more than the window win[0 .. len - 1]; at most twice, as the estimate allows.
void correct_digit(mp_bigint *prod, const mp_dig *bd, std::uint32_t t, const mp_dig *win,
                   std::uint32_t len, mp_wrd *qhat) {
    int corrections = 0;
    while (cmp_runs(prod->digits, prod->used, win, len) > 0) {
        --*qhat;
        vec_sub(prod->digits, bd, prod->digits, prod->used, t);
        mpb_trim(prod);
        ++corrections;
    }
    MPB_REQUIRE(corrections <= 2, "corrections <= 2");
}

// The end of the division: a (the normalised remainder) shifted back by s into b, and q's qpos
// digits, most significant first, into a.
mp_res store_results(mp_bigint *a, mp_bigint *b, mp_bigint *q, std::uint32_t qpos,
                     std::uint32_t s) {
    std::reverse(q->digits, q->digits + qpos);
    q->used = qpos;
    mpb_trim(q);

    mpb_trim(a);
    mpb_shift_right(a, s);
    // Neither copy grows: b holds t digits and the remainder is below b; a holds n >= qpos digits.
    const mp_res res = mpb_copy(a, b);
    if (res != MPB_OK) return res;
    return mpb_copy(q, a);
}

} // namespace

mp_res mpb_udiv(mp_bigint *a, mp_bigint *b) {
    a->sign = MP_ZPOS;
    b->sign = MP_ZPOS;
    const std::uint32_t s = normalising_shift(b);
    if (s > 0 && (!mpb_shift_left(a, s) || !mpb_shift_left(b, s))) return MPB_MEMORY;

    const std::uint32_t n = a->used, t = b->used;
    const mp_wrd d = b->digits[t - 1];
    mpb_temps<2> temps;
    mp_res res = temps.init_size(n); // quotient digits, most significant first
    if (res != MPB_OK) return res;
    res = temps.init_size(n + 1); // b times one trial digit
    if (res != MPB_OK) return res;
    mp_bigint *q = TEMP(0), *prod = TEMP(1);
    std::memset(prod->digits, 0, prod->alloc * sizeof(mp_dig));

    // The window is a[bottom .. bottom + len); every digit of a above it is zero.
    mp_dig *const ad = a->digits;
    const mp_dig *const bd = b->digits;
    std::int64_t bottom = static_cast<std::int64_t>(n) - 1;
    std::uint32_t len = 1, qpos = 0, z = 0;
    while (bottom >= 0) {
        MPB_REQUIRE(qpos <= q->alloc, "qpos <= q.alloc");
        mp_dig *win = ad + bottom;
        if (cmp_runs(bd, t, win, len) > 0) {
            --bottom;
            ++len;
            ++z;
            // The first extension after a computed digit leaves a position whose digit is stored;
            // each further one passes a zero digit (none are stored before the first digit).
            if (z > 1 && qpos > 0) q->digits[qpos++] = 0;
            if (bottom >= 0) len = trimmed(ad + bottom, len);
            continue;
        }

        mp_wrd qhat = estimate_digit(win, len, d, t);
        mul_digit(bd, t, qhat, prod);
        correct_digit(prod, bd, t, win, len, &qhat);
        vec_sub(win, prod->digits, win, len, prod->used);
        len = trimmed(win, len);
        q->digits[qpos++] = static_cast<mp_dig>(qhat);
        z = 0;
        std::memset(prod->digits, 0, prod->used * sizeof(mp_dig));
    }
    return store_results(a, b, q, qpos, s);
}

mp_res mpb_div(const mp_bigint *a, const mp_bigint *b, mp_bigint *q, mp_bigint *r) {
    MPB_REQUIRE(a && b && q != r, "a != ((void *)0) && b != ((void *)0) && q != r");
    // Outputs may alias inputs: take the signs before anything is written.
    const std::uint8_t sa = a->sign, sb = b->sign;
    const std::uint8_t sq = sa != sb ? MP_MINUS : MP_ZPOS;
    if (mpb_is_zero(b)) return MPB_UNDEF;

    const int mag = mpb_cmp_mag(a, b);
    if (mag < 0) {
        if (r) {
            const mp_res res = mpb_copy(a, r);
            if (res != MPB_OK) return res;
        }
        if (q) mpb_zero(q);
        return MPB_OK;
    }
    if (mag == 0) {
        if (r) mpb_zero(r);
        if (q) {
            const mp_res res = mpb_set_value(q, 1);
            if (res != MPB_OK) return res;
            q->sign = sq;
        }
        return MPB_OK;
    }

    mpb_temps<2> temps;
    mp_bigint *qreg = nullptr, *rreg = nullptr;
    const int k = mpb_pow2_exponent(b);
    if (k >= 0) {
        // Power-of-two divisor: a shift and a mask. b may be an output; k is known already.
        if (q) {
            const mp_res res = mpb_copy(a, q);
            if (res != MPB_OK) return res;
        }
        if (r) {
            const mp_res res = mpb_copy(a, r);
            if (res != MPB_OK) return res;
        }
        if (q) mpb_shift_right(q, static_cast<std::uint32_t>(k));
        if (r) mpb_mask_low(r, static_cast<std::uint32_t>(k));
        qreg = q;
        rreg = r;
    } else {
        mp_res res = working_copy(temps, a, q, b, &qreg);
        if (res == MPB_OK) res = working_copy(temps, b, r, a, &rreg);
        if (res == MPB_OK) res = mpb_udiv(qreg, rreg);
        if (res != MPB_OK) return res;
    }

    if (rreg) mpb_set_sign(rreg, sa);
    if (qreg) mpb_set_sign(qreg, sq);
    if (q) {
        const mp_res res = mpb_copy(qreg, q);
        if (res != MPB_OK) return res;
    }
    if (r) return mpb_copy(rreg, r);
    return MPB_OK;
}

mp_res mpb_mod(const mp_bigint *a, const mp_bigint *m, mp_bigint *c) {
    MPB_REQUIRE(a && m && c, "a != ((void *)0) && m != ((void *)0) && c != ((void *)0)");
    mpb_temps<1> temps;
    mp_bigint *reg = c;
    if (m == c) {
        (void)temps.init();
        reg = TEMP(0);
    }
    const mp_res res = mpb_div(a, m, nullptr, reg);
    if (res != MPB_OK) return res;
    if (reg->sign == MP_MINUS && !mpb_is_zero(reg)) return mpb_add(reg, m, c);
    return mpb_copy(reg, c);
}

mp_res mpb_div_value(const mp_bigint *a, std::int32_t v, mp_bigint *q, std::int32_t *r) {
    mp_bigint view;
    mp_dig d[2];
    (void)mpb_view_value(&view, v, d);
    mpb_temps<1> temps;
    (void)temps.init();
    const mp_res res = mpb_div(a, &view, q, TEMP(0));
    if (res == MPB_OK && r) {
        // |remainder| < |v|, so it always fits.
        const mp_res fits = mpb_to_value(TEMP(0), r);
        MPB_REQUIRE(fits == MPB_OK, "fits == MPB_OK");
    }
    return res;
}

int mpb_divisible_value(const mp_bigint *a, std::int32_t v) {
    std::int32_t rem = 0;
    return mpb_div_value(a, v, nullptr, &rem) == MPB_OK && rem == 0 ? 1 : 0;
}
