// SHA-1 (FIPS 180-1).
#include "auth/auth.h"
#include "auth/sha1_internal.h"

#include <cstring>

namespace {

constexpr uint32_t initial_state[5] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u,
                                       0xC3D2E1F0u};

constexpr uint32_t rol(uint32_t x, int n) {
    return (x << n) | (x >> (32 - n));
}

inline uint32_t load_be32(const unsigned char *p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

// A plain memset of a buffer that is dead afterwards may be dropped by the optimiser.
void wipe(void *p, size_t n) {
    auto *v = static_cast<volatile unsigned char *>(p);
    while (n-- != 0)
        *v++ = 0;
}

// The same word by word, a quarter of the stores: the portable transform wipes its workspace once
// per call, and a byte loop would cost a fifth of a one-block update.
void wipe_words(uint32_t *p, size_t n) {
    volatile uint32_t *v = p;
    while (n-- != 0)
        *v++ = 0;
}

inline void store_be32(unsigned char *p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

// Word t of the schedule for t >= 16 replaces word t - 16 in the sixteen-word window.
#define SHA1_W(t)                                                                                  \
    (workspace[(t)&15] = rol(workspace[((t) + 13) & 15] ^ workspace[((t) + 8) & 15] ^              \
                                 workspace[((t) + 2) & 15] ^ workspace[(t)&15],                    \
                             1))

// One step: e += rol(a, 5) + f(b, c, d) + K + W; b = rol(b, 30). The caller rotates the roles of
// a..e instead of moving the values.
#define SHA1_STEP(f, k, a, b, c, d, e, w)                                                          \
    do {                                                                                           \
        (e) += rol((a), 5) + f((b), (c), (d)) + (k) + (w);                                         \
        (b) = rol((b), 30);                                                                        \
    } while (0)

#define SHA1_F1(b, c, d) ((d) ^ ((b) & ((c) ^ (d))))         // choose
#define SHA1_F2(b, c, d) ((b) ^ (c) ^ (d))                   // parity
#define SHA1_F3(b, c, d) (((b) & (c)) | ((d) & ((b) | (c)))) // majority
#define SHA1_F4 SHA1_F2

#define SHA1_FIVE(f, k, t, w)                                                                      \
    SHA1_STEP(f, k, a, b, c, d, e, w(t));                                                          \
    SHA1_STEP(f, k, e, a, b, c, d, w((t) + 1));                                                    \
    SHA1_STEP(f, k, d, e, a, b, c, w((t) + 2));                                                    \
    SHA1_STEP(f, k, c, d, e, a, b, w((t) + 3));                                                    \
    SHA1_STEP(f, k, b, c, d, e, a, w((t) + 4))

#define SHA1_W0(t) workspace[(t)]

// The block is copied into the workspace and its schedule expanded there, so the caller's memory
// is only read.
[[gnu::always_inline]] inline void sha1_transform(uint32_t state[5], uint32_t workspace[16],
                                                  const unsigned char block[64]) {
    for (int i = 0; i < 16; ++i)
        workspace[i] = load_be32(block + 4 * i);

    uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];

    SHA1_FIVE(SHA1_F1, 0x5A827999u, 0, SHA1_W0);
    SHA1_FIVE(SHA1_F1, 0x5A827999u, 5, SHA1_W0);
    SHA1_FIVE(SHA1_F1, 0x5A827999u, 10, SHA1_W0);
    SHA1_STEP(SHA1_F1, 0x5A827999u, a, b, c, d, e, SHA1_W0(15));
    SHA1_STEP(SHA1_F1, 0x5A827999u, e, a, b, c, d, SHA1_W(16));
    SHA1_STEP(SHA1_F1, 0x5A827999u, d, e, a, b, c, SHA1_W(17));
    SHA1_STEP(SHA1_F1, 0x5A827999u, c, d, e, a, b, SHA1_W(18));
    SHA1_STEP(SHA1_F1, 0x5A827999u, b, c, d, e, a, SHA1_W(19));

    SHA1_FIVE(SHA1_F2, 0x6ED9EBA1u, 20, SHA1_W);
    SHA1_FIVE(SHA1_F2, 0x6ED9EBA1u, 25, SHA1_W);
    SHA1_FIVE(SHA1_F2, 0x6ED9EBA1u, 30, SHA1_W);
    SHA1_FIVE(SHA1_F2, 0x6ED9EBA1u, 35, SHA1_W);

    SHA1_FIVE(SHA1_F3, 0x8F1BBCDCu, 40, SHA1_W);
    SHA1_FIVE(SHA1_F3, 0x8F1BBCDCu, 45, SHA1_W);
    SHA1_FIVE(SHA1_F3, 0x8F1BBCDCu, 50, SHA1_W);
    SHA1_FIVE(SHA1_F3, 0x8F1BBCDCu, 55, SHA1_W);

    SHA1_FIVE(SHA1_F4, 0xCA62C1D6u, 60, SHA1_W);
    SHA1_FIVE(SHA1_F4, 0xCA62C1D6u, 65, SHA1_W);
    SHA1_FIVE(SHA1_F4, 0xCA62C1D6u, 70, SHA1_W);
    SHA1_FIVE(SHA1_F4, 0xCA62C1D6u, 75, SHA1_W);

    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
}

// The blocks through a workspace, wiped at the end. Inlined with the transform into both entry
// points: where the workspace is a local array, the optimiser keeps the schedule in registers
// instead of storing every word of it (a few per cent of the portable speed).
[[gnu::always_inline]] inline void portable_blocks(uint32_t state[5], uint32_t workspace[16],
                                                   const unsigned char *data, size_t blocks) {
    for (; blocks != 0; --blocks, data += 64)
        sha1_transform(state, workspace, data);
    wipe_words(workspace, 16);
}

constexpr DigestBlocks run_blocks = blocks_run<sha1_blocks>;

} // namespace

