// SHA-256 and SHA-512 (FIPS 180-4).
#include "auth/auth.h"
#include "auth/sha2_internal.h"

#include <cstring>

namespace {

constexpr uint32_t sha256_initial[8] = {0x6a09e667u, 0xbb67ae85u, 0x3c6ef372u, 0xa54ff53au,
                                        0x510e527fu, 0x9b05688cu, 0x1f83d9abu, 0x5be0cd19u};

constexpr uint64_t sha512_initial[8] = {
    0x6a09e667f3bcc908ull, 0xbb67ae8584caa73bull, 0x3c6ef372fe94f82bull, 0xa54ff53a5f1d36f1ull,
    0x510e527fade682d1ull, 0x9b05688c2b3e6c1full, 0x1f83d9abfb41bd6bull, 0x5be0cd19137e2179ull};

constexpr uint64_t sha512_k[80] = {
    0x428a2f98d728ae22ull, 0x7137449123ef65cdull, 0xb5c0fbcfec4d3b2full, 0xe9b5dba58189dbbcull,
    0x3956c25bf348b538ull, 0x59f111f1b605d019ull, 0x923f82a4af194f9bull, 0xab1c5ed5da6d8118ull,
    0xd807aa98a3030242ull, 0x12835b0145706fbeull, 0x243185be4ee4b28cull, 0x550c7dc3d5ffb4e2ull,
    0x72be5d74f27b896full, 0x80deb1fe3b1696b1ull, 0x9bdc06a725c71235ull, 0xc19bf174cf692694ull,
    0xe49b69c19ef14ad2ull, 0xefbe4786384f25e3ull, 0x0fc19dc68b8cd5b5ull, 0x240ca1cc77ac9c65ull,
    0x2de92c6f592b0275ull, 0x4a7484aa6ea6e483ull, 0x5cb0a9dcbd41fbd4ull, 0x76f988da831153b5ull,
    0x983e5152ee66dfabull, 0xa831c66d2db43210ull, 0xb00327c898fb213full, 0xbf597fc7beef0ee4ull,
    0xc6e00bf33da88fc2ull, 0xd5a79147930aa725ull, 0x06ca6351e003826full, 0x142929670a0e6e70ull,
    0x27b70a8546d22ffcull, 0x2e1b21385c26c926ull, 0x4d2c6dfc5ac42aedull, 0x53380d139d95b3dfull,
    0x650a73548baf63deull, 0x766a0abb3c77b2a8ull, 0x81c2c92e47edaee6ull, 0x92722c851482353bull,
    0xa2bfe8a14cf10364ull, 0xa81a664bbc423001ull, 0xc24b8b70d0f89791ull, 0xc76c51a30654be30ull,
    0xd192e819d6ef5218ull, 0xd69906245565a910ull, 0xf40e35855771202aull, 0x106aa07032bbd1b8ull,
    0x19a4c116b8d2d0c8ull, 0x1e376c085141ab53ull, 0x2748774cdf8eeb99ull, 0x34b0bcb5e19b48a8ull,
    0x391c0cb3c5c95a63ull, 0x4ed8aa4ae3418acbull, 0x5b9cca4f7763e373ull, 0x682e6ff3d6b2b8a3ull,
    0x748f82ee5defb2fcull, 0x78a5636f43172f60ull, 0x84c87814a1f0ab72ull, 0x8cc702081a6439ecull,
    0x90befffa23631e28ull, 0xa4506cebde82bde9ull, 0xbef9a3f7b2c67915ull, 0xc67178f2e372532bull,
    0xca273eceea26619cull, 0xd186b8c721c0c207ull, 0xeada7dd6cde0eb1eull, 0xf57d4f7fee6ed178ull,
    0x06f067aa72176fbaull, 0x0a637dc5a2c898a6ull, 0x113f9804bef90daeull, 0x1b710b35131c471bull,
    0x28db77f523047d84ull, 0x32caab7b40c72493ull, 0x3c9ebe0a15c9bebcull, 0x431d67c49c100d4cull,
    0x4cc5d4becb3e42b6ull, 0x597f299cfc657e2aull, 0x5fcb6fab3ad6faecull, 0x6c44198c4a475817ull};

template <typename W> constexpr W ror(W x, int n) {
    return (x >> n) | (x << (8 * sizeof(W) - n));
}

template <typename W> inline W load_be(const unsigned char *p) {
    W v = 0;
    for (size_t i = 0; i < sizeof(W); ++i)
        v = (v << 8) | p[i];
    return v;
}

template <typename W> inline void store_be(unsigned char *p, W v) {
    for (size_t i = sizeof(W); i-- != 0; v >>= 8)
        p[i] = static_cast<unsigned char>(v);
}

// A plain memset of a buffer that is dead afterwards may be dropped by the optimiser.
void wipe(void *p, size_t n) {
    auto *v = static_cast<volatile unsigned char *>(p);
    while (n-- != 0)
        *v++ = 0;
}

// The rotation amounts of the two word sizes: Sigma0, Sigma1, sigma0 (and its shift), sigma1 (and
// its shift).
template <typename W> struct Sha2Rotations;
template <> struct Sha2Rotations<uint32_t> {
    static constexpr int S0[3] = {2, 13, 22}, S1[3] = {6, 11, 25}, s0[3] = {7, 18, 3},
                         s1[3] = {17, 19, 10};
};
template <> struct Sha2Rotations<uint64_t> {
    static constexpr int S0[3] = {28, 34, 39}, S1[3] = {14, 18, 41}, s0[3] = {1, 8, 7},
                         s1[3] = {19, 61, 6};
};

// One block of either digest: the schedule in a sixteen-word window, eight rounds per pass with
// the roles of a..h rotated instead of the values moved.
template <typename W, int Rounds>
[[gnu::always_inline]] inline void sha2_transform(W state[8], const unsigned char *block,
                                                  const W (&k)[Rounds]) {
    using R = Sha2Rotations<W>;
    W w[16];
    for (int i = 0; i < 16; ++i)
        w[i] = load_be<W>(block + sizeof(W) * i);
    W v[8];
    for (int i = 0; i < 8; ++i)
        v[i] = state[i];

        // Unrolled whole, so that the window and the working variables live in registers.
#pragma GCC unroll 10
    for (int t = 0; t < Rounds; t += 8) {
#pragma GCC unroll 8
        for (int j = 0; j < 8; ++j) {
            const int r = t + j;
            if (r >= 16) {
                const W x = w[(r + 1) & 15], y = w[(r + 14) & 15]; // w[r - 15], w[r - 2]
                w[r & 15] += w[(r + 9) & 15] +
                             (ror(x, R::s0[0]) ^ ror(x, R::s0[1]) ^ (x >> R::s0[2])) +
                             (ror(y, R::s1[0]) ^ ror(y, R::s1[1]) ^ (y >> R::s1[2]));
            }
            // Role j: a is v[(8 - j) & 7], b the next, ..., h is v[(15 - j) & 7].
            W &a = v[(8 - j) & 7], &b = v[(9 - j) & 7], &c = v[(10 - j) & 7], &d = v[(11 - j) & 7],
              &e = v[(12 - j) & 7], &f = v[(13 - j) & 7], &g = v[(14 - j) & 7],
              &h = v[(15 - j) & 7];
            const W t1 = h + (ror(e, R::S1[0]) ^ ror(e, R::S1[1]) ^ ror(e, R::S1[2])) +
                         (g ^ (e & (f ^ g))) + k[r] + w[r & 15];
            const W t2 = (ror(a, R::S0[0]) ^ ror(a, R::S0[1]) ^ ror(a, R::S0[2])) +
                         ((a & b) | (c & (a | b)));
            d += t1;
            h = t1 + t2;
        }
    }
    for (int i = 0; i < 8; ++i)
        state[i] += v[i];
}

constexpr DigestBlocks run_sha256_blocks = blocks_run<sha256_blocks>;

// Padding (a one bit, zeros, the bit length big-endian in the last `length_bytes` bytes of the
// block). SHA-256 counts bits mod 2^64; SHA-512's 128-bit field takes a byte count under 2^64
// whole, its top three bits in the byte before the low 64.
template <size_t Block, size_t LengthBytes, typename Ctx, typename Compress>
void sha2_pad(Ctx *ctx, Compress compress) {
    const uint64_t count = ctx->count;
    unsigned char tail[2 * Block] = {};
    const size_t waiting = static_cast<size_t>(count % Block);
    std::memcpy(tail, ctx->buffer, waiting);
    tail[waiting] = 0x80;
    const size_t total = waiting + 1 + LengthBytes <= Block ? Block : 2 * Block;
    store_be<uint64_t>(tail + total - 8, count << 3);
    if constexpr (LengthBytes > 8) tail[total - 9] = static_cast<unsigned char>(count >> 61);
    compress(ctx->state, tail, total / Block);
    wipe(tail, sizeof tail);
}

} // namespace

