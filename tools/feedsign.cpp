#include "tools/feedsign.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/dsa.h>
#include <openssl/err.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include "feed/feed.h"
#include "tools/files.h"
#include "tools/hex.h"
#include "tools/owned.h"

namespace {

using BioPtr = Owned<BIO, BIO_free>;
// Cleared on release: the private value x and the nonce k pass through these.
using BnPtr = Owned<BIGNUM, BN_clear_free>;
using PkeyCtxPtr = Owned<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using MdCtxPtr = Owned<EVP_MD_CTX, EVP_MD_CTX_free>;
using DsaSigPtr = Owned<DSA_SIG, DSA_SIG_free>;

constexpr int p_bits = 1024;
constexpr int q_bits = 160;
// With q as wide as SHA-1's output, the nonce derivation's bits2int is the plain big-endian
// reading of 20 bytes.
constexpr int q_bytes = q_bits / 8;
static_assert(q_bytes == SHA_DIGEST_LENGTH, "nonce derivation assumes qlen == hlen");

// OpenSSL's own reason for the last failure, for messages.
std::string openssl_reason() {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return "unknown OpenSSL error";
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

// Encrypted keys are refused rather than prompting for a pass phrase.
int no_passphrase(char *, int, int, void *) {
    return -1;
}

BnPtr get_bn(EVP_PKEY *key, const char *name) {
    BIGNUM *bn = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &bn) != 1) return nullptr;
    return BnPtr(bn);
}

bool check_shape(EVP_PKEY *key, const std::string &path, std::string &error) {
    if (!EVP_PKEY_is_a(key, "DSA")) {
        const char *type = EVP_PKEY_get0_type_name(key);
        error = "'" + path + "' holds a key of type " + (type ? type : "unknown") + ", " +
                std::to_string(EVP_PKEY_get_bits(key)) +
                " bits; the updater needs DSA with a 1024-bit p and a 160-bit q";
        return false;
    }
    const BnPtr q = get_bn(key, OSSL_PKEY_PARAM_FFC_Q);
    const int found_p = EVP_PKEY_get_bits(key);
    const int found_q = q ? BN_num_bits(q.get()) : 0;
    if (found_p != p_bits || found_q != q_bits) {
        error = "'" + path + "' holds a DSA key with a " + std::to_string(found_p) +
                "-bit p and a " + std::to_string(found_q) +
                "-bit q; the updater needs a 1024-bit p and a 160-bit q";
        return false;
    }
    return true;
}

// A value as the feed's header reader delimited it; its sign is judged by the caller.
BnPtr signature_number(const SignatureValue &value) {
    BIGNUM *bn = nullptr;
    if (value.length == 0)
        bn = BN_new();
    else if (BN_hex2bn(&bn, std::string(value.digits, value.length).c_str()) == 0)
        return nullptr;
    return BnPtr(bn);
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

PkeyPtr feedsign_load_key(const std::string &path, KeyPart part, std::string &error) {
    std::string pem;
    if (!read_file(path, pem, error)) return nullptr;
    ERR_clear_error();
    const auto reader = [&pem]() {
        return BioPtr(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    };

    PkeyPtr key;
    {
        BioPtr bio = reader();
        key.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, no_passphrase, nullptr));
    }
    if (!key && part == KeyPart::public_key) {
        BioPtr bio = reader();
        key.reset(PEM_read_bio_PUBKEY(bio.get(), nullptr, no_passphrase, nullptr));
    }
    if (!key) {
        ERR_clear_error();
        if (part == KeyPart::private_key && pem.find("PUBLIC KEY-----") != std::string::npos)
            error = "'" + path + "' holds a public key; signing needs the private key";
        else
            error = "'" + path + "' holds no readable PEM " +
                    (part == KeyPart::private_key ? "private key (encrypted keys are not supported)"
                                                  : "key");
        return nullptr;
    }
    if (!check_shape(key.get(), path, error)) return nullptr;
    return key;
}

PkeyPtr feedsign_generate_key(std::string &error) {
    PkeyCtxPtr pctx(EVP_PKEY_CTX_new_from_name(nullptr, "DSA", nullptr));
    EVP_PKEY *params = nullptr;
    if (!pctx || EVP_PKEY_paramgen_init(pctx.get()) <= 0 ||
        EVP_PKEY_CTX_set_dsa_paramgen_bits(pctx.get(), p_bits) <= 0 ||
        EVP_PKEY_CTX_set_dsa_paramgen_q_bits(pctx.get(), q_bits) <= 0 ||
        EVP_PKEY_paramgen(pctx.get(), &params) <= 0) {
        error = "DSA parameter generation failed: " + openssl_reason();
        return nullptr;
    }
    const PkeyPtr params_owner(params);
    PkeyCtxPtr kctx(EVP_PKEY_CTX_new_from_pkey(nullptr, params, nullptr));
    EVP_PKEY *key = nullptr;
    if (!kctx || EVP_PKEY_keygen_init(kctx.get()) <= 0 || EVP_PKEY_keygen(kctx.get(), &key) <= 0) {
        error = "DSA key generation failed: " + openssl_reason();
        return nullptr;
    }
    return PkeyPtr(key);
}

