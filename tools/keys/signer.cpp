#include "tools/keys/signer.h"

#include <cstddef>
#include <cstring>
#include <initializer_list>
#include <utility>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include "auth/auth.h"
#include "feed/feed.h"
#include "tools/keys/keys.h"
#include "tools/owned.h"

namespace {

// With q as wide as SHA-1's output, the nonce derivation's bits2int is the plain big-endian
// reading of q's stored bytes.
constexpr int q_bytes = static_cast<int>(feed_key_q_bytes);
static_assert(q_bytes == SHA_DIGEST_LENGTH && feed_key_q_bytes == sha1_bytes,
              "nonce derivation assumes qlen == hlen");

// Upper-case digits without leading zeros ("0" for zero), as the feed's signature lines carry r
// and s. Empty when OpenSSL cannot convert the number.
std::string hex_of_bn(const BIGNUM *bn) {
    const Owned<char, openssl_free> text(BN_bn2hex(bn));
    if (!text) return {};
    // BN_bn2hex writes whole bytes, so a value may start with one 0 digit.
    const std::string_view digits(text.get());
    const std::size_t first = digits.find_first_not_of('0');
    return first == std::string_view::npos ? "0" : std::string(digits.substr(first));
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

// Bytes of a secret (the private value, the generator's state), wiped on every way out.
struct SecretBytes {
    unsigned char bytes[q_bytes];
    SecretBytes() = default;
    SecretBytes(const SecretBytes &) = delete;
    SecretBytes &operator=(const SecretBytes &) = delete;
    ~SecretBytes() { OPENSSL_cleanse(bytes, sizeof bytes); }
};

// The nonce generator of RFC 6979 section 3.2 (HMAC-DRBG), seeded from x and the digest.
class NonceGenerator {
  public:
    // Steps b to f.
    NonceGenerator(const unsigned char (&x_oct)[q_bytes], const unsigned char (&h_oct)[q_bytes]) {
        std::memset(v_.bytes, 0x01, q_bytes);
        std::memset(k_.bytes, 0x00, q_bytes);
        hmac(k_.bytes, {{v_.bytes, q_bytes}, {&zero, 1}, {x_oct, q_bytes}, {h_oct, q_bytes}},
             k_.bytes);
        hmac(k_.bytes, {{v_.bytes, q_bytes}}, v_.bytes);
        hmac(k_.bytes, {{v_.bytes, q_bytes}, {&one, 1}, {x_oct, q_bytes}, {h_oct, q_bytes}},
             k_.bytes);
        hmac(k_.bytes, {{v_.bytes, q_bytes}}, v_.bytes);
    }

    // Step h: the next candidate into k; every draw after the first stirs K and V as a refused
    // candidate requires. False when OpenSSL cannot take the number.
    bool draw(BIGNUM *k) {
        if (drawn_) {
            hmac(k_.bytes, {{v_.bytes, q_bytes}, {&zero, 1}}, k_.bytes);
            hmac(k_.bytes, {{v_.bytes, q_bytes}}, v_.bytes);
        }
        drawn_ = true;
        hmac(k_.bytes, {{v_.bytes, q_bytes}}, v_.bytes);
        return BN_bin2bn(v_.bytes, q_bytes, k) != nullptr;
    }

  private:
    static constexpr unsigned char zero = 0x00;
    static constexpr unsigned char one = 0x01;
    SecretBytes v_;
    SecretBytes k_;
    bool drawn_ = false;
};

// The key's numbers, the digest h and the scratch of one signature.
struct DsaNumbers {
    Owned<BN_CTX, BN_CTX_free> ctx{BN_CTX_secure_new()};
    BnPtr p, q, g, x;
    BnPtr h{BN_new()}, k{BN_secure_new()}, r{BN_new()}, s{BN_new()}, t{BN_secure_new()};
    [[nodiscard]] bool ready() const { return ctx && p && q && g && x && h && k && r && s && t; }
};

enum class Attempt { done, retry, failed };

// r = (g^k mod p) mod q and s = k^-1 (h + x r) mod q for the candidate in n.k; a retry when k is
// outside [1, q-1] or r or s comes out zero.
Attempt sign_with_candidate(DsaNumbers &n) {
    if (BN_is_zero(n.k.get()) || BN_cmp(n.k.get(), n.q.get()) >= 0) return Attempt::retry;
    if (!BN_mod_exp_mont_consttime(n.t.get(), n.g.get(), n.k.get(), n.p.get(), n.ctx.get(),
                                   nullptr) ||
        !BN_nnmod(n.r.get(), n.t.get(), n.q.get(), n.ctx.get()))
        return Attempt::failed;
    if (BN_is_zero(n.r.get())) return Attempt::retry;
    if (!BN_mod_mul(n.t.get(), n.x.get(), n.r.get(), n.q.get(), n.ctx.get()) ||
        !BN_mod_add(n.t.get(), n.t.get(), n.h.get(), n.q.get(), n.ctx.get()) ||
        BN_mod_inverse(n.s.get(), n.k.get(), n.q.get(), n.ctx.get()) == nullptr ||
        !BN_mod_mul(n.s.get(), n.s.get(), n.t.get(), n.q.get(), n.ctx.get()))
        return Attempt::failed;
    return BN_is_zero(n.s.get()) ? Attempt::retry : Attempt::done;
}

} // namespace

bool publisher_signature(EVP_PKEY *key, std::string_view body, std::string &r_hex,
                         std::string &s_hex, std::string &error) {
    error = "DSA signing failed";
    DsaNumbers n;
    n.p = key_number(key, OSSL_PKEY_PARAM_FFC_P);
    n.q = key_number(key, OSSL_PKEY_PARAM_FFC_Q);
    n.g = key_number(key, OSSL_PKEY_PARAM_FFC_G);
    n.x = key_number(key, OSSL_PKEY_PARAM_PRIV_KEY);
    if (!n.ready()) return false;
    if (BN_num_bits(n.q.get()) != key_q_bits) {
        error = "the key's q is not 160 bits wide";
        return false;
    }
    BN_set_flags(n.k.get(), BN_FLG_CONSTTIME);

    unsigned char h1[q_bytes];
    SHA1(reinterpret_cast<const unsigned char *>(body.data()), body.size(), h1);
    SecretBytes x_oct;
    unsigned char h_oct[q_bytes];
    if (BN_bin2bn(h1, q_bytes, n.h.get()) == nullptr ||
        BN_bn2binpad(n.x.get(), x_oct.bytes, q_bytes) < 0 ||
        !BN_nnmod(n.t.get(), n.h.get(), n.q.get(), n.ctx.get()) ||
        BN_bn2binpad(n.t.get(), h_oct, q_bytes) < 0) {
        return false;
    }
    NonceGenerator nonces(x_oct.bytes, h_oct);
    // Each retry is astronomically rare; the bound only keeps a broken key from looping for ever.
    Attempt attempt = Attempt::retry;
    for (int drawn = 0; drawn < 64 && attempt == Attempt::retry; ++drawn)
        attempt = nonces.draw(n.k.get()) ? sign_with_candidate(n) : Attempt::failed;
    if (attempt != Attempt::done) return false;
    r_hex = hex_of_bn(n.r.get());
    s_hex = hex_of_bn(n.s.get());
    error.clear();
    return true;
}

bool publisher_ed25519_signature(EVP_PKEY *key, std::string_view body,
                                 unsigned char (&signature)[feed_ed25519_bytes],
                                 std::string &error) {
    const Owned<EVP_MD_CTX, EVP_MD_CTX_free> md(EVP_MD_CTX_new());
    size_t length = sizeof signature;
    // Pure Ed25519 takes no digest of its own: the message goes in whole.
    if (!md || EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, key) != 1 ||
        EVP_DigestSign(md.get(), signature, &length,
                       reinterpret_cast<const unsigned char *>(body.data()), body.size()) != 1 ||
        length != sizeof signature) {
        error = "Ed25519 signing failed: " + openssl_reason();
        return false;
    }
    return true;
}

bool publisher_sign(EVP_PKEY *key, std::string_view body, std::string_view comment,
                    std::string &feed, std::string &error, EVP_PKEY *ed25519_key) {
    if (body.empty() || body[0] == '\0') {
        error = body.empty() ? "the body is empty; the updater refuses a feed with nothing signed"
                             : "the body starts with a NUL byte; the updater would take the feed "
                               "as unsigned";
        return false;
    }
    if (comment.find_first_of(std::string_view("\n\0", 2)) != std::string_view::npos) {
        error = "the comment must be one line without NUL bytes";
        return false;
    }
    std::string r_hex;
    std::string s_hex;
    if (!publisher_signature(key, body, r_hex, s_hex, error)) return false;
    unsigned char ed25519[feed_ed25519_bytes];
    if (ed25519_key != nullptr && !publisher_ed25519_signature(ed25519_key, body, ed25519, error))
        return false;
    feed = feed_format_header(r_hex, s_hex, comment, ed25519_key != nullptr ? ed25519 : nullptr);
    feed.append(body);
    return true;
}
