// Owning pointers to OpenSSL's objects: one deleter for every release function.
#pragma once

#include <memory>

#include <openssl/crypto.h>

template <auto release> struct ReleaseWith {
    template <class T> void operator()(T *p) const { release(p); }
};
template <class T, auto release> using Owned = std::unique_ptr<T, ReleaseWith<release>>;

// OPENSSL_free is a macro, which a template argument cannot name.
inline void openssl_free(void *p) {
    OPENSSL_free(p);
}
