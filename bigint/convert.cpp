// Conversions: big-endian bytes (unsigned and two's complement), radix text, size queries and the
// texts of the result codes.
#include "bigint/bigint_internal.h"

#include <cstddef>
#include <cstdint>

namespace {

// log(2) / log(r) to nine places, indexed by radix: the digits a bit is worth in radix r.
constexpr double log_table[37] = {
    0.0,         0.0,         1.0,         0.630929754, 0.5,         0.430676558, 0.386852807,
    0.356207187, 0.333333333, 0.315464877, 0.301029996, 0.289064826, 0.278942946, 0.270238154,
    0.262649535, 0.255958025, 0.25,        0.244650542, 0.239812467, 0.235408913, 0.231378213,
    0.227670249, 0.224243824, 0.221064729, 0.218104292, 0.215338279, 0.212746054, 0.210309918,
    0.208014598, 0.205846832, 0.203795047, 0.201849087, 0.2,         0.198239863, 0.196561632,
    0.194959022, 0.193426404};

constexpr const char *error_texts[] = {
    "error code 0",     "boolean true",     "out of memory",         "argument out of range",
    "result undefined", "output truncated", "invalid null argument",
};

constexpr char digit_chars[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";

static_assert(sizeof(digit_chars) == 37, "one character per digit value 0..35");
static_assert(-MPB_BADARG + 1 == sizeof(error_texts) / sizeof(error_texts[0]),
              "one text per result code");

// Radices 2..36; a negative radix wraps to a large unsigned value and is rejected too.
bool radix_ok(int radix) {
    return static_cast<unsigned>(radix) - 2u <= 34u;
}

// Digit value of a character in the given radix, or -1 when it is not a digit of that radix.
// Only ASCII digits and letters count, so bytes above 127 never are.
int char_value(char ch, int radix) {
    const unsigned char c = static_cast<unsigned char>(ch);
    int v;
    if (c >= '0' && c <= '9')
        v = c - '0';
    else if (radix > 10 && c >= 'a' && c <= 'z')
        v = c - 'a' + 10;
    else if (radix > 10 && c >= 'A' && c <= 'Z')
        v = c - 'A' + 10;
    else
        return -1;
    return v < radix ? v : -1;
}

char value_char(int v) {
    MPB_REQUIRE(v >= 0, "v >= 0");
    return digit_chars[v];
}

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Two's complement of n bytes in place, from the last (least significant) byte to the first.
void bytes_negate(std::uint8_t *buf, int n) {
    unsigned carry = 1;
    for (int i = n - 1; i >= 0; --i) {
        const unsigned sum = static_cast<unsigned>(static_cast<std::uint8_t>(~buf[i])) + carry;
        buf[i] = static_cast<std::uint8_t>(sum);
        carry = sum >> 8;
    }
}

void bytes_reverse(std::uint8_t *buf, int n) {
    for (int i = 0, j = n - 1; i < j; ++i, --j) {
        const std::uint8_t t = buf[i];
        buf[i] = buf[j];
        buf[j] = t;
    }
}

// Writes |z| big-endian into at most limit bytes, with a 0x00 pad byte in front when `pad` is set
// and the top bit of the leading byte is set. *count receives the bytes written.
mp_res write_magnitude(const mp_bigint *z, std::uint8_t *buf, int limit, bool pad, int *count) {
    int n = 0;
    bool truncated = false;
    for (std::uint32_t i = 0; i < z->used && !truncated; ++i) {
        const mp_dig d = z->digits[i];
        const bool top = i + 1 == z->used;
        if (n >= limit) {
            truncated = true;
            break;
        }
        buf[n++] = static_cast<std::uint8_t>(d & 0xFF);
        if (top && (d >> 8) == 0) break;
        if (n >= limit) {
            truncated = true;
            break;
        }
        buf[n++] = static_cast<std::uint8_t>(d >> 8);
    }
    if (!truncated && pad && (buf[n - 1] & 0x80) != 0) {
        if (n < limit)
            buf[n++] = 0x00;
        else
            truncated = true;
    }
    bytes_reverse(buf, n);
    *count = n;
    return truncated ? MPB_TRUNC : MPB_OK;
}

// Reads n big-endian bytes into z, which has room for ceil(n / 2) digits and holds zero.
mp_res load_bytes(mp_bigint *z, const std::uint8_t *buf, int n) {
    for (int i = 0; i < n; ++i) {
        // Cannot fail: the value of i + 1 bytes fits the capacity reserved for all n.
        if (!mpb_shift_left(z, 8)) return MPB_MEMORY;
        z->digits[0] = static_cast<mp_dig>(z->digits[0] | buf[i]);
        // A shifted zero stays one zero digit; the byte may make it non-zero but never longer.
    }
    return MPB_OK;
}

// Digits that any text of `len` characters in `radix` can need: len * ceil(log2(radix)) bits.
// Computed in 64 bits so that a huge text asks for more than can exist instead of wrapping.
std::uint64_t radix_capacity(std::size_t len, int radix) {
    unsigned bits_per_char = 1;
    while ((1 << bits_per_char) < radix)
        ++bits_per_char;
    const std::uint64_t bits = static_cast<std::uint64_t>(len) * bits_per_char;
    const std::uint64_t digits = (bits + MPB_DIGIT_BITS - 1) / MPB_DIGIT_BITS;
    return digits == 0 ? 1 : digits;
}

} // namespace

mp_res mpb_read_bytes(mp_bigint *z, const std::uint8_t *buf, int len) {
    MPB_REQUIRE(z != nullptr && buf != nullptr && len > 0,
                "z != ((void *)0) && buf != ((void *)0) && len > 0");
    if (!mpb_grow(z, (static_cast<std::uint32_t>(len) + 1) / 2)) return MPB_MEMORY;
    mpb_zero(z);
    return load_bytes(z, buf, len);
}

mp_res mpb_read_signed_bytes(mp_bigint *z, std::uint8_t *buf, int len) {
    MPB_REQUIRE(z != nullptr && buf != nullptr && len > 0,
                "z != ((void *)0) && buf != ((void *)0) && len > 0");
    if (!mpb_grow(z, (static_cast<std::uint32_t>(len) + 1) / 2)) return MPB_MEMORY;
    mpb_zero(z);
    const bool negative = (buf[0] & 0x80) != 0;
    // The magnitude of a negative string is its two's complement; work on the caller's bytes and
    // put them back afterwards rather than take a copy of unbounded size.
    if (negative) bytes_negate(buf, len);
    const mp_res res = load_bytes(z, buf, len);
    if (negative) {
        bytes_negate(buf, len);
        // A set top bit means a non-zero value, so the sign never lands on zero.
        z->sign = MP_MINUS;
    }
    return res;
}

mp_res mpb_write_bytes(const mp_bigint *z, std::uint8_t *buf, int limit) {
    MPB_REQUIRE(z != nullptr && buf != nullptr, "z != ((void *)0) && buf != ((void *)0)");
    int n;
    return write_magnitude(z, buf, limit, false, &n);
}

mp_res mpb_write_signed_bytes(const mp_bigint *z, std::uint8_t *buf, int limit) {
    MPB_REQUIRE(z != nullptr && buf != nullptr, "z != ((void *)0) && buf != ((void *)0)");
    int n;
    const mp_res res = write_magnitude(z, buf, limit, true, &n);
    if (z->sign == MP_MINUS) bytes_negate(buf, n);
    return res;
}

int mpb_count_bits(const mp_bigint *z) {
    MPB_REQUIRE(z != nullptr, "z != ((void *)0)");
    int bits = static_cast<int>(z->used - 1) * MPB_DIGIT_BITS;
    mp_dig top = z->digits[z->used - 1];
    if (top == 0) return 1;
    while (top != 0) {
        ++bits;
        top = static_cast<mp_dig>(top >> 1);
    }
    return bits;
}

int mpb_bytes_len(const mp_bigint *z) {
    return (mpb_count_bits(z) + 7) / 8;
}

int mpb_signed_bytes_len(const mp_bigint *z) {
    const int bits = mpb_count_bits(z);
    return (bits + 7) / 8 + (bits % 8 == 0 ? 1 : 0);
}

int mpb_radix_len(const mp_bigint *z, int radix) {
    MPB_REQUIRE(z != nullptr, "z != ((void *)0)");
    if (!radix_ok(radix)) return MPB_RANGE;
    const double digits = static_cast<double>(mpb_count_bits(z)) * log_table[radix] + 0.999999;
    return static_cast<int>(digits) + 1 + (z->sign == MP_MINUS ? 1 : 0);
}

int mpb_is_pow2(const mp_bigint *z) {
    MPB_REQUIRE(z != nullptr, "z != ((void *)0)");
    return mpb_pow2_exponent(z);
}

mp_res mpb_read_radix(mp_bigint *z, int radix, const char *str) {
    return mpb_read_radix_end(z, radix, str, nullptr);
}

mp_res mpb_read_radix_end(mp_bigint *z, int radix, const char *str, const char **end) {
    MPB_REQUIRE(z != nullptr && str != nullptr, "z != ((void *)0) && str != ((void *)0)");
    if (!radix_ok(radix)) return MPB_RANGE;
    while (is_space(*str))
        ++str;
    std::uint8_t sign = MP_ZPOS;
    if (*str == '+') {
        ++str;
    } else if (*str == '-') {
        sign = MP_MINUS;
        ++str;
    }
    while (*str != '\0' && char_value(*str, radix) == 0)
        ++str;

    std::size_t len = 0;
    while (str[len] != '\0')
        ++len;
    const std::uint64_t need = radix_capacity(len, radix);
    if (need > UINT32_MAX || !mpb_grow(z, static_cast<std::uint32_t>(need))) return MPB_MEMORY;
    mpb_zero(z);

    mp_dig *d = z->digits;
    std::uint32_t used = 1;
    for (; *str != '\0'; ++str) {
        const int v = char_value(*str, radix);
        if (v < 0) break;
        // d * radix + carry <= 0xFFFF * 36 + 35 < 2^32; the carry stays below radix.
        mp_wrd carry = 0;
        for (std::uint32_t i = 0; i < used; ++i) {
            const mp_wrd w = static_cast<mp_wrd>(d[i]) * static_cast<mp_wrd>(radix) + carry;
            d[i] = static_cast<mp_dig>(w);
            carry = UPPER_HALF(w);
        }
        if (carry != 0) d[used++] = static_cast<mp_dig>(carry);
        // Adding the digit: the carry out of each position is 0 or 1.
        carry = static_cast<mp_wrd>(v);
        for (std::uint32_t i = 0; i < used && carry != 0; ++i) {
            const mp_wrd w = static_cast<mp_wrd>(d[i]) + carry;
            d[i] = static_cast<mp_dig>(w);
            carry = UPPER_HALF(w);
        }
        if (carry != 0) d[used++] = static_cast<mp_dig>(carry);
    }
    z->used = used;
    mpb_trim(z);
    z->sign = (z->used == 1 && d[0] == 0) ? MP_ZPOS : sign;
    if (end) *end = str;
    return *str == '\0' ? MPB_OK : MPB_TRUNC;
}

mp_res mpb_write_radix(const mp_bigint *z, int radix, char *str, int limit) {
    MPB_REQUIRE(z != nullptr && str != nullptr && limit >= 2,
                "z != ((void *)0) && str != ((void *)0) && limit >= 2");
    if (!radix_ok(radix)) return MPB_RANGE;
    if (mpb_cmp_zero(z) == 0) {
        str[0] = '0';
        str[1] = '\0';
        return MPB_OK;
    }
    mpb_temps<1> temps;
    const mp_res res = temps.init_copy(z);
    if (res != MPB_OK) return res;
    mp_bigint *t = TEMP(0);

    int n = 0;
    if (z->sign == MP_MINUS) str[n++] = '-';
    const int first = n;
    // Room for one more character while n + 1 < limit: the NUL takes the last byte.
    while (mpb_cmp_zero(t) != 0 && n + 1 < limit) {
        // Short division from the top: rem * 2^16 + digit < radix * 2^16 <= 36 * 2^16.
        mp_wrd rem = 0;
        for (std::uint32_t i = t->used; i-- > 0;) {
            const mp_wrd w = (rem << 16) | t->digits[i];
            t->digits[i] = static_cast<mp_dig>(w / static_cast<mp_wrd>(radix));
            rem = w % static_cast<mp_wrd>(radix);
        }
        mpb_trim(t);
        str[n++] = value_char(static_cast<int>(rem));
    }
    for (int i = first, j = n - 1; i < j; ++i, --j) {
        const char c = str[i];
        str[i] = str[j];
        str[j] = c;
    }
    str[n] = '\0';
    return mpb_cmp_zero(t) == 0 ? MPB_OK : MPB_TRUNC;
}

const char *mpb_error_text(mp_res code) {
    // Tested as a range first: negating the most negative int would overflow.
    if (code > 0 || code < MPB_BADARG) return "unknown result code";
    return error_texts[-code];
}