std::atomic<Sha256Blocks> sha256_blocks{
    blocks_pick<sha256_blocks, sha256_blocks_hardware, sha256_blocks_portable>};

void sha256_blocks_portable(uint32_t state[8], const unsigned char *data, size_t blocks) {
    for (; blocks != 0; --blocks, data += 64)
        sha2_transform(state, data, sha256_k);
}

void sha512_blocks(uint64_t state[8], const unsigned char *data, size_t blocks) {
    for (; blocks != 0; --blocks, data += 128)
        sha2_transform(state, data, sha512_k);
}

void sha256_init(Sha256Context *ctx) {
    std::memcpy(ctx->state, sha256_initial, sizeof ctx->state);
    ctx->count = 0;
}

void sha256_update(Sha256Context *ctx, const void *data, size_t len) {
    sha2_absorb(ctx->state, ctx->count, ctx->buffer, static_cast<const unsigned char *>(data), len,
                run_sha256_blocks);
}

void sha256_final(unsigned char digest[sha256_bytes], Sha256Context *ctx) {
    sha2_pad<64, 8>(ctx, run_sha256_blocks);
    for (int i = 0; i < 8; ++i)
        store_be<uint32_t>(digest + 4 * i, ctx->state[i]);
    wipe(ctx, sizeof *ctx);
}

void sha512_init(Sha512Context *ctx) {
    std::memcpy(ctx->state, sha512_initial, sizeof ctx->state);
    ctx->count = 0;
}

void sha512_update(Sha512Context *ctx, const void *data, size_t len) {
    sha2_absorb(ctx->state, ctx->count, ctx->buffer, static_cast<const unsigned char *>(data), len,
                sha512_blocks);
}

void sha512_final(unsigned char digest[sha512_bytes], Sha512Context *ctx) {
    sha2_pad<128, 16>(ctx, sha512_blocks);
    for (int i = 0; i < 8; ++i)
        store_be<uint64_t>(digest + 8 * i, ctx->state[i]);
    wipe(ctx, sizeof *ctx);
}
