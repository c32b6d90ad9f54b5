// The reply to a range request, taken as it arrives: its header values, then its body as one
// part, as multipart/byteranges, as the whole `.gz` (a 200), or as a refusal's page (a 416).
#include "internal.h"

#include "updater/text.h"

#include <algorithm>
#include <string_view>

namespace chunked {

namespace {

void keep_value(std::string *to, std::string_view line, size_t name_len) {
    const std::string_view value = strip_blanks_and_line_ends(line.substr(name_len));
    // An overlong value is no value: it cannot be a range, a media type or a validator of ours.
    to->assign(value.size() <= reply_value_max ? value : std::string_view{});
}

// Starts the chunk r->chunk: the first of a part on a fresh stream (with its history where the
// chunks refer to it), the others going on from the chunk before.
void begin_chunk(RangeReply *r, bool first_of_part, const unsigned char *history = nullptr,
                 size_t history_len = 0) {
    const ChunkIndexChunk &c = r->plan->chunks[r->chunk];
    r->packed_left = c.packed_length;
    const bool last = r->chunk + 1 == r->plan->chunks.size();
    if (first_of_part || !with_history(*r->plan))
        r->inflater->begin(c.plain_length, last, history, history_len);
    else
        r->inflater->go_on(c.plain_length, last);
}

int part_begin(RangeReply *r, const ByteRange *range) {
    if (r->in_part || range->total != r->plan->index.gz_size) {
        r->outcome = ChunkedOutcome::whole;
        return 0;
    }
    for (size_t i = 0; i < r->asked_count; ++i) {
        if (!r->got[i] && r->asked[i].packed_first == range->first &&
            r->asked[i].packed_last == range->last) {
            // The local chunks before the run go in first, so the file grows in order.
            if (!r->target.before_run(r->target.context, r->asked[i].first)) {
                r->outcome = ChunkedOutcome::local;
                return 0;
            }
            r->in_part = true;
            r->run = i;
            r->chunk = r->asked[i].first;
            const unsigned char *history = nullptr;
            size_t history_len = 0;
            if (with_history(*r->plan) &&
                !r->target.history(r->target.context, r->chunk, &history, &history_len)) {
                r->dropping = true;
                r->dropped = true;
                r->packed_left = range->last - range->first + 1;
                return 1;
            }
            begin_chunk(r, true, history, history_len);
            return 1;
        }
    }
    r->outcome = ChunkedOutcome::whole; // a range not asked for, or one given twice
    return 0;
}

int part_data(RangeReply *r, const unsigned char *bytes, size_t len) {
    while (len > 0) {
        if (!r->in_part) {
            r->outcome = ChunkedOutcome::whole;
            return 0;
        }
        const size_t take = len < r->packed_left ? len : static_cast<size_t>(r->packed_left);
        if (r->dropping) {
            bytes += take;
            len -= take;
            r->packed_left -= take;
            if (r->packed_left == 0) r->in_part = r->dropping = false;
            continue;
        }
        if (!r->inflater->feed(bytes, take)) {
            r->outcome = ChunkedOutcome::whole;
            return 0;
        }
        bytes += take;
        len -= take;
        r->packed_left -= take;
        if (r->packed_left > 0) continue;
        const ChunkIndexChunk &c = r->plan->chunks[r->chunk];
        if (!r->inflater->finish(c.hash)) {
            r->outcome = ChunkedOutcome::whole;
            return 0;
        }
        if (!r->target.chunk(r->target.context, r->chunk, r->inflater->plain())) {
            r->outcome = ChunkedOutcome::local;
            return 0;
        }
        if (r->chunk == r->asked[r->run].last) {
            r->got[r->run] = 1;
            r->in_part = false;
        } else {
            ++r->chunk;
            begin_chunk(r, false);
        }
    }
    return 1;
}

int sink_part(void *context, const ByteRange *range) {
    return part_begin(static_cast<RangeReply *>(context), range);
}

int sink_data(void *context, const unsigned char *bytes, size_t len) {
    return part_data(static_cast<RangeReply *>(context), bytes, len);
}

// The body of a 200: the whole `.gz`, inflated as gzip into the new file from its start.
int whole_data(RangeReply *r, const unsigned char *bytes, size_t len) {
    unsigned char out[whole_out_bytes];
    r->gz.next_in = const_cast<unsigned char *>(bytes);
    r->gz.avail_in = static_cast<uInt>(len);
    while (r->gz.avail_in > 0) {
        if (r->gz_ended) break; // bytes after the member
        r->gz.next_out = out;
        r->gz.avail_out = sizeof out;
        const int ret = inflate(&r->gz, Z_NO_FLUSH);
        if (ret != Z_OK && ret != Z_STREAM_END) break;
        const size_t produced = sizeof out - r->gz.avail_out;
        if (produced > r->plan->index.plain_size - r->whole_written) break;
        if (!r->target.whole_data(r->target.context, out, produced)) {
            r->outcome = ChunkedOutcome::local;
            return 0;
        }
        r->whole_written += produced;
        if (ret == Z_STREAM_END) r->gz_ended = true;
    }
    if (r->gz.avail_in == 0) return 1;
    r->outcome = ChunkedOutcome::whole;
    return 0;
}

// The first body bytes: what kind of reply this is.
int start_reply(RangeReply *r) {
    const long code = r->target.status(r->target.transfer);
    if (code == 200) {
        // The body is the whole file from its start.
        if (!r->target.whole_begin(r->target.context) ||
            inflateInit2(&r->gz, gzip_window_bits) != Z_OK) {
            r->outcome = ChunkedOutcome::local;
            return 0;
        }
        r->gz_ready = true;
        r->mode = ReplyMode::whole;
        return 1;
    }
    // A cache that serves one range a request refuses a list with 416, though each of its
    // ranges is there: its page is read, so that the single ranges follow on this connection.
    if (code == 416 && r->asked_count > 1) {
        r->mode = ReplyMode::refused;
        return 1;
    }
    if (code != 206) {
        r->outcome = ChunkedOutcome::whole;
        return 0;
    }
    char boundary[byteranges_boundary_max + 1];
    size_t boundary_len = 0;
    const std::string &type = r->headers.content_type;
    if (byteranges_boundary(type.data(), type.size(), boundary, &boundary_len)) {
        r->parser = std::make_unique<ByteRangesParser>();
        const ByteRangesSink sink{sink_part, sink_data, r};
        byteranges_init(r->parser.get(), boundary, boundary_len, &sink);
        r->mode = ReplyMode::multipart;
        return 1;
    }
    ByteRange range{};
    const std::string &value = r->headers.content_range;
    if (!parse_content_range(value.data(), value.size(), &range)) {
        r->outcome = ChunkedOutcome::whole;
        return 0;
    }
    r->mode = ReplyMode::parts;
    return part_begin(r, &range);
}

// Whether a header value may go back to the server as it came: no control byte (below 0x20 but
// tab, or DEL). A bare CR inside would reach a proxy that ends lines at CR as a header line of
// the server's choosing.
bool safe_to_send(std::string_view value) {
    return std::none_of(value.begin(), value.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return (b < 0x20 && b != '\t') || b == 0x7F;
    });
}

} // namespace

