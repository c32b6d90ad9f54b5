// Shared helpers of the integer module's tests: conversion between mp_bigint and GMP's mpz_class
// through the digit vector, record checks, an owning test record and the random operand source.
#ifndef VELTRO_TESTS_BIGINT_GMP_ORACLE_H
#define VELTRO_TESTS_BIGINT_GMP_ORACLE_H

#include "bigint/bigint.h"

#include <cstdint>
#include <functional>
#include <random>
#include <string>

#include <gmpxx.h>
#include <gtest/gtest.h>

// Value of a live record, read straight from its digits (no module code involved).
mpz_class to_mpz(const mp_bigint *z);
// Sets the live record z to v (grows it with mpb_grow); false when storage cannot be obtained.
[[nodiscard]] bool from_mpz(mp_bigint *z, const mpz_class &v);

// The storage rules: digits set, 1 <= used <= alloc, inline exactly when alloc is 1, heap capacity
// even.
testing::AssertionResult is_storage_valid(const mp_bigint *z);
// Storage rules plus the value rules: trimmed, zero only as MP_ZPOS.
testing::AssertionResult is_valid(const mp_bigint *z);
// is_valid and of value v.
testing::AssertionResult equals(const mp_bigint *z, const mpz_class &v);

// A record owned by a test: initialised from v, cleared on scope exit. Converts to mp_bigint *.
struct Rec : mp_bigint {
    explicit Rec(const mpz_class &v = 0);
    Rec(const Rec &) = delete;
    Rec &operator=(const Rec &) = delete;
    ~Rec() { mpb_clear(this); }
    void set(const mpz_class &v);
    [[nodiscard]] mpz_class value() const { return to_mpz(this); }
};

std::string hex(const mpz_class &v);

// Random operands with a fixed seed. Sizes run from 1 to 200 digits, concentrated on the few-digit
// range and around the product split (21..23 and 44..47 digits); digit patterns include all
// 0xFFFF, a top digit of 0x8000 or 0xFFFF (division normalisation) and sparse vectors.
struct OperandGen {
    explicit OperandGen(std::uint64_t seed) : rng(seed) {}
    std::mt19937_64 rng;

    std::uint32_t size();                      // digit count from the distribution above
    mpz_class magnitude(std::uint32_t digits); // exactly `digits` digits, never zero
    mpz_class operand();                       // signed, size() digits
    mpz_class operand(std::uint32_t digits);   // signed, exactly `digits` digits
    std::uint32_t below(std::uint32_t n) { return static_cast<std::uint32_t>(rng() % n); }
    bool coin() { return (rng() & 1) != 0; }
};

using BinaryOp = mp_res (*)(const mp_bigint *, const mp_bigint *, mp_bigint *);
using UnaryOp = mp_res (*)(const mp_bigint *, mp_bigint *);
using Oracle2 = std::function<mpz_class(const mpz_class &, const mpz_class &)>;
using Oracle1 = std::function<mpz_class(const mpz_class &)>;

// Runs c = op(a, b) in every aliasing form (c distinct and holding `junk` first, c = a, c = b and
// c = a = b) and compares each with want(); inputs that are not c must stay unchanged.
void expect_binary_forms(BinaryOp op, const Oracle2 &want, const mpz_class &a, const mpz_class &b,
                         const mpz_class &junk);
// The same for c = op(a): c distinct (holding `junk`) and c = a.
void expect_unary_forms(UnaryOp op, const Oracle1 &want, const mpz_class &a, const mpz_class &junk);

#endif