bool feedsign_write_private(EVP_PKEY *key, const std::string &path, std::string &error) {
    BioPtr mem(BIO_new(BIO_s_secmem()));
    if (!mem ||
        PEM_write_bio_PrivateKey(mem.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        error = "cannot encode the private key: " + openssl_reason();
        return false;
    }
    char *pem = nullptr;
    const long pem_len = BIO_get_mem_data(mem.get(), &pem);

    // Created with O_EXCL: a key is never overwritten, and never readable by others, not even
    // for a moment.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0) {
        error = "cannot create '" + path + "': " + std::strerror(errno);
        return false;
    }
#ifdef _WIN32
    bool ok = true; // no POSIX modes to tighten there
#else
    bool ok = ::fchmod(fd, 0600) == 0;
#endif
    for (long done = 0; ok && done < pem_len;) {
        const ssize_t n = ::write(fd, pem + done, static_cast<size_t>(pem_len - done));
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        done += n > 0 ? n : 0;
    }
    const int saved = errno;
    ok = (::close(fd) == 0) && ok;
    if (!ok) {
        error = "cannot write '" + path + "': " + std::strerror(saved ? saved : errno);
        ::unlink(path.c_str());
    }
    return ok;
}

bool feedsign_write_public(EVP_PKEY *key, const std::string &path, std::string &error) {
    BioPtr mem(BIO_new(BIO_s_mem()));
    if (!mem || PEM_write_bio_PUBKEY(mem.get(), key) != 1) {
        error = "cannot encode the public key: " + openssl_reason();
        return false;
    }
    char *pem = nullptr;
    const long pem_len = BIO_get_mem_data(mem.get(), &pem);
    return write_file(path, std::string_view(pem, static_cast<size_t>(pem_len)), error);
}

std::string feedsign_fingerprint(EVP_PKEY *key) {
    unsigned char *der = nullptr;
    const int der_len = i2d_PUBKEY(key, &der);
    if (der_len <= 0) return "SHA256:?";
    const Owned<unsigned char, openssl_free> der_owner(der);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_len = 0;
    if (EVP_Digest(der, static_cast<size_t>(der_len), digest, &digest_len, EVP_sha256(), nullptr) !=
        1)
        return "SHA256:?";
    return "SHA256:" + hex_of_bytes(digest, digest_len);
}

