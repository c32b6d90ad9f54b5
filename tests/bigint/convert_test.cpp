// Byte and radix conversions, size queries and result-code texts; GMP's mpz_get_str, mpz_set_str
// and mpz_export as the oracle for random values.
#include "alloc_fail.h"
#include "gmp_oracle.h"
#include "stop_pattern.h"

#include "bigint/bigint_internal.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using Bytes = std::vector<std::uint8_t>;

// This is the smallest value that needs a second 16-bit digit.
const mpz_class two16 = mpz_class(1) << 16;

// Unsigned big-endian bytes of |v| from GMP (zero as one 0x00 byte).
Bytes gmp_bytes(const mpz_class &v) {
    // For base 2 mpz_sizeinbase is exact and gives 1 for zero, so the buffer has at least one
    // byte. Rounding up matters for values such as 0x123, whose 9 bits take two bytes.
    Bytes out((mpz_sizeinbase(v.get_mpz_t(), 2) + 7) / 8);
    std::size_t n = 0;
    mpz_export(out.data(), &n, 1, 1, 1, 0, v.get_mpz_t());
    // GMP exports zero as no bytes at all and sets the count to 0, while the module writes one
    // 0x00 byte.
    if (n == 0) return Bytes{0};
    out.resize(n);
    return out;
}

// Value of big-endian two's-complement bytes, decoded with GMP.
mpz_class twos_value(const Bytes &b) {
    mpz_class v;
    mpz_import(v.get_mpz_t(), b.size(), 1, 1, 1, 0, b.data());
    // A set top bit stands for a negative value, obtained by subtracting 2^(8 * size): FF 7F reads
    // as 65407, and 65407 - 65536 = -129.
    if (!b.empty() && (b[0] & 0x80) != 0) v -= mpz_class(1) << (8 * b.size());
    return v;
}