size_t range_header(char *ptr, size_t size, size_t nmemb, void *userdata) {
    auto *r = static_cast<RangeReply *>(userdata);
    const HeaderPhase before = r->guard.phase;
    const size_t taken = header_guard_line(ptr, size, nmemb, &r->guard);
    if (taken == 0) return 0;
    const std::string_view line(ptr, size * nmemb);
    if (before != HeaderPhase::block) {
        // A status line: the values of an earlier block (a 1xx one) are not this one's.
        if (r->guard.phase == HeaderPhase::block) r->headers = ReplyHeaders{};
        return taken;
    }
    constexpr std::string_view content_range = "content-range:";
    constexpr std::string_view content_type = "content-type:";
    constexpr std::string_view etag = "etag:";
    constexpr std::string_view last_modified = "last-modified:";
    if (starts_with_letters(line, content_range))
        keep_value(&r->headers.content_range, line, content_range.size());
    else if (starts_with_letters(line, content_type))
        keep_value(&r->headers.content_type, line, content_type.size());
    else if (starts_with_letters(line, etag))
        keep_value(&r->headers.etag, line, etag.size());
    else if (starts_with_letters(line, last_modified))
        keep_value(&r->headers.last_modified, line, last_modified.size());
    return taken;
}

size_t range_body(char *ptr, size_t size, size_t nmemb, void *userdata) {
    auto *r = static_cast<RangeReply *>(userdata);
    const size_t n = size * nmemb;
    const auto *bytes = reinterpret_cast<const unsigned char *>(ptr);
    if (r->mode == ReplyMode::unknown && !start_reply(r)) return 0;
    switch (r->mode) {
    case ReplyMode::parts:
        return part_data(r, bytes, n) ? n : 0;
    case ReplyMode::multipart:
        if (byteranges_feed(r->parser.get(), bytes, n) == ByteRangesFault::none) return n;
        if (r->outcome == ChunkedOutcome::more) r->outcome = ChunkedOutcome::whole;
        return 0;
    case ReplyMode::whole:
        return whole_data(r, bytes, n) ? n : 0;
    case ReplyMode::refused:
        if (n > refusal_body_max - r->refusal_bytes) {
            r->outcome = ChunkedOutcome::whole;
            return 0;
        }
        r->refusal_bytes += n;
        return n;
    case ReplyMode::unknown:
        break;
    }
    return 0;
}

// What the later range requests name in If-Range: the reply's strong ETag, else its
// Last-Modified date (a weak ETag never stands for a byte range), each only when safe to send;
// empty for none. Without one the chunk hashes still catch a `.gz` that changed.
std::string validator_of(const ReplyHeaders &h) {
    if (!h.etag.empty() && !h.etag.starts_with("W/") && safe_to_send(h.etag)) return h.etag;
    return safe_to_send(h.last_modified) ? h.last_modified : std::string();
}

} // namespace chunked
