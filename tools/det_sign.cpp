#include "tools/det_sign.h"

#include <cstring>
#include <memory>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

namespace {

// The updater's key has a 160-bit q. With q as wide as SHA-1's output,
// RFC 6979's bits2int is the plain big-endian reading of 20 bytes.
constexpr int q_bits = 160;
constexpr int q_bytes = q_bits / 8;
static_assert(q_bytes == SHA_DIGEST_LENGTH, "nonce derivation assumes qlen == hlen");

struct BnFree {
    void operator()(BIGNUM *b) const { BN_clear_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
struct BnCtxFree {
    void operator()(BN_CTX *c) const { BN_CTX_free(c); }
};

Bn get_param(const EVP_PKEY *key, const char *name) {
    BIGNUM *b = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &b) != 1) return nullptr;
    return Bn(b);
}

std::string to_hex(const BIGNUM *b) {
    char *text = BN_bn2hex(b);
    if (text == nullptr) return {};
    std::string out(text);
    OPENSSL_free(text);
    // BN_bn2hex writes whole bytes, so a value may start with one 0 digit.
    const std::size_t first = out.find_first_not_of('0');
    return first == std::string::npos ? "0" : out.substr(first);
}

// One HMAC-SHA-1 step of the nonce generator over the concatenation of `parts`.
void hmac(const unsigned char (&key)[q_bytes],
          std::initializer_list<std::pair<const void *, std::size_t>> parts,
          unsigned char (&out)[q_bytes]) {
    unsigned char msg[q_bytes * 3 + 1];
    std::size_t n = 0;
    for (const auto &[p, len] : parts) {
        std::memcpy(msg + n, p, len);
        n += len;
    }
    unsigned int out_len = 0;
    HMAC(EVP_sha1(), key, q_bytes, msg, n, out, &out_len);
}

} // namespace

int det_sign_body(EVP_PKEY *key, std::string_view body, std::string &r_hex, std::string &s_hex,
                  std::string &error) {
    error = "DSA signing failed";
    std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_secure_new());
    Bn p = get_param(key, OSSL_PKEY_PARAM_FFC_P);
    Bn q = get_param(key, OSSL_PKEY_PARAM_FFC_Q);
    Bn g = get_param(key, OSSL_PKEY_PARAM_FFC_G);
    Bn x = get_param(key, OSSL_PKEY_PARAM_PRIV_KEY);
    Bn h(BN_new()), k(BN_secure_new()), r(BN_new()), s(BN_new()), t(BN_secure_new());
    if (!ctx || !p || !q || !g || !x || !h || !k || !r || !s || !t) return 0;
    if (BN_num_bits(q.get()) != q_bits) {
        error = "the key's q is not 160 bits wide";
        return 0;
    }
    BN_set_flags(k.get(), BN_FLG_CONSTTIME);

    unsigned char h1[q_bytes];
    SHA1(reinterpret_cast<const unsigned char *>(body.data()), body.size(), h1);
    unsigned char x_oct[q_bytes];
    unsigned char h_oct[q_bytes];
    if (BN_bin2bn(h1, q_bytes, h.get()) == nullptr || BN_bn2binpad(x.get(), x_oct, q_bytes) < 0 ||
        !BN_nnmod(t.get(), h.get(), q.get(), ctx.get()) ||
        BN_bn2binpad(t.get(), h_oct, q_bytes) < 0) {
        return 0;
    }

    // RFC 6979 section 3.2, steps b to f.
    unsigned char v[q_bytes];
    unsigned char kk[q_bytes];
    std::memset(v, 0x01, sizeof v);
    std::memset(kk, 0x00, sizeof kk);
    const unsigned char zero = 0x00, one = 0x01;
    hmac(kk, {{v, q_bytes}, {&zero, 1}, {x_oct, q_bytes}, {h_oct, q_bytes}}, kk);
    hmac(kk, {{v, q_bytes}}, v);
    hmac(kk, {{v, q_bytes}, {&one, 1}, {x_oct, q_bytes}, {h_oct, q_bytes}}, kk);
    hmac(kk, {{v, q_bytes}}, v);

    int ok = 0;
    // Step h: draw candidates until k is in [1, q-1] and gives non-zero r and s. Each retry is
    // astronomically rare; the bound only keeps a broken key from looping for ever.
    for (int attempt = 0; attempt < 64 && !ok; ++attempt) {
        if (attempt > 0) {
            hmac(kk, {{v, q_bytes}, {&zero, 1}}, kk);
            hmac(kk, {{v, q_bytes}}, v);
        }
        hmac(kk, {{v, q_bytes}}, v);
        if (BN_bin2bn(v, q_bytes, k.get()) == nullptr) break;
        if (BN_is_zero(k.get()) || BN_cmp(k.get(), q.get()) >= 0) continue;
        // r = (g^k mod p) mod q; s = k^-1 (h + x r) mod q.
        if (!BN_mod_exp_mont_consttime(t.get(), g.get(), k.get(), p.get(), ctx.get(), nullptr) ||
            !BN_nnmod(r.get(), t.get(), q.get(), ctx.get())) {
            break;
        }
        if (BN_is_zero(r.get())) continue;
        if (!BN_mod_mul(t.get(), x.get(), r.get(), q.get(), ctx.get()) ||
            !BN_mod_add(t.get(), t.get(), h.get(), q.get(), ctx.get()) ||
            BN_mod_inverse(s.get(), k.get(), q.get(), ctx.get()) == nullptr ||
            !BN_mod_mul(s.get(), s.get(), t.get(), q.get(), ctx.get())) {
            break;
        }
        if (BN_is_zero(s.get())) continue;
        ok = 1;
    }
    OPENSSL_cleanse(v, sizeof v);
    OPENSSL_cleanse(kk, sizeof kk);
    OPENSSL_cleanse(x_oct, sizeof x_oct);
    if (!ok) return 0;
    r_hex = to_hex(r.get());
    s_hex = to_hex(s.get());
    error.clear();
    return 1;
}
