// DSA (FIPS 186-2) verification of the feed's signature: r and s on header lines 1 and 2, SHA-1
// over every byte after line 3; and, with an Ed25519 key, line 3's Ed25519 signature over the
// same bytes.
#include "auth/auth.h"
#include "auth/feed_key.h"
#include "auth/verify_internal.h"
#include "bigint/bigint.h"

#include <cstring>

namespace {

static_assert(feed_ed25519_bytes == ed25519_signature_bytes &&
                  sizeof feed_key_ed25519 == ed25519_public_key_bytes,
              "line 3 carries one Ed25519 signature; the built-in key is one Ed25519 key");

constexpr int value_count = 12;

// The working values, initialised together and cleared in reverse order on every exit.
struct WorkingValues {
    mp_bigint v[value_count];
    int ready = 0;

    WorkingValues() {
        while (ready < value_count && mpb_init(&v[ready]) == MPB_OK)
            ++ready;
    }
    ~WorkingValues() {
        while (ready > 0)
            mpb_clear(&v[--ready]);
    }
    WorkingValues(const WorkingValues &) = delete;
    WorkingValues &operator=(const WorkingValues &) = delete;
};

// The value's digits alone go to the radix reader: the feed's header reader has taken the
// blanks, the sign and the leading zeros off, and bounded their number by the line's.
bool read_hex(mp_bigint *z, const SignatureValue &value) {
    char digits[signature_line_max + 1];
    if (value.length >= sizeof digits) return false;
    std::memcpy(digits, value.digits, value.length);
    digits[value.length] = '\0';
    return mpb_read_radix(z, 16, digits) == MPB_OK;
}

} // namespace

int verify_feed_with_key(FeedBuffer *feed, const FeedKeyView *key, unsigned char *body_digest) {
    FeedSignature signature;
    if (feed_read_header(feed, &signature) != HeaderFault::none) return 0;
    // A negative value is out of range whatever its digits; zero is refused below.
    if (signature.r.negative || signature.s.negative) return 0;

    // The signed range runs to the end of the received bytes, not to the first NUL.
    const uint32_t body_length = static_cast<uint32_t>(feed->data + feed->length - feed->cursor);
    unsigned char digest[sha1_bytes];
    Sha1Context sha;
    sha1_init(&sha);
    sha1_update(&sha, feed->cursor, body_length);
    sha1_final(digest, &sha);

    WorkingValues values;
    if (values.ready != value_count) return 0;
    mp_bigint &p = values.v[0], &g = values.v[1], &q = values.v[2], &y = values.v[3];
    mp_bigint &r = values.v[4], &s = values.v[5], &h = values.v[6], &w = values.v[7];
    mp_bigint &u1 = values.v[8], &u2 = values.v[9], &v = values.v[10], &mu = values.v[11];

    if (mpb_read_bytes(&p, key->p, feed_key_p_bytes) != MPB_OK ||
        mpb_read_bytes(&g, key->g, feed_key_g_bytes) != MPB_OK ||
        mpb_read_bytes(&q, key->q, feed_key_q_bytes) != MPB_OK ||
        mpb_read_bytes(&y, key->y, feed_key_y_bytes) != MPB_OK)
        return 0;
    if (!read_hex(&r, signature.r) || !read_hex(&s, signature.s)) return 0;
    if (mpb_read_bytes(&h, digest, sizeof digest) != MPB_OK) return 0;

    // 0 < r < q and 0 < s < q, before any arithmetic.
    if (mpb_cmp_zero(&r) <= 0 || mpb_cmp(&r, &q) >= 0 || mpb_cmp_zero(&s) <= 0 ||
        mpb_cmp(&s, &q) >= 0)
        return 0;

    // u1 = h * w and u2 = r * w stay unreduced: g and y have order q, so the powers are the same.
    // Both powers are taken mod p, so p's Barrett constant is computed once for the two.
    if (mpb_invmod(&s, &q, &w) != MPB_OK || mpb_mul(&h, &w, &u1) != MPB_OK ||
        mpb_mul(&r, &w, &u2) != MPB_OK || mpb_barrett_const(&p, &mu) != MPB_OK ||
        mpb_powmod_known(&g, &u1, &p, &mu, &u1) != MPB_OK ||
        mpb_powmod_known(&y, &u2, &p, &mu, &u2) != MPB_OK || mpb_mul(&u1, &u2, &v) != MPB_OK ||
        mpb_mod(&v, &p, &v) != MPB_OK || mpb_mod(&v, &q, &v) != MPB_OK)
        return 0;

    if (mpb_cmp(&v, &r) != 0) return 0;
    // Both signatures must hold; the second one over exactly the bytes the first one covers.
    if (key->ed25519 != nullptr &&
        (!signature.has_ed25519 ||
         !ed25519_verify(signature.ed25519, reinterpret_cast<const unsigned char *>(feed->cursor),
                         body_length, key->ed25519)))
        return 0;
    if (body_digest != nullptr) std::memcpy(body_digest, digest, sizeof digest);
    return 1;
}

int feed_requires_ed25519() {
    return feed_key_has_ed25519;
}

int verify_feed(FeedBuffer *feed, unsigned char *body_digest) {
    const FeedKeyView key{feed_key_p, feed_key_q, feed_key_g, feed_key_y,
                          feed_key_has_ed25519 ? feed_key_ed25519 : nullptr};
    return verify_feed_with_key(feed, &key, body_digest);
}
