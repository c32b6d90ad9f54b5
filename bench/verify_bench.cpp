// One whole signature check of a typical feed: verify_feed against the same DSA check done with GMP
// (the same unreduced exponents) and against OpenSSL's DSA verification. Each side digests the
// signed body and checks the signature on every pass.
#include "auth/auth.h"
#include "auth/feed_key.h"

#include <benchmark/benchmark.h>
#include <gmp.h>
#include <openssl/bn.h>
#include <openssl/dsa.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Being noreturn, it lets callers use a pointer right after its null check.
[[noreturn]] void fail(const char *what) {
    std::fprintf(stderr, "verify_bench: %s\n", what);
    std::abort();
}

// A feed of 40 product entries, signed with the fixture key pair.
struct SignedFeed {
    // The signed bytes alone, which the GMP and OpenSSL checks digest directly.
    std::string body;
    std::string r_hex, s_hex;
    // The same r and s in DER, the form EVP_PKEY_verify takes.
    std::vector<unsigned char> der;
    // Three header lines and then body, the form verify_feed reads.
    std::string whole;
    // Owned here and freed by the destructor; a copy would free it twice, hence the deleted copy
    // operations.
    EVP_PKEY *key = nullptr;

    SignedFeed() {
        char entry[256];
        for (int i = 0; i < 40; ++i) {
            // For i = 12 the entry starts with product_12.pak, Content pack 12 and 1.1.2, then 40
            // hex digits and an empty line. That is 79 bytes, well within the buffer.
            std::snprintf(entry, sizeof entry,
                          "product_%02d.pak\nContent pack %d\n1.%d.%d\n"
                          "%08x%08x%08x%08x%08x\n\n",
                          i, i, i / 10, i % 10, 0x9E3779B9u * i, 0x85EBCA6Bu ^ i, 0xC2B2AE35u + i,
                          0x27D4EB2Fu * (i + 1), 0x165667B1u ^ (i << 8));
            body += entry;
        }
        FILE *f = std::fopen(VELTRO_BENCH_SIGNING_KEY, "r");
        if (f == nullptr) fail("cannot open the fixture signing key");
        // This must be the private half of the key in feed_key_p, q, g and y: verify_feed and
        // gmp_once check against those arrays, while the OpenSSL side uses this key itself.
        key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
        std::fclose(f);
        if (key == nullptr) fail("cannot read the fixture signing key");

        unsigned char digest[20];
        unsigned int n = 0;
        if (EVP_Digest(body.data(), body.size(), digest, &n, EVP_sha1(), nullptr) != 1)
            fail("digest");
        EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(key, nullptr);
        size_t len = 0;
        // The call with a null output only asks for the largest signature size. The DER integers
        // vary in length, so the vector is cut to the real length after signing.
        if (ctx == nullptr || EVP_PKEY_sign_init(ctx) != 1 ||
            EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha1()) != 1 ||
            EVP_PKEY_sign(ctx, nullptr, &len, digest, sizeof digest) != 1)
            fail("sign setup");
        der.resize(len);
        if (EVP_PKEY_sign(ctx, der.data(), &len, digest, sizeof digest) != 1) fail("sign");
        der.resize(len);
        EVP_PKEY_CTX_free(ctx);

        // d2i_DSA_SIG advances the pointer it is given, so it gets a separate one.
        const unsigned char *p = der.data();
        DSA_SIG *sig = d2i_DSA_SIG(nullptr, &p, static_cast<long>(der.size()));
        if (sig == nullptr) fail("signature encoding");
        const BIGNUM *r = nullptr, *s = nullptr;
        // r and s still belong to sig, so they are turned into text before DSA_SIG_free. The hex
        // strings are separate allocations with their own release.
        DSA_SIG_get0(sig, &r, &s);
        char *rh = BN_bn2hex(r), *sh = BN_bn2hex(s);
        r_hex = rh;
        s_hex = sh;
        OPENSSL_free(rh);
        OPENSSL_free(sh);
        DSA_SIG_free(sig);
        whole = r_hex + "\n" + s_hex + "\nbenchmark feed\n" + body;
    }
    ~SignedFeed() { EVP_PKEY_free(key); }
    SignedFeed(const SignedFeed &) = delete;
    SignedFeed &operator=(const SignedFeed &) = delete;
};

const SignedFeed &feed() {
    // Built on the first call and then shared, so signing happens once and all three checks work
    // on the same signature.
    static const SignedFeed signed_feed;
    return signed_feed;
}

