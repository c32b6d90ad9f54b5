// Feed authentication: the SHA-1, SHA-256 and SHA-512 digests, the feed's DSA signature check and
// the Ed25519 signature check.
// Reentrant: a digest works only on its context and its own stack, so threads may digest at once,
// each with its own context.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "feed/feed.h"

// Running SHA-1 state; the caller owns it. The bytes waiting in buffer are (count[0] / 8) % 64.
struct Sha1Context {
    uint32_t state[5]; // chaining values H0..H4
    uint32_t count[2]; // message bits so far mod 2^64, low word first
    unsigned char buffer[64];
};

// Starts a message. buffer is not cleared.
void sha1_init(Sha1Context *ctx);

// Adds len bytes; len 0 changes nothing.
void sha1_update(Sha1Context *ctx, const void *data, uint32_t len);

constexpr size_t sha1_bytes = 20;
static_assert(sha1_bytes == feed_digest_bytes, "the feed's digests are SHA-1");

// Writes the digest and wipes the context. The context needs sha1_init before its next use.
void sha1_final(unsigned char digest[sha1_bytes], Sha1Context *ctx);

constexpr size_t sha256_bytes = 32;
constexpr size_t sha512_bytes = 64;

// Running SHA-256 state; the caller owns it. The bytes waiting in buffer are count % 64.
struct Sha256Context {
    uint32_t state[8]; // chaining values H0..H7
    uint64_t count;    // message bytes so far
    unsigned char buffer[64];
};

// Starts a message.
void sha256_init(Sha256Context *ctx);
// Adds len bytes; len 0 changes nothing.
void sha256_update(Sha256Context *ctx, const void *data, size_t len);
// Writes the digest and wipes the context. The context needs sha256_init before its next use.
void sha256_final(unsigned char digest[sha256_bytes], Sha256Context *ctx);

// Running SHA-512 state, as Sha256Context. Messages up to 2^64 - 1 bytes.
struct Sha512Context {
    uint64_t state[8];
    uint64_t count; // message bytes so far; waiting in buffer: count % 128
    unsigned char buffer[128];
};

void sha512_init(Sha512Context *ctx);
void sha512_update(Sha512Context *ctx, const void *data, size_t len);
void sha512_final(unsigned char digest[sha512_bytes], Sha512Context *ctx);

// Digests an open stream from its current position to its end (a read error ends it like end of
// file). Leaves the stream at its end; does not close it.
void sha1_file(unsigned char digest[sha1_bytes], FILE *stream);

// Checks the feed's DSA signature against the built-in key; the cursor must stand at the feed's
// first byte. Takes r and s with feed_read_header. Prints nothing.
// Returns
// - 1 when the signature over the signed body (every byte after line 3) is valid: the cursor on
//   the first entry line, and body_digest, when given, the body's SHA-1 (the record of which feed
//   a directory took keeps it);
// - 0 when it is not, when the header cannot be read (such as a line 1 or 2 longer than
//   signature_line_max: before any number is read), or, in a program built with an Ed25519 key
//   (feed_requires_ed25519), when line 3 has no Ed25519 signature over the same bytes that
//   verifies with it.
[[nodiscard]] int verify_feed(FeedBuffer *feed, unsigned char *body_digest = nullptr);

// 1 when the program was built with an Ed25519 key: every feed must carry both signatures, and
// every entry its product's SHA-256 (entry_sha256_key); 0 when it takes feeds of DSA alone.
[[nodiscard]] int feed_requires_ed25519();

constexpr size_t ed25519_signature_bytes = 64; // R then S
constexpr size_t ed25519_public_key_bytes = 32;

// Checks a pure Ed25519 signature (RFC 8032) over message[0, length) against public_key: 1 when
// valid, else 0. message may be null when length is 0. Strict: S must be below the group order L,
// and the key must pass ed25519_check_public_key (a canonical encoding of a point not of small
// order); the signature holds when the encoding of [S]B - [k]A equals R byte for byte, with
// k = SHA-512(R || A || message) mod L and no cofactor, so a non-canonical R never holds. Under
// every key the key check accepts, the verdict is OpenSSL 3's; OpenSSL also takes keys of small
// order or encoded with y >= p, which this check refuses. Prints nothing.
[[nodiscard]] int ed25519_verify(const unsigned char signature[ed25519_signature_bytes],
                                 const unsigned char *message, size_t length,
                                 const unsigned char public_key[ed25519_public_key_bytes]);

// Why a public key is refused.
enum class Ed25519KeyFault {
    none,          // a canonical encoding of a curve point not of small order
    not_canonical, // y >= 2^255 - 19, or x = 0 with the sign bit set
    not_on_curve,  // no x for this y
    small_order,   // [8]A is the neutral element
};

[[nodiscard]] Ed25519KeyFault
ed25519_check_public_key(const unsigned char public_key[ed25519_public_key_bytes]);

// The reason in words, for the build's error message (never null).
constexpr const char *ed25519_key_fault_text(Ed25519KeyFault fault) {
    switch (fault) {
    case Ed25519KeyFault::none:
        return "a valid Ed25519 public key";
    case Ed25519KeyFault::not_canonical:
        return "not a canonical Ed25519 point encoding";
    case Ed25519KeyFault::not_on_curve:
        return "not a point of the Ed25519 curve";
    case Ed25519KeyFault::small_order:
        return "an Ed25519 point of small order";
    }
    return "an unknown Ed25519 key fault";
}