bool feedsign_signature(EVP_PKEY *key, std::string_view body, std::string &r_hex,
                        std::string &s_hex, std::string &error) {
    error = "DSA signing failed";
    Owned<BN_CTX, BN_CTX_free> ctx(BN_CTX_secure_new());
    BnPtr p = get_bn(key, OSSL_PKEY_PARAM_FFC_P);
    BnPtr q = get_bn(key, OSSL_PKEY_PARAM_FFC_Q);
    BnPtr g = get_bn(key, OSSL_PKEY_PARAM_FFC_G);
    BnPtr x = get_bn(key, OSSL_PKEY_PARAM_PRIV_KEY);
    BnPtr h(BN_new()), k(BN_secure_new()), r(BN_new()), s(BN_new()), t(BN_secure_new());
    if (!ctx || !p || !q || !g || !x || !h || !k || !r || !s || !t) return false;
    if (BN_num_bits(q.get()) != q_bits) {
        error = "the key's q is not 160 bits wide";
        return false;
    }
    BN_set_flags(k.get(), BN_FLG_CONSTTIME);

    unsigned char h1[q_bytes];
    SHA1(reinterpret_cast<const unsigned char *>(body.data()), body.size(), h1);
    unsigned char x_oct[q_bytes];
    unsigned char h_oct[q_bytes];
    if (BN_bin2bn(h1, q_bytes, h.get()) == nullptr || BN_bn2binpad(x.get(), x_oct, q_bytes) < 0 ||
        !BN_nnmod(t.get(), h.get(), q.get(), ctx.get()) ||
        BN_bn2binpad(t.get(), h_oct, q_bytes) < 0) {
        return false;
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
    if (!ok) return false;
    r_hex = hex_of_bn(r.get());
    s_hex = hex_of_bn(s.get());
    error.clear();
    return true;
}

bool feedsign_sign(EVP_PKEY *key, std::string_view body, std::string_view comment,
                   std::string &feed, std::string &error) {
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
    if (!feedsign_signature(key, body, r_hex, s_hex, error)) return false;
    feed.clear();
    feed.reserve(r_hex.size() + s_hex.size() + comment.size() + 3 + body.size());
    feed.append(r_hex).append("\n").append(s_hex).append("\n");
    feed.append(comment).append("\n").append(body);
    return true;
}

FeedCheck feedsign_verify(EVP_PKEY *key, std::string_view feed, std::string &detail) {
    // The updater's own header reader, on a copy received as the updater keeps a feed: the
    // bytes and one NUL after them (the reader cuts lines in place).
    std::vector<char> block(feed.begin(), feed.end());
    block.push_back('\0');
    FeedBuffer buffer{block.data(), block.data(), static_cast<std::uint32_t>(feed.size())};
    FeedSignature signature{};
    switch (feed_read_header(&buffer, &signature)) {
    case HeaderFault::none:
        break;
    case HeaderFault::missing_line:
        detail = "fewer than three header lines";
        return FeedCheck::malformed;
    case HeaderFault::long_line:
        detail = "a signature line is longer than " + std::to_string(signature_line_max) + " bytes";
        return FeedCheck::malformed;
    case HeaderFault::no_body:
        detail = "nothing signed follows the third line";
        return FeedCheck::malformed;
    }
    const std::string_view body = feed.substr(static_cast<size_t>(buffer.cursor - block.data()));

    const bool r_negative = signature.r.negative != 0;
    const bool s_negative = signature.s.negative != 0;
    const BnPtr r = signature_number(signature.r);
    const BnPtr s = signature_number(signature.s);
    const BnPtr q = get_bn(key, OSSL_PKEY_PARAM_FFC_Q);
    if (!r || !s || !q) {
        detail = "cannot read the signature values: " + openssl_reason();
        return FeedCheck::malformed;
    }
    const auto in_range = [&q](const BIGNUM *v, bool negative) {
        return !negative && !BN_is_zero(v) && BN_cmp(v, q.get()) < 0;
    };
    if (!in_range(r.get(), r_negative) || !in_range(s.get(), s_negative)) {
        detail = "signature value outside 1 .. q-1";
        return FeedCheck::bad_signature;
    }

    DsaSigPtr sig(DSA_SIG_new());
    BIGNUM *r_copy = BN_dup(r.get());
    BIGNUM *s_copy = BN_dup(s.get());
    if (!sig || !r_copy || !s_copy || DSA_SIG_set0(sig.get(), r_copy, s_copy) != 1) {
        BN_free(r_copy);
        BN_free(s_copy);
        detail = "cannot build the signature: " + openssl_reason();
        return FeedCheck::malformed;
    }
    unsigned char *der = nullptr;
    const int der_len = i2d_DSA_SIG(sig.get(), &der);
    if (der_len <= 0) {
        detail = "cannot encode the signature: " + openssl_reason();
        return FeedCheck::malformed;
    }
    const Owned<unsigned char, openssl_free> der_owner(der);

    MdCtxPtr md(EVP_MD_CTX_new());
    if (!md || EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha1(), nullptr, key) != 1) {
        detail = "cannot set up the check: " + openssl_reason();
        return FeedCheck::malformed;
    }
    const int verdict =
        EVP_DigestVerify(md.get(), der, static_cast<size_t>(der_len),
                         reinterpret_cast<const unsigned char *>(body.data()), body.size());
    ERR_clear_error();
    if (verdict != 1) {
        detail = "the signature does not match the body and key";
        return FeedCheck::bad_signature;
    }
    return FeedCheck::valid;
}

bool feedsign_export(EVP_PKEY *key, FeedKeyBytes &out, std::string &error) {
    const BnPtr p = get_bn(key, OSSL_PKEY_PARAM_FFC_P);
    const BnPtr q = get_bn(key, OSSL_PKEY_PARAM_FFC_Q);
    const BnPtr g = get_bn(key, OSSL_PKEY_PARAM_FFC_G);
    const BnPtr y = get_bn(key, OSSL_PKEY_PARAM_PUB_KEY);
    out.y[0] = 0;
    if (!p || !q || !g || !y || BN_bn2binpad(p.get(), out.p, sizeof out.p) < 0 ||
        BN_bn2binpad(q.get(), out.q, sizeof out.q) < 0 ||
        BN_bn2binpad(g.get(), out.g, sizeof out.g) < 0 ||
        BN_bn2binpad(y.get(), out.y + 1, sizeof out.y - 1) < 0) {
        error = "cannot take p, q, g and y from the key: " + openssl_reason();
        return false;
    }
    return true;
}

std::string feedsign_key_source(const FeedKeyBytes &bytes, std::string_view fingerprint) {
    std::string src = "// Generated by veltro-feed export-key; do not edit.\n// Key ";
    src.append(fingerprint).append("\n#include \"auth/feed_key.h\"\n");
    const auto array = [&src](const char *name, const std::uint8_t *data, size_t n) {
        src.append("\nconst std::uint8_t ").append(name).append("[").append(std::to_string(n));
        src.append("] = {");
        for (size_t i = 0; i < n; ++i) {
            src.append(i % 12 == 0 ? "\n    " : " ");
            char byte[8];
            std::snprintf(byte, sizeof byte, "0x%02x,", data[i]);
            src.append(byte);
        }
        src.append("\n};\n");
    };
    array("feed_key_p", bytes.p, sizeof bytes.p);
    array("feed_key_q", bytes.q, sizeof bytes.q);
    array("feed_key_g", bytes.g, sizeof bytes.g);
    array("feed_key_y", bytes.y, sizeof bytes.y);
    return src;
}