std::atomic<Sha1Blocks> sha1_blocks{
    blocks_pick<sha1_blocks, sha1_blocks_hardware, sha1_blocks_portable>};

void sha1_blocks_portable(uint32_t state[5], const unsigned char *data, size_t blocks) {
    // On the stack, so that digests in other threads never share it.
    uint32_t workspace[16];
    portable_blocks(state, workspace, data, blocks);
}

void sha1_blocks_portable_in(uint32_t state[5], uint32_t workspace[16], const unsigned char *data,
                             size_t blocks) {
    portable_blocks(state, workspace, data, blocks);
}

void sha1_init(Sha1Context *ctx) {
    std::memcpy(ctx->state, initial_state, sizeof ctx->state);
    ctx->count[0] = 0;
    ctx->count[1] = 0;
}

void sha1_update(Sha1Context *ctx, const void *data, uint32_t len) {
    const auto *in = static_cast<const unsigned char *>(data);
    const uint32_t j = (ctx->count[0] >> 3) & 63;

    // The bit count is 64 bits in two words: len * 8 may carry into the high word once, and
    // contributes its own top three bits there.
    const uint32_t low = ctx->count[0] + (len << 3);
    if (low < ctx->count[0]) ++ctx->count[1];
    ctx->count[0] = low;
    ctx->count[1] += len >> 29;

    uint32_t i = 0;
    if (len >= 64 - j) {
        i = 64 - j;
        std::memcpy(ctx->buffer + j, in, i);
        run_blocks(ctx->state, ctx->buffer, 1);
        // Whole blocks straight from the caller's memory, in one call so that a hardware
        // transform keeps the state in registers across them.
        const uint32_t whole = (len - i) / 64;
        if (whole != 0) run_blocks(ctx->state, in + i, whole);
        i += 64 * whole;
        std::memcpy(ctx->buffer, in + i, len - i);
    } else if (len != 0) {
        std::memcpy(ctx->buffer + j, in, len);
    }
}

void sha1_final(unsigned char digest[sha1_bytes], Sha1Context *ctx) {
    unsigned char length_bytes[8];
    store_be32(length_bytes, ctx->count[1]);
    store_be32(length_bytes + 4, ctx->count[0]);

    static constexpr unsigned char one_bit = 0x80;
    static constexpr unsigned char zero = 0x00;
    sha1_update(ctx, &one_bit, 1);
    while ((ctx->count[0] & 511) != 448)
        sha1_update(ctx, &zero, 1);
    sha1_update(ctx, length_bytes, 8);

    for (int i = 0; i < 5; ++i)
        store_be32(digest + 4 * i, ctx->state[i]);

    // Nothing of the message may outlive the digest: the context and the length copy (the portable
    // transform wipes its own workspace).
    wipe(ctx->buffer, sizeof ctx->buffer);
    wipe(ctx->state, sizeof ctx->state);
    wipe(ctx->count, sizeof ctx->count);
    wipe(length_bytes, sizeof length_bytes);
}

void sha1_file(unsigned char digest[sha1_bytes], FILE *stream) {
    Sha1Context ctx;
    sha1_init(&ctx);
    unsigned char chunk[16384];
    size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, stream)) > 0)
        sha1_update(&ctx, chunk, static_cast<uint32_t>(got));
    sha1_final(digest, &ctx);
}
