// Signed integers of any length on 16-bit digits.
//
// Records belong to their caller (mostly on the stack). Initialise a record before use and clear it
// afterwards; a record owns its heap digit vector. Operations take their inputs first and their
// output record(s) last, return an mp_res and never print. Comparisons return exactly -1, 0 or 1.
//
// Unless a declaration says otherwise, record arguments must be live (initialised, not cleared) and
// not null: a null record is a programming error and stops the program with a diagnostic naming
// the unit `bigint` and the failed condition. Running out of memory is never a stop: it gives
// MPB_MEMORY, inputs that are not also the output are unchanged, the output stays a valid record
// (it can be cleared, assigned or zeroed) and nothing leaks.
#ifndef VELTRO_BIGINT_BIGINT_H
#define VELTRO_BIGINT_BIGINT_H

#include <cstdint>

using mp_dig = std::uint16_t; // one digit, radix 2^16
using mp_wrd =
    std::uint32_t;  // a digit product plus two further digits fits: 0xFFFF*0xFFFF + 2*0xFFFF
using mp_res = int; // result code, below

inline constexpr int MPB_DIGIT_BITS = 16;
// Capacity given for a request of 0 digits, least capacity of a copy and of a fresh product area.
inline constexpr std::uint32_t MPB_DEFAULT_PREC = 8;
// Operand size in digits from which products use the half split (squares from one digit more).
inline constexpr std::uint32_t MPB_MUL_THRESHOLD = 22;

static_assert(sizeof(mp_dig) * 8 == MPB_DIGIT_BITS, "a digit is 16 bits");
static_assert(sizeof(mp_wrd) == 2 * sizeof(mp_dig), "a word holds two digits");
static_assert(MPB_DEFAULT_PREC % 2 == 0, "heap capacities are even");
static_assert(MPB_MUL_THRESHOLD >= 2, "the split needs two halves");

inline constexpr std::uint8_t MP_ZPOS = 0;  // zero and positive values
inline constexpr std::uint8_t MP_MINUS = 1; // negative values

// Value = (-1)^sign * sum(digits[i] * 2^(16 i)), i < used.
// Invariants after every successful operation: 1 <= used <= alloc; the top digit is non-zero unless
// used is 1; zero is used 1, digits[0] 0, sign MP_ZPOS; digits points at inline_digit exactly when
// the record owns no heap vector (alloc is then 1); a heap vector has an even capacity.
// Never copy a record by its bytes: an inline record's copy would point into the original.
struct mp_bigint {
    mp_dig inline_digit; // storage of a record of capacity 1
    mp_dig *digits;      // least significant first; null after mpb_clear or a failed mpb_init_size
    std::uint32_t alloc; // capacity in digits
    std::uint32_t used;  // digits that make up the value, at least 1
    std::uint8_t sign;   // MP_ZPOS or MP_MINUS
};

#define MP_SIGN(z) ((z)->sign)

inline constexpr mp_res MPB_OK = 0;
inline constexpr mp_res MPB_TRUE = -1;   // boolean true
inline constexpr mp_res MPB_MEMORY = -2; // digit storage could not be obtained
inline constexpr mp_res MPB_RANGE = -3;  // argument out of range
inline constexpr mp_res MPB_UNDEF = -4;  // result undefined (division by zero, no inverse)
inline constexpr mp_res MPB_TRUNC = -5;  // output truncated or input not fully consumed
inline constexpr mp_res MPB_BADARG = -6; // null record where one is required

// ---- Life cycle ------------------------------------------------------------------------------

// z = 0 on its inline digit (alloc 1), allocating nothing. The one operation that reports a null
// record: MPB_BADARG.
[[nodiscard]] mp_res mpb_init(mp_bigint *z);
// A heap record, initialised to 0; null when it cannot be allocated. End it with mpb_free.
[[nodiscard]] mp_bigint *mpb_new();
// z = 0 with room for prec digits: 0 means MPB_DEFAULT_PREC, 1 is exactly mpb_init, any other prec
// is rounded up to even. On MPB_MEMORY z->digits is null (z may be cleared or initialised again).
[[nodiscard]] mp_res mpb_init_size(mp_bigint *z, std::uint32_t prec);
// z = copy of old (the record being initialised comes first). One-digit values stay inline, longer
// ones get an even capacity of at least MPB_DEFAULT_PREC. z must not be old.
[[nodiscard]] mp_res mpb_init_copy(mp_bigint *z, const mp_bigint *old);
// z = v: one-digit magnitudes stay inline, two-digit ones get MPB_DEFAULT_PREC digits.
[[nodiscard]] mp_res mpb_init_value(mp_bigint *z, std::int32_t v);
// c = v; c keeps its capacity.
[[nodiscard]] mp_res mpb_set_value(mp_bigint *c, std::int32_t v);
// c = a; c may be a (nothing happens). Capacity never shrinks; on MPB_MEMORY c is unchanged.
[[nodiscard]] mp_res mpb_copy(const mp_bigint *a, mp_bigint *c);
// Exchanges values and storage; a may be c. Each record keeps its own inline digit afterwards.
void mpb_swap(mp_bigint *a, mp_bigint *c);
// z = 0 in place, keeping its storage.
void mpb_zero(mp_bigint *z);
// Releases z's heap vector and nulls digits. Null z, or a record already cleared: nothing happens.
void mpb_clear(mp_bigint *z);
// mpb_clear, then releases the record itself. For records from mpb_new only.
void mpb_free(mp_bigint *z);

