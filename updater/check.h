// The product check loop over a verified feed.
#pragma once

#include "download.h"
#include "feed/feed.h"

#include <cstdint>
#include <curl/curl.h>

// Walks the feed's entries from feed->cursor: reports each product as up to date, not installed or
// invalid, downloads out-of-date products and, when install is 1, missing ones. Prints the hint
// text when no product was found or installed.
void check_products(CURL *curl, FeedBuffer *feed, DownloadSink *sink, int install);

// Decodes up to 40 hex digits of text into out[0 .. (n + 1) / 2 - 1], n the digits taken; a
// non-hex character counts as 0. Bytes beyond are not written.
void decode_checksum(uint8_t out[20], const char *text);