// The module writes upper-case letters while GMP's get_str gives lower-case ones for these
// radixes. The cast to unsigned char is required because std::toupper is undefined for other
// negative arguments than EOF.
std::string upper(std::string s) {
    for (char &c : s)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// MPB_OK means that the reader got to the terminator, even when it found no digit. MPB_TRUNC means
// that it stopped earlier, and the value read up to there is still stored.
TEST(ReadRadix, Table) {
    struct Row {
        const char *name;
        int radix;
        const char *text;
        mpz_class want;
        mp_res res;
        int stop; // offset of the stop position
    };
    // In "0x10" the 0 is a digit and the x is not, so the value is 0 and the stop offset 1. White
    // space is skipped before the sign but not after it, which makes "- 5" stop at offset 1. Bytes
    // above 127 are negative where char is signed and must still count as non-digits.
    const Row rows[] = {
        {"white space, sign, leading zeros", 16, "  -00ff", -255, MPB_OK, 7},
        {"stops at a non-digit", 16, "1fZ", 31, MPB_TRUNC, 2},
        {"carriage return is not consumed", 16, "abc\r", 2748, MPB_TRUNC, 3},
        {"empty text", 16, "", 0, MPB_OK, 0},
        {"lone minus", 16, "-", 0, MPB_OK, 1},
        {"no space after the sign", 16, "- 5", 0, MPB_TRUNC, 1},
        {"0x prefix is not taken", 16, "0x10", 0, MPB_TRUNC, 1},
        {"letters are no digits below radix 11", 10, "12a", 12, MPB_TRUNC, 2},
        {"radix 36, lower case", 36, "zz", 1295, MPB_OK, 2},
        {"radix 36, upper case", 36, "ZZ", 1295, MPB_OK, 2},
        {"plus sign", 10, "+42", 42, MPB_OK, 3},
        {"one sign only", 10, "--1", 0, MPB_TRUNC, 1},
        {"minus zero", 10, "-000", 0, MPB_OK, 4},
        {"digit equal to the radix", 2, "1012", 5, MPB_TRUNC, 3},
        {"byte above 127", 16, "7\xC3\xA9", 7, MPB_TRUNC, 1},
        {"every white space", 10, " \t\n\v\f\r9", 9, MPB_OK, 7},
        {"carry into a new digit", 16, "10000", two16, MPB_OK, 5},
        {"all ones over three digits", 16, "ffffffffffff", (mpz_class(1) << 48) - 1, MPB_OK, 12},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // Start from a long negative value: nothing of it may survive.
        Rec z(-(mpz_class(1) << 300));
        // The reader sets this to the first character it did not take, so the distance from the
        // start of the text is the stop offset.
        const char *end = nullptr;
        EXPECT_EQ(mpb_read_radix_end(&z, row.radix, row.text, &end), row.res);
        EXPECT_TRUE(equals(&z, row.want));
        EXPECT_EQ(end - row.text, row.stop);
        // The form without an end pointer must agree in code and value, again starting from a
        // nonzero record.
        Rec w(5);
        EXPECT_EQ(mpb_read_radix(&w, row.radix, row.text), row.res);
        EXPECT_TRUE(equals(&w, row.want));
    }
}

TEST(WriteRadix, Table) {
    struct Row {
        const char *name;
        mpz_class value;
        int radix, limit;
        const char *want;
        mp_res res;
    };
    // The limit counts the sign and the terminator: -255 in hex takes '-', 'F', 'F' and the zero
    // byte, so 4 is an exact fit. With 3 the high-order digit is dropped and "-F" remains, and
    // with 2 there is room for the sign alone.
    const Row rows[] = {
        {"exact fit with sign", -255, 16, 4, "-FF", MPB_OK},
        {"one short keeps the low digit", -255, 16, 3, "-F", MPB_TRUNC},
        {"sign only", -255, 16, 2, "-", MPB_TRUNC},
        {"zero", 0, 16, 2, "0", MPB_OK},
        {"zero in radix 2", 0, 2, 40, "0", MPB_OK},
        {"truncated positive", 123456, 10, 4, "456", MPB_TRUNC},
        {"radix 36", 1295, 36, 10, "ZZ", MPB_OK},
        {"radix 2", 10, 2, 5, "1010", MPB_OK},
        {"two digits in hex", (mpz_class(1) << 32) - 1, 16, 9, "FFFFFFFF", MPB_OK},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Rec z(row.value);
        // The buffer extends eight characters past the limit passed to the writer. They stay '#'
        // unless it writes too far, and the same fill exposes a missing terminator.
        std::string buf(static_cast<std::size_t>(row.limit) + 8, '#');
        EXPECT_EQ(mpb_write_radix(&z, row.radix, buf.data(), row.limit), row.res);
        EXPECT_STREQ(buf.c_str(), row.want);
        // Nothing past the limit.
        EXPECT_EQ(buf.substr(static_cast<std::size_t>(row.limit)), std::string(8, '#'));
        // Writing must leave the number as it was, whether or not the text was cut short.
        EXPECT_TRUE(equals(&z, row.value));
    }
}

// Radixes 2 to 36 are accepted. The list takes both neighbours of that range as well as the
// extremes of int.
TEST(Radix, OutOfRangeRadixChangesNothing) {
    for (int radix : {INT_MIN, -1, 0, 1, 37, INT_MAX}) {
        SCOPED_TRACE(testing::Message() << "radix " << radix);
        Rec z(-77);
        // The end pointer starts at a known address, and it is the address that is compared, since
        // a refused call must not set it.
        const char *end = "unset";
        const char *before = end;
        EXPECT_EQ(mpb_read_radix_end(&z, radix, "12", &end), MPB_RANGE);
        EXPECT_EQ(end, before);
        EXPECT_EQ(mpb_read_radix(&z, radix, "12"), MPB_RANGE);
        EXPECT_TRUE(equals(&z, -77));
        char buf[8] = "xxxxxxx";
        EXPECT_EQ(mpb_write_radix(&z, radix, buf, 8), MPB_RANGE);
        EXPECT_STREQ(buf, "xxxxxxx");
        // The length query returns the result code in place of a length, so a caller with an
        // unchecked radix has to test for it before using the result as a size.
        EXPECT_EQ(mpb_radix_len(&z, radix), MPB_RANGE);
    }
}

TEST(Bytes, ReadTable) {
    struct Row {
        const char *name;
        Bytes bytes;
        mpz_class unsigned_value, signed_value;
    };
    // A zero byte stands before 128 bytes of 0xA5. The top bit of 0xA5 is set, so without that
    // first byte the signed reader would take the number as negative. With it both readings agree.
    Bytes long_key(129, 0xA5);
    long_key[0] = 0x00;
    mpz_class long_value;
    // The import skips the padding byte, so the expected value comes from the 128 significant
    // bytes alone.
    mpz_import(long_value.get_mpz_t(), 128, 1, 1, 1, 0, long_key.data() + 1);
    // Both expectations come from the same bytes: FF 00 is 65280 unsigned and 65280 - 65536 = -256
    // signed. Odd lengths matter because the last byte read then fills just half of a 16-bit
    // digit.
    const Row rows[] = {
        {"one zero byte", {0x00}, 0, 0},
        {"leading zeros", {0x00, 0x00, 0x01, 0x02, 0x03}, 0x010203, 0x010203},
        {"129 bytes, first 0x00", long_key, long_value, long_value},
        {"0xFF", {0xFF}, 255, -1},
        {"0x80", {0x80}, 128, -128},
        {"0x00 0x80", {0x00, 0x80}, 128, 128},
        {"0xFF 0x7F", {0xFF, 0x7F}, 0xFF7F, -129},
        {"0xFF 0x00", {0xFF, 0x00}, 0xFF00, -256},
        {"0x80 then zeros", {0x80, 0x00, 0x00}, 0x800000, -0x800000},
        {"odd length, top bit set", {0xC0, 0x01, 0x02}, 0xC00102, mpz_class(0xC00102) - 0x1000000},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // The old value is long and negative, so neither its upper digits nor its sign may show
        // through in the unsigned result.
        Rec z(-(mpz_class(1) << 100));
        const int len = static_cast<int>(row.bytes.size());
        EXPECT_EQ(mpb_read_bytes(&z, row.bytes.data(), len), MPB_OK);
        EXPECT_TRUE(equals(&z, row.unsigned_value));
        // The signed reader takes a writable buffer and may change it while it works, so it gets a
        // copy, which has to equal the original again when the call returns.
        Bytes scratch = row.bytes;
        EXPECT_EQ(mpb_read_signed_bytes(&z, scratch.data(), len), MPB_OK);
        EXPECT_TRUE(equals(&z, row.signed_value));
        EXPECT_EQ(scratch, row.bytes) << "caller's bytes not restored";
    }
}

TEST(Bytes, WriteTable) {
    struct Row {
        const char *name;
        mpz_class value;
        bool is_signed;
        int limit;
        Bytes want;
        mp_res res;
    };
    // Signed output has bits / 8 + 1 bytes, which is not always the shortest form: -128 has 8 bits
    // and becomes FF 80. Too small a limit keeps the low-order bytes, so -0x123456, which is ED CB
    // AA in three bytes, leaves CB AA. The lone 80 kept from 128 would read back as -128, so the
    // code must be checked.
    const Row rows[] = {
        {"zero", 0, false, 4, {0x00}, MPB_OK},
        {"0x1234", 0x1234, false, 4, {0x12, 0x34}, MPB_OK},
        {"negative writes the magnitude", -0x1234, false, 4, {0x12, 0x34}, MPB_OK},
        {"one short keeps the low byte", 0x123456, false, 2, {0x34, 0x56}, MPB_TRUNC},
        {"limit 0", 7, false, 0, {}, MPB_TRUNC},
        {"negative limit", 7, true, -3, {}, MPB_TRUNC},
        {"signed zero", 0, true, 1, {0x00}, MPB_OK},
        {"127", 127, true, 1, {0x7F}, MPB_OK},
        {"128 needs the pad", 128, true, 2, {0x00, 0x80}, MPB_OK},
        {"128 without room for the pad", 128, true, 1, {0x80}, MPB_TRUNC},
        {"-1", -1, true, 4, {0xFF}, MPB_OK},
        {"-128", -128, true, 4, {0xFF, 0x80}, MPB_OK},
        {"-129", -129, true, 4, {0xFF, 0x7F}, MPB_OK},
        {"-256", -256, true, 4, {0xFF, 0x00}, MPB_OK},
        {"0x8000", 0x8000, true, 4, {0x00, 0x80, 0x00}, MPB_OK},
        {"truncated negative", -0x123456, true, 2, {0xCB, 0xAA}, MPB_TRUNC},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Rec z(row.value);
        // The buffer is larger than any limit in the table. Bytes after the expected ones must
        // still be 0xEE, which also covers the rows that write nothing because their limit is zero
        // or negative.
        Bytes buf(8, 0xEE);
        const mp_res res = row.is_signed ? mpb_write_signed_bytes(&z, buf.data(), row.limit)
                                         : mpb_write_bytes(&z, buf.data(), row.limit);
        EXPECT_EQ(res, row.res);
        EXPECT_EQ(Bytes(buf.begin(), buf.begin() + static_cast<long>(row.want.size())), row.want);
        EXPECT_TRUE(std::all_of(buf.begin() + static_cast<long>(row.want.size()), buf.end(),
                                [](std::uint8_t b) { return b == 0xEE; }))
            << "wrote past the bytes it reports";
        // The length queries describe the complete output, so they match the bytes written in the
        // rows without truncation.
        if (res == MPB_OK) {
            const int len = row.is_signed ? mpb_signed_bytes_len(&z) : mpb_bytes_len(&z);
            EXPECT_EQ(len, static_cast<int>(row.want.size()));
        }
    }
}

TEST(Sizes, Table) {
    struct Row {
        const char *name;
        mpz_class value;
        int bits, bytes, signed_bytes, hex_len, pow2;
    };
    const mpz_class b160 = (mpz_class(1) << 160) - 1;
    // Zero counts as one bit and one byte. hex_len includes the terminator and a minus sign if
    // there is one, so -8 needs 3. The pow2 column is the exponent of the magnitude, or -1 when it
    // is no power of two, and zero gives 0 just as one does.
    const Row rows[] = {
        {"zero", 0, 1, 1, 1, 2, 0},
        {"one", 1, 1, 1, 1, 2, 0},
        {"six", 6, 3, 1, 1, 2, -1},
        {"-8", -8, 4, 1, 1, 3, 3},
        {"255", 255, 8, 1, 2, 3, -1},
        {"65536", two16, 17, 3, 3, 6, 16},
        {"0x18000", mpz_class(0x18000), 17, 3, 3, 6, -1},
        {"160 bits", b160, 160, 20, 21, 41, -1},
        {"negative 160 bits", -b160, 160, 20, 21, 42, -1},
        {"2^100", mpz_class(1) << 100, 101, 13, 13, 27, 100},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Rec z(row.value);
        EXPECT_EQ(mpb_count_bits(&z), row.bits);
        EXPECT_EQ(mpb_bytes_len(&z), row.bytes);
        EXPECT_EQ(mpb_signed_bytes_len(&z), row.signed_bytes);
        EXPECT_EQ(mpb_radix_len(&z, 16), row.hex_len);
        EXPECT_EQ(mpb_is_pow2(&z), row.pow2);
    }
}

TEST(Sizes, RadixLenCoversTheLongestValueOfEachBitLength) {
    // 2^bits - 1 has the most digits of all bits-bit values; the query must leave room for them,
    // and be at most one character generous.
    for (int radix = 2; radix <= 36; ++radix) {
        // Every length up to 1200 bits is tried in every radix, because an estimate based on a
        // rounded logarithm can be right for short numbers and still fall short at a particular
        // longer one.
        for (int bits = 1; bits <= 1200; ++bits) {
            const mpz_class v = (mpz_class(1) << bits) - 1;
            Rec z(-v);
            // get_str is applied to the positive value, so 2 is added for the minus sign of -v and
            // the terminator. Eight bits in radix 2 need 10 characters, and an answer of 10 or 11
            // passes.
            const int need = static_cast<int>(v.get_str(radix).size()) + 2;
            const int got = mpb_radix_len(&z, radix);
            if (got < need || got > need + 1)
                FAIL() << "radix " << radix << " bits " << bits << ": " << got << ", need " << need;
        }
    }
}

TEST(ErrorText, Table) {
    struct Row {
        mp_res code;
        const char *text;
    };
    // Codes that are not defined share one fallback text. INT_MIN and INT_MAX would lead far
    // outside a table if the code were used as an index before a range test.
    constexpr Row rows[] = {
        {MPB_OK, "error code 0"},
        {MPB_TRUE, "boolean true"},
        {MPB_MEMORY, "out of memory"},
        {MPB_RANGE, "argument out of range"},
        {MPB_UNDEF, "result undefined"},
        {MPB_TRUNC, "output truncated"},
        {MPB_BADARG, "invalid null argument"},
        {1, "unknown result code"},
        {-7, "unknown result code"},
        {INT_MIN, "unknown result code"},
        {INT_MAX, "unknown result code"},
    };
    for (const Row &row : rows)
        EXPECT_STREQ(mpb_error_text(row.code), row.text) << "code " << row.code;
}

TEST(Radix, DifferentialAgainstGmp) {
    constexpr std::uint64_t seed = 0x7E57C0DE;
    OperandGen gen(seed);
    for (int i = 0; i < 3000; ++i) {
        // Zero is mixed in on purpose because its length and text are special cases.
        const mpz_class v = gen.below(8) == 0 ? mpz_class(0) : gen.operand();
        // The random part runs from 0 to 34, which gives every radix from 2 to 36.
        const int radix = 2 + static_cast<int>(gen.below(35));
        SCOPED_TRACE(testing::Message() << "seed " << seed << " case " << i << " radix " << radix
                                        << " value " << hex(v));
        Rec z(v);
        const std::string want = upper(v.get_str(radix));
        const int len = mpb_radix_len(&z, radix);
        // The GMP text already contains any minus sign, so one more character for the terminator
        // is the least that the query may return.
        ASSERT_GE(len, static_cast<int>(want.size()) + 1);
        // The buffer is as long as the query said, so MPB_OK from the writer proves that this
        // length is enough.
        std::string buf(static_cast<std::size_t>(len), '#');
        ASSERT_EQ(mpb_write_radix(&z, radix, buf.data(), len), MPB_OK);
        // The query may be one character generous. Going through c_str ends the string at the
        // terminator and leaves the unused tail out of the comparison.
        ASSERT_EQ(std::string(buf.c_str()), want);

        // Read back both the written text and GMP's lower-case one, with a tail to stop at.
        for (const std::string &text : {want, v.get_str(radix) + "!"}) {
            Rec r(12345);
            const char *end = nullptr;
            const mp_res res = mpb_read_radix_end(&r, radix, text.c_str(), &end);
            // '!' is no digit in any radix, so that text must stop with MPB_TRUNC and the end
            // pointer on it, whereas the text without a tail is read up to its terminator.
            ASSERT_EQ(res, text.back() == '!' ? MPB_TRUNC : MPB_OK);
            ASSERT_TRUE(equals(&r, v));
            ASSERT_EQ(end, text.c_str() + text.size() - (text.back() == '!' ? 1 : 0));
        }

        // A short buffer keeps the sign and the low-order digits.
        const std::string digits = sgn(v) < 0 ? want.substr(1) : want;
        const std::string sign = sgn(v) < 0 ? "-" : "";
        // With a single digit there is no shorter output that still contains a digit.
        if (digits.size() > 1) {
            // Between 1 and size - 1 digits are kept, so at least one is always lost. For "-1234"
            // with 2 kept, the limit is 1 + 2 + 1 = 4 and the text must be "-34".
            const int keep =
                1 + static_cast<int>(gen.below(static_cast<std::uint32_t>(digits.size()) - 1));
            const int limit = static_cast<int>(sign.size()) + keep + 1;
            // Four characters past the limit act as a guard and are compared after the call.
            std::string small(static_cast<std::size_t>(limit) + 4, '#');
            ASSERT_EQ(mpb_write_radix(&z, radix, small.data(), limit), MPB_TRUNC);
            ASSERT_EQ(std::string(small.c_str()),
                      sign + digits.substr(digits.size() - static_cast<std::size_t>(keep)));
            ASSERT_EQ(small.substr(static_cast<std::size_t>(limit)), "####");
        }
        ASSERT_TRUE(equals(&z, v));
    }
}

TEST(Radix, ReadsRandomTextLikeGmp) {
    // Texts that the writer would never produce: leading zeros, mixed letter case, any length.
    constexpr std::uint64_t seed = 0x5E757;
    OperandGen gen(seed);
    const char *lower = "0123456789abcdefghijklmnopqrstuvwxyz";
    for (int i = 0; i < 3000; ++i) {
        const int radix = 2 + static_cast<int>(gen.below(35));
        std::string digits;
        // Three quarters of the texts have up to 60 digits. The others have up to 800, so that the
        // number has to grow many times while it is read.
        const std::uint32_t len = 1 + (gen.below(4) == 0 ? gen.below(800) : gen.below(60));
        for (std::uint32_t j = 0; j < len; ++j) {
            // The index stays below the radix, so every character is a legal digit and the whole
            // text must be consumed.
            char c = lower[gen.below(static_cast<std::uint32_t>(radix))];
            if (gen.coin()) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            digits += c;
        }
        // Up to four zeros go in front. They change the length of the text but not its value.
        if (gen.below(4) == 0) digits.insert(0, gen.below(5), '0');
        const bool negative = gen.coin();
        SCOPED_TRACE(testing::Message() << "seed " << seed << " case " << i << " radix " << radix
                                        << " text " << digits);
        mpz_class want;
        // mpz_set_str returns 0 only if the entire string is valid, which guards the generated
        // text itself. The sign is applied to the value afterwards and put in front of the text
        // for the module.
        ASSERT_EQ(mpz_set_str(want.get_mpz_t(), digits.c_str(), radix), 0);
        if (negative) want = -want;
        Rec z(gen.operand());
        ASSERT_EQ(mpb_read_radix(&z, radix, ((negative ? "-" : "") + digits).c_str()), MPB_OK);
        ASSERT_TRUE(equals(&z, want));
    }
}

TEST(Bytes, DifferentialAgainstGmp) {
    constexpr std::uint64_t seed = 0xB17E5;
    OperandGen gen(seed);
    for (int i = 0; i < 3000; ++i) {
        const mpz_class v = gen.below(8) == 0 ? mpz_class(0) : gen.operand();
        SCOPED_TRACE(testing::Message() << "seed " << seed << " case " << i << " value " << hex(v));
        Rec z(v);

        const Bytes want = gmp_bytes(v);
        ASSERT_EQ(mpb_bytes_len(&z), static_cast<int>(want.size()));
        // Two spare bytes make the limit larger than needed, and the output has to start at the
        // front of the buffer, not be aligned to its end.
        Bytes buf(want.size() + 2, 0xEE);
        ASSERT_EQ(mpb_write_bytes(&z, buf.data(), static_cast<int>(buf.size())), MPB_OK);
        ASSERT_EQ(Bytes(buf.begin(), buf.begin() + static_cast<long>(want.size())), want);

        // Leading zero bytes add nothing.
        Bytes padded(gen.below(3), 0x00);
        padded.insert(padded.end(), want.begin(), want.end());
        // The record starts negative, and plain bytes carry no sign, so the result must be |v|
        // even when v is negative.
        Rec r(-9);
        ASSERT_EQ(mpb_read_bytes(&r, padded.data(), static_cast<int>(padded.size())), MPB_OK);
        ASSERT_TRUE(equals(&r, abs(v)));

        // Two's complement: one byte more than the magnitude's whole bytes, sign bit in front.
        const int slen = mpb_signed_bytes_len(&z);
        Bytes sbuf(static_cast<std::size_t>(slen) + 2, 0xEE);
        ASSERT_EQ(mpb_write_signed_bytes(&z, sbuf.data(), static_cast<int>(sbuf.size())), MPB_OK);
        // The spare bytes are cut off first because twos_value weighs the bytes by their position
        // from the end, so extra ones would change the value.
        sbuf.resize(static_cast<std::size_t>(slen));
        ASSERT_EQ(twos_value(sbuf), v);
        // The result is one byte more than the number of whole bytes in the magnitude: 127 has 7
        // bits and takes 1 byte, while 128 has 8 bits and takes 2.
        ASSERT_EQ(slen, static_cast<int>(mpz_sizeinbase(v.get_mpz_t(), 2) / 8 + 1));
        // The leading bit alone must tell the sign, with zero counted as non-negative.
        ASSERT_EQ((sbuf[0] & 0x80) != 0, sgn(v) < 0);
        const Bytes before = sbuf;
        // The record still holds |v| from the unsigned read, so for a negative v the sign has to
        // change here.
        ASSERT_EQ(mpb_read_signed_bytes(&r, sbuf.data(), slen), MPB_OK);
        ASSERT_TRUE(equals(&r, v));
        ASSERT_EQ(sbuf, before);

        // One byte short: the low-order bytes, truncated.
        if (want.size() > 1) {
            // The buffer is one byte too small, so the top byte has to be left out and the lower
            // ones stay in order.
            Bytes small(want.size() - 1, 0xEE);
            ASSERT_EQ(mpb_write_bytes(&z, small.data(), static_cast<int>(small.size())), MPB_TRUNC);
            ASSERT_EQ(small, Bytes(want.begin() + 1, want.end()));
        }
    }
}

TEST(ConvertOom, EveryAllocationFailure) {
    const mpz_class v = -((mpz_class(1) << 700) - 12345);
    // The substr removes GMP's own minus sign so that white space can stand before the new one.
    // The x after the digits is not a hex digit, which is why this sweep is given MPB_TRUNC as the
    // result of a complete run.
    const std::string text = "  -" + v.get_str(16).substr(1) + "xyz";
    const Bytes vbytes = gmp_bytes(v);
    // Each entry is the number of failure points of one sweep, or -1 if it failed, so a single
    // test for greater than zero covers both a failure and an operation that did not allocate.
    const int sweeps[] = {
        oom_sweep(
            {0}, {}, [&](mp_bigint *r) { return mpb_read_radix(&r[0], 16, text.c_str()); },
            [&](const mp_bigint *r) { EXPECT_TRUE(equals(&r[0], v)); }, 0, MPB_TRUNC),
        oom_sweep({v}, {0},
                  [&](mp_bigint *r) {
                      // About 250 base-7 digits are needed for 700 bits, so the text fits with its
                      // sign and terminator. A stack array adds no allocation of its own to those
                      // being counted.
                      char buf[400];
                      const mp_res res = mpb_write_radix(&r[0], 7, buf, sizeof buf);
                      // The text exists only inside this call, so it is compared here and not in a
                      // check function. A failed run has no complete text to compare.
                      if (res == MPB_OK) {
                          EXPECT_EQ(std::string(buf), v.get_str(7));
                      }
                      return res;
                  }),
        oom_sweep(
            {0}, {},
            [&](mp_bigint *r) {
                // The bytes come from the magnitude, so the complete run is checked against |v|.
                return mpb_read_bytes(&r[0], vbytes.data(), static_cast<int>(vbytes.size()));
            },
            [&](const mp_bigint *r) { EXPECT_TRUE(equals(&r[0], abs(v))); }),
        oom_sweep(
            {0}, {},
            [&](mp_bigint *r) {
                // The vector is allocated while the failure is armed, but through operator new,
                // which the wrappers do not count or refuse. The failure point therefore stays
                // with the module's own blocks.
                Bytes b(90, 0x00);
                // 0x80 followed by 89 zero bytes is the most negative number of 720 bits, -2^719.
                b[0] = 0x80;
                const Bytes before = b;
                const mp_res res = mpb_read_signed_bytes(&r[0], b.data(), 90);
                // This comparison runs in failed runs too, so the caller's bytes must be unchanged
                // even when the reader gives up for lack of memory.
                EXPECT_EQ(b, before);
                return res;
            },
            [&](const mp_bigint *r) { EXPECT_TRUE(equals(&r[0], -(mpz_class(1) << 719))); }),
    };
    for (int points : sweeps)
        EXPECT_GT(points, 0) << "each operation allocates at least once";
}

// A broken precondition ends the program, unlike an unsuitable radix, which is reported as
// MPB_RANGE. EXPECT_DEATH runs each call in a child process, so z is unaffected by it. The
// patterns quote the condition with NULL already expanded, so rewording a condition in the module
// means changing the text here as well.
TEST(ConvertDeathTest, PreconditionsStop) {
    Rec z(5);
    std::uint8_t byte = 1;
    char text[4] = "";
    // Both pointers are valid, so the length of 0 is what breaks the condition.
    EXPECT_DEATH((void)mpb_read_bytes(&z, &byte, 0),
                 stop_pattern("z != ((void *)0) && buf != ((void *)0) && len > 0"));
    EXPECT_DEATH((void)mpb_read_signed_bytes(&z, nullptr, 1),
                 stop_pattern("z != ((void *)0) && buf != ((void *)0) && len > 0"));
    // This condition has no part about the limit, because the writer answers a zero or negative
    // limit with MPB_TRUNC.
    EXPECT_DEATH((void)mpb_write_bytes(nullptr, &byte, 1),
                 stop_pattern("z != ((void *)0) && buf != ((void *)0)"));
    EXPECT_DEATH((void)mpb_read_radix(&z, 10, nullptr),
                 stop_pattern("z != ((void *)0) && str != ((void *)0)"));
    // A limit of 1 has room for the terminator alone. The writer demands at least 2, enough for
    // one character besides it.
    EXPECT_DEATH((void)mpb_write_radix(&z, 10, text, 1),
                 stop_pattern("z != ((void *)0) && str != ((void *)0) && limit >= 2"));
    EXPECT_DEATH((void)mpb_count_bits(nullptr), stop_pattern("z != ((void *)0)"));
}

} // namespace