// ---- Sign, comparison, addition and subtraction ----------------------------------------------

[[nodiscard]] int mpb_cmp_zero(const mp_bigint *z);                    // sign of z
[[nodiscard]] int mpb_cmp_mag(const mp_bigint *a, const mp_bigint *b); // |a| against |b|
[[nodiscard]] int mpb_cmp(const mp_bigint *a, const mp_bigint *b);     // a against b
[[nodiscard]] int mpb_cmp_value(const mp_bigint *z, std::int32_t v);   // z against v

// c = a + b, c = a - b, c = a + v, c = a - v, c = |a|, c = -a. c may be a, b or both.
[[nodiscard]] mp_res mpb_add(const mp_bigint *a, const mp_bigint *b, mp_bigint *c);
[[nodiscard]] mp_res mpb_sub(const mp_bigint *a, const mp_bigint *b, mp_bigint *c);
[[nodiscard]] mp_res mpb_add_value(const mp_bigint *a, std::int32_t v, mp_bigint *c);
[[nodiscard]] mp_res mpb_sub_value(const mp_bigint *a, std::int32_t v, mp_bigint *c);
[[nodiscard]] mp_res mpb_abs(const mp_bigint *a, mp_bigint *c);
[[nodiscard]] mp_res mpb_neg(const mp_bigint *a, mp_bigint *c);

// c = a * 2^k, k >= 0 (a broken precondition otherwise). c may be a.
[[nodiscard]] mp_res mpb_mul_pow2(const mp_bigint *a, int k, mp_bigint *c);
// q = a / 2^k truncated toward zero, r = a - q * 2^k (sign of a, or zero). k >= 0 and q != r, so at
// least one of q and r is given (the other may be null). r may be a; q may be a only when r is
// null.
[[nodiscard]] mp_res mpb_div_pow2(const mp_bigint *a, int k, mp_bigint *q, mp_bigint *r);

// *out = z when it fits (out may be null); MPB_RANGE otherwise, *out untouched.
[[nodiscard]] mp_res mpb_to_value(const mp_bigint *z, std::int32_t *out);
[[nodiscard]] mp_res mpb_to_uvalue(const mp_bigint *z, std::uint32_t *out);

// ---- Multiplication and squaring -------------------------------------------------------------

// c = a * b; c may be a, b or both. c = a * a; c may be a. c = a * v; c may be a.
[[nodiscard]] mp_res mpb_mul(const mp_bigint *a, const mp_bigint *b, mp_bigint *c);
[[nodiscard]] mp_res mpb_sqr(const mp_bigint *a, mp_bigint *c);
[[nodiscard]] mp_res mpb_mul_value(const mp_bigint *a, std::int32_t v, mp_bigint *c);

// ---- Division and remainder ------------------------------------------------------------------

// Truncating division: a = q * b + r, |r| < |b|, q cut toward zero, r with the sign of a (zero is
// MP_ZPOS). q or r may be null when not wanted, not both (q != r). Any output may be any input
// (a and q, a and r, b and q, b and r). MPB_UNDEF when b is zero, nothing written.
[[nodiscard]] mp_res mpb_div(const mp_bigint *a, const mp_bigint *b, mp_bigint *q, mp_bigint *r);
// c = a mod m, in [0, m) for m > 0. c may be a or m. MPB_UNDEF when m is zero.
[[nodiscard]] mp_res mpb_mod(const mp_bigint *a, const mp_bigint *m, mp_bigint *c);
// a / v under the rules of mpb_div; q (record) and r (native) may each be null; *r only on MPB_OK.
[[nodiscard]] mp_res mpb_div_value(const mp_bigint *a, std::int32_t v, mp_bigint *q,
                                   std::int32_t *r);
// 1 when a is a multiple of v; 0 otherwise, also for v = 0 or a failed division.
[[nodiscard]] int mpb_divisible_value(const mp_bigint *a, std::int32_t v);

// ---- Modular reduction and powers ------------------------------------------------------------

// c = floor(2^(32k) / m), k the digit count of m, truncated toward zero (negative for a negative
// m); m and c distinct. MPB_UNDEF when m is zero.
[[nodiscard]] mp_res mpb_barrett_const(const mp_bigint *m, mp_bigint *c);
// c = a^b mod m; b >= 0 (MPB_RANGE otherwise), m non-zero (MPB_UNDEF when zero); a negative m
// works as |m|. c may be a, b or m. For b >= 1 the result is in [0, |m|); for b = 0 it is 1, also
// for |m| = 1.
[[nodiscard]] mp_res mpb_powmod(const mp_bigint *a, const mp_bigint *b, const mp_bigint *m,
                                mp_bigint *c);
