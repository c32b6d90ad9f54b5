// Feed authentication: the SHA-1 digest and the feed's DSA signature check.
// Reentrant: a digest works only on its context and its own stack, so threads may digest at once,
// each with its own context.
#pragma once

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

// Writes the 20-byte digest and wipes the context. The context needs sha1_init before its next use.
void sha1_final(unsigned char digest[20], Sha1Context *ctx);

// Digests an open stream from its current position to its end (a read error ends it like end of
// file). Leaves the stream at its end; does not close it.
void sha1_file(unsigned char digest[20], FILE *stream);

// Checks the feed's DSA signature against the built-in key. The cursor must stand at the first byte
// of the feed. Takes r and s with feed_read_header (a header it cannot read, such as a line 1 or 2
// longer than signature_line_max, gives 0 before any number is read); returns 1 when the
// signature over the signed body (every byte after line 3) is valid, with the cursor on the first
// entry line, else 0. When body_digest is given, it receives the body's SHA-1 on a return of 1
// (the record of which feed a directory took keeps it). Prints nothing.
[[nodiscard]] int verify_feed(FeedBuffer *feed, unsigned char *body_digest = nullptr);
