#include "tools/digest.h"

namespace {

constexpr std::size_t chunk_bytes = 64 * 1024;

} // namespace

Sha1::Sha1() : ctx_(EVP_MD_CTX_new()) {
    if (ctx_ && EVP_DigestInit_ex(ctx_.get(), EVP_sha1(), nullptr) != 1) ctx_.reset();
}

bool Sha1::update(const void *data, std::size_t n) {
    return ctx_ && (n == 0 || EVP_DigestUpdate(ctx_.get(), data, n) == 1);
}

bool Sha1::finish(unsigned char (&digest)[sha1_bytes]) {
    unsigned int len = 0;
    return ctx_ && EVP_DigestFinal_ex(ctx_.get(), digest, &len) == 1 && len == sha1_bytes;
}

bool sha1_of(const void *data, std::size_t n, unsigned char (&digest)[sha1_bytes]) {
    unsigned int len = 0;
    return EVP_Digest(data, n, digest, &len, EVP_sha1(), nullptr) == 1 && len == sha1_bytes;
}

int sha1_stream(std::FILE *in, unsigned char (&digest)[sha1_bytes], std::string &error) {
    Sha1 md;
    if (!md.ok()) {
        error = "cannot start SHA-1";
        return 0;
    }
    std::unique_ptr<unsigned char[]> chunk(new unsigned char[chunk_bytes]);
    std::size_t n;
    while ((n = std::fread(chunk.get(), 1, chunk_bytes, in)) > 0) {
        if (!md.update(chunk.get(), n)) {
            error = "SHA-1 failed";
            return 0;
        }
    }
    if (std::ferror(in)) {
        error = "read error";
        return 0;
    }
    if (!md.finish(digest)) {
        error = "SHA-1 failed";
        return 0;
    }
    return 1;
}