// mpb_powmod with mu = mpb_barrett_const(m) supplied by the caller; c may be a, b or m, not mu.
[[nodiscard]] mp_res mpb_powmod_known(const mp_bigint *a, const mp_bigint *b, const mp_bigint *m,
                                      const mp_bigint *mu, mp_bigint *c);
// mpb_powmod with a native base, or a native exponent (negative: MPB_RANGE).
[[nodiscard]] mp_res mpb_powmod_base_value(std::int32_t v, const mp_bigint *b, const mp_bigint *m,
                                           mp_bigint *c);
[[nodiscard]] mp_res mpb_powmod_exp_value(const mp_bigint *a, std::int32_t v, const mp_bigint *m,
                                          mp_bigint *c);
// c = a^b, not reduced; b >= 0 is a precondition. c may be a.
[[nodiscard]] mp_res mpb_pow(const mp_bigint *a, std::int32_t b, mp_bigint *c);
[[nodiscard]] mp_res mpb_pow_value(std::int32_t a, std::int32_t b, mp_bigint *c);
// c = the b-th root of a cut toward zero, with the sign of a; b > 0 is a precondition. MPB_UNDEF
// for a negative a with even b. c may be a.
[[nodiscard]] mp_res mpb_root(const mp_bigint *a, std::int32_t b, mp_bigint *c);

// ---- Modular inverse and greatest common divisor ---------------------------------------------

// c = a^-1 mod m, in [1, m - 1] for m >= 2 (0 for m = 1). MPB_RANGE when a is zero or m is not
// positive, MPB_UNDEF when gcd(a, m) != 1 (c unchanged). c may be a or m.
[[nodiscard]] mp_res mpb_invmod(const mp_bigint *a, const mp_bigint *m, mp_bigint *c);
// c = gcd(|a|, |b|) and |a| x + |b| y = c (the cofactors belong to the magnitudes and are not
// reduced). x or y may be null, not both; c, x and y are distinct, each may be a or b.
// MPB_UNDEF when a and b are both zero, outputs unchanged.
[[nodiscard]] mp_res mpb_egcd(const mp_bigint *a, const mp_bigint *b, mp_bigint *c, mp_bigint *x,
                              mp_bigint *y);
// c = gcd(|a|, |b|) >= 0; c may be a or b. MPB_UNDEF when both are zero.
[[nodiscard]] mp_res mpb_gcd(const mp_bigint *a, const mp_bigint *b, mp_bigint *c);
// c = (a / gcd(a, b)) * b: negative when exactly one of a, b is; zero when one is zero. c may be a
// or b. MPB_UNDEF when both are zero.
[[nodiscard]] mp_res mpb_lcm(const mp_bigint *a, const mp_bigint *b, mp_bigint *c);

// ---- Conversions -----------------------------------------------------------------------------

// z = the unsigned big-endian bytes buf[0 .. len); len > 0.
[[nodiscard]] mp_res mpb_read_bytes(mp_bigint *z, const std::uint8_t *buf, int len);
// z = the two's-complement big-endian bytes; the buffer is used as scratch and restored.
[[nodiscard]] mp_res mpb_read_signed_bytes(mp_bigint *z, std::uint8_t *buf, int len);
// Writes |z| big-endian (zero is one 0x00 byte) into at most limit bytes; MPB_TRUNC when it does
// not fit (the buffer then holds the low-order bytes that fit). The count is mpb_bytes_len.
[[nodiscard]] mp_res mpb_write_bytes(const mp_bigint *z, std::uint8_t *buf, int limit);
// Writes z in two's complement, big-endian, with a 0x00 pad byte where the top bit is set.
[[nodiscard]] mp_res mpb_write_signed_bytes(const mp_bigint *z, std::uint8_t *buf, int limit);
[[nodiscard]] int mpb_bytes_len(const mp_bigint *z);
[[nodiscard]] int mpb_signed_bytes_len(const mp_bigint *z);
// Reads text in radix 2..36 (MPB_RANGE otherwise): leading white space, one optional sign, digits
// (letters in either case). MPB_TRUNC when it stops before the NUL; *end (when end is not null)
// receives the stop position.
[[nodiscard]] mp_res mpb_read_radix(mp_bigint *z, int radix, const char *str);
[[nodiscard]] mp_res mpb_read_radix_end(mp_bigint *z, int radix, const char *str, const char **end);
// Writes z in radix 2..36 (upper-case letters) into at most limit bytes, the NUL included;
// limit >= 2. MPB_TRUNC when digits did not fit (the string holds the low-order ones).
[[nodiscard]] mp_res mpb_write_radix(const mp_bigint *z, int radix, char *str, int limit);
// Characters mpb_write_radix needs, sign and NUL included; MPB_RANGE for a bad radix.
[[nodiscard]] int mpb_radix_len(const mp_bigint *z, int radix);
// Significant bits of |z|; 1 for zero.
[[nodiscard]] int mpb_count_bits(const mp_bigint *z);
// k when |z| is 2^k (zero and one give 0), else -1.
[[nodiscard]] int mpb_is_pow2(const mp_bigint *z);
// Constant text of a result code, never null.
[[nodiscard]] const char *mpb_error_text(mp_res code);

#endif