// verify_feed cuts the header lines in place, so every pass gets a fresh copy of the bytes.
int ours_once(std::vector<char> &scratch) {
    // scratch must hold one byte more than the feed, for the NUL, which the length below leaves
    // out. The copy is part of the timed pass.
    const std::string &w = feed().whole;
    std::copy(w.begin(), w.end(), scratch.begin());
    scratch[w.size()] = '\0';
    FeedBuffer fb{scratch.data(), scratch.data(), static_cast<uint32_t>(w.size())};
    return verify_feed(&fb);
}

void BM_verify_ours(benchmark::State &state) {
    std::vector<char> scratch(feed().whole.size() + 1);
    // A rejected feed could return before the modular powers and give a misleadingly short time,
    // so acceptance is checked once before timing.
    if (ours_once(scratch) != 1) fail("verify_feed rejects the benchmark feed");
    for (auto _ : state)
        benchmark::DoNotOptimize(ours_once(scratch));
}

// The textbook DSA check on GMP with the exponents left unreduced, as verify_feed computes it.
int gmp_once() {
    const SignedFeed &f = feed();
    unsigned char digest[20];
    unsigned int dn = 0;
    EVP_Digest(f.body.data(), f.body.size(), digest, &dn, EVP_sha1(), nullptr);

    mpz_t p, q, g, y, r, s, h, w, u1, u2, v;
    mpz_inits(p, q, g, y, r, s, h, w, u1, u2, v, nullptr);
    // Most significant byte first, one byte per word. The key is loaded on every pass, as
    // verify_feed does; the leading zero byte of y does not change its value.
    mpz_import(p, sizeof feed_key_p, 1, 1, 1, 0, feed_key_p);
    mpz_import(q, sizeof feed_key_q, 1, 1, 1, 0, feed_key_q);
    mpz_import(g, sizeof feed_key_g, 1, 1, 1, 0, feed_key_g);
    mpz_import(y, sizeof feed_key_y, 1, 1, 1, 0, feed_key_y);
    mpz_set_str(r, f.r_hex.c_str(), 16);
    mpz_set_str(s, f.s_hex.c_str(), 16);
    mpz_import(h, sizeof digest, 1, 1, 1, 0, digest);
    int ok = 0;
    // The range checks come first, and mpz_invert returns 0 when s has no inverse mod q; either
    // way ok stays 0.
    if (mpz_sgn(r) > 0 && mpz_cmp(r, q) < 0 && mpz_sgn(s) > 0 && mpz_cmp(s, q) < 0 &&
        mpz_invert(w, s, q) != 0) {
        // Two factors of up to 160 bits give exponents of up to 320 bits.
        mpz_mul(u1, h, w);
        mpz_mul(u2, r, w);
        mpz_powm(u1, g, u1, p);
        mpz_powm(u2, y, u2, p);
        mpz_mul(v, u1, u2);
        // The order matters: with p = 23, q = 11 and a product of 25, mod p then mod q gives 2,
        // while mod q alone would give 3.
        mpz_mod(v, v, p);
        mpz_mod(v, v, q);
        ok = mpz_cmp(v, r) == 0;
    }
    mpz_clears(p, q, g, y, r, s, h, w, u1, u2, v, nullptr);
    return ok;
}

void BM_verify_gmp(benchmark::State &state) {
    if (gmp_once() != 1) fail("the GMP check rejects the benchmark feed");
    for (auto _ : state)
        benchmark::DoNotOptimize(gmp_once());
}

void BM_verify_openssl(benchmark::State &state) {
    const SignedFeed &f = feed();
    // The context is prepared once and reused, so its setup is not timed; the digest is still
    // computed on every pass.
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(f.key, nullptr);
    if (ctx == nullptr || EVP_PKEY_verify_init(ctx) != 1 ||
        EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha1()) != 1)
        fail("verify setup");
    auto once = [&] {
        unsigned char digest[20];
        unsigned int dn = 0;
        EVP_Digest(f.body.data(), f.body.size(), digest, &dn, EVP_sha1(), nullptr);
        return EVP_PKEY_verify(ctx, f.der.data(), f.der.size(), digest, sizeof digest);
    };
    // EVP_PKEY_verify returns 1 only for a valid signature; 0 and negative results both count as
    // failure.
    if (once() != 1) fail("OpenSSL rejects the benchmark feed");
    for (auto _ : state)
        benchmark::DoNotOptimize(once());
    EVP_PKEY_CTX_free(ctx);
}

BENCHMARK(BM_verify_ours)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_verify_gmp)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_verify_openssl)->Unit(benchmark::kMicrosecond);

} // namespace
