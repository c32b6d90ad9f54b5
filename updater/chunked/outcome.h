// The one outcome type of the chunked update, apart so that the update's public header and its
// internal one both name it.
#pragma once

#include <cstdint>

// What the chunked update, or one step of it, came to, and what follows from it. The range reply
// (RangeReply::outcome), each range request, the loop over the requests and delta_update all
// speak it; delta_update settles cut and local itself, so its caller sees whole, next_server or
// done.
enum class ChunkedOutcome : uint8_t {
    more,        // a reply taken (its parts, or a 416 to several ranges): ask for what is missing
    complete,    // the new file holds every chunk, or a 200's whole body: judge it, put it in place
    whole,       // the chunked way cannot give the product: the whole download makes it (nothing
                 // printed but dots)
    cut,         // the transfer failed (the CURLcode beside it): "<name>.tmp" keeps the verified
                 // chunks when it was cut; the next server is asked, else the update ends
    local,       // "<name>.tmp" could not be written (a write, seek, copy or truncation failed), a
                 // local fault as the whole download's failed write is: the verified chunks stay
                 // for the next run, the update ends; no other server, no whole download
    next_server, // the server failed the product (reported as server_failed does): ask the next
    done,        // the product is handled: in place, or its failure reported
};
