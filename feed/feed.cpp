#include "feed/feed.h"

#include <cstdlib>
#include <cstring>

#include "feed/internal.h"

size_t feed_write(char *ptr, size_t size, size_t nmemb, void *userdata) {
    auto *feed = static_cast<FeedBuffer *>(userdata);
    if (size != 0 && nmemb > SIZE_MAX / size) return 0;
    const size_t n = size * nmemb;
    // The limit also keeps the size computation below from wrapping, which would under-allocate
    // on 32-bit hosts; a length already beyond it (never reached here) is refused outright.
    if (feed->length > feed_size_max || n > feed_size_max - feed->length) return 0;

    // Grow by exactly what this call brings; the old block stays valid if this fails.
    auto *grown = static_cast<char *>(std::realloc(feed->data, size_t{feed->length} + n + 1));
    if (grown == nullptr) return 0;
    if (n != 0) std::memcpy(grown + feed->length, ptr, n);
    feed->data = grown;
    feed->length += static_cast<uint32_t>(n);
    feed->data[feed->length] = '\0';
    return n;
}

OwnedFeed::OwnedFeed(std::string_view bytes) {
    if (bytes.empty() || bytes.size() >= UINT32_MAX) return;
    auto *block = static_cast<char *>(std::malloc(bytes.size() + 1));
    if (block == nullptr) return;
    std::memcpy(block, bytes.data(), bytes.size());
    block[bytes.size()] = '\0';
    buffer = FeedBuffer{block, block, static_cast<uint32_t>(bytes.size())};
}

OwnedFeed::~OwnedFeed() {
    std::free(buffer.data);
}

FeedLine feed_peek_line(const char *at) {
    // strcspn stops at the first NUL too, so a NUL byte ends the readable text.
    const size_t n = std::strcspn(at, "\n");
    const char *const next = at[n] == '\n' && at[n + 1] != '\0' ? at + n + 1 : nullptr;
    return FeedLine{std::string_view(at, n), next};
}

char *feed_next_line(FeedBuffer *feed) {
    char *const s = feed->cursor;
    if (s == nullptr) return nullptr;
    const FeedLine line = feed_peek_line(s);
    s[line.text.size()] = '\0'; // the LF, or the NUL that ends the text already
    feed->cursor = line.next == nullptr ? nullptr : s + (line.next - s);
    return s;
}

namespace {

// Looks at no more than signature_line_max + 1 bytes, however long the line is.
bool within_signature_line_max(const char *line) {
    for (size_t n = 0; n <= signature_line_max; ++n)
        if (line[n] == '\0') return true;
    return false;
}

SignatureValue signature_value(const char *line) {
    while (*line == ' ' || (*line >= '\t' && *line <= '\r'))
        ++line;
    SignatureValue value{};
    if (*line == '+' || *line == '-') value.negative = *line++ == '-';
    while (*line == '0')
        ++line;
    value.digits = line;
    while (hex_digit(line[value.length]) >= 0)
        ++value.length;
    return value;
}

// Line 3's Ed25519 signature: the key, its digits, then the end of the line or one space before
// the comment.
void read_ed25519_line(std::string_view line, FeedSignature *signature) {
    constexpr size_t digits = 2 * feed_ed25519_bytes;
    constexpr size_t key = sizeof header_ed25519_key - 1;
    signature->has_ed25519 = 0;
    if (!line.starts_with(header_ed25519_key) || line.size() < key + digits) return;
    if (line.size() > key + digits && line[key + digits] != ' ') return;
    signature->has_ed25519 =
        feed_read_hex(line.substr(key, digits), signature->ed25519, sizeof signature->ed25519);
}

} // namespace

HeaderFault feed_read_header(FeedBuffer *feed, FeedSignature *signature) {
    const char *const r_line = feed_next_line(feed);
    const char *const s_line = feed_next_line(feed);
    if (r_line == nullptr || s_line == nullptr) return HeaderFault::missing_line;
    if (!within_signature_line_max(r_line) || !within_signature_line_max(s_line))
        return HeaderFault::long_line;
    const char *const comment_line = feed_next_line(feed);
    if (comment_line == nullptr) return HeaderFault::missing_line;
    if (feed->cursor == nullptr) return HeaderFault::no_body;
    signature->r = signature_value(r_line);
    signature->s = signature_value(s_line);
    read_ed25519_line(comment_line, signature);
    return HeaderFault::none;
}
