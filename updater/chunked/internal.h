// The chunked update's own header, for its files and their tests: the bounds of a range request,
// the runs of missing chunks, the chunk inflater, the plan of the product, the new file and the
// range reply. The program's other files see chunked.h alone.
#pragma once

#include "outcome.h"

#include "updater/byteranges.h"
#include "updater/header_guard.h"
#include "updater/transfer.h"

#include "chunk/chunk.h"
#include "feed/chunk_index.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <curl/curl.h>
#include <memory>
#include <new>
#include <string>
#include <vector>
#include <zlib.h>

// Most ranges one request asks for, and the longest Range header it sends (the header line
// "Range: bytes=" and the list, without the line end). Servers refuse or merge long lists; these
// are far inside what common servers take (Apache's MaxRanges is 200), so a large update is a
// few requests more, never a refused one.
inline constexpr size_t ranges_per_request_max = 32;
inline constexpr size_t range_header_max = 4096;

// Room for one range of the list, "first-last," with both numbers at their longest.
inline constexpr size_t range_text_max = 20 + 1 + 20 + 1;
static_assert(sizeof "Range: bytes=" - 1 + ranges_per_request_max * range_text_max <=
                  range_header_max,
              "a full list of the longest ranges must fit the Range header bound");

// Most plain bytes of the new file that may lie between the runs of one request. The file grows
// in order, so those bytes (local chunks copied, kept ones read again for the digest) go in
// while the reply waits; bounded, a reply never leaves its connection idle for long (the
// server's send time-out, our stall time-out). Runs farther apart go in later requests, the
// bytes before each request's first run going in between the requests.
inline constexpr uint64_t enclosed_bytes_max = uint64_t{64} << 20;

// How much of the installed file is cut into chunks in search of the new file's: its first twice
// the new product's size and installed_scan_slack bytes more (a product that shrank, or grew by
// data inserted in front, still gives its chunks), never the rest. The cost of the search is
// the new product's, whatever the installed file's size (a sparse file of terabytes included).
inline constexpr uint64_t installed_scan_slack = uint64_t{64} << 20;

[[nodiscard]] constexpr uint64_t installed_scan_bytes(uint64_t plain_size) {
    constexpr uint64_t most = ~uint64_t{0};
    if (plain_size > (most - installed_scan_slack) / 2) return most;
    return 2 * plain_size + installed_scan_slack;
}

// Longest value of a header kept from a range reply (Content-Range, Content-Type, ETag,
// Last-Modified); a longer one counts as absent.
inline constexpr size_t reply_value_max = 256;

// Most body bytes read from a 416 to a request for several ranges (a cache that serves one range
// a request only, as varnish): the short page is read to its end, so the connection stays for
// the single ranges asked next; a longer one ends the chunked way.
inline constexpr size_t refusal_body_max = size_t{64} << 10;

// A run of missing chunks first .. last (inclusive) and its bytes in the `.gz`.
struct ChunkRun {
    size_t first;
    size_t last;
    uint64_t packed_first; // its first compressed byte's offset in the `.gz`
    uint64_t packed_last;  // its last one's
};

// Writes into list (NUL-terminated, at most range_header_max bytes with the header's name) the
// ranges of the first runs, "a-b,c-d", as many as fit ranges_per_request_max and the header
// bound, and returns how many (at least 1 when count > 0).
[[nodiscard]] size_t range_list(const ChunkRun *runs, size_t count, char (&list)[range_header_max]);

// How many of the first runs (in ascending order, apart) one request may ask for: at most `most`,
// and no more than keep the plain bytes between them within enclosed_bytes_max (plain_at: each
// chunk's first plain byte); at least 1 when count > 0 and most > 0.
[[nodiscard]] size_t runs_to_ask(const ChunkRun *runs, size_t count, size_t most,
                                 const uint64_t *plain_at);

// Decodes one chunk's compressed bytes, given in pieces of any size, into its plain bytes and
// judges them (zlib's raw inflate, gzip_raw_window_bits). One instance serves many chunks in turn:
// each from a fresh stream, with the plain bytes before it as its dictionary where the index's
// version says the chunk refers to them, or, for the next chunk of the same stream, going on where
// the chunk before it ended (the stream's window then holds its history).
class ChunkInflater {
  public:
    ChunkInflater();
    ~ChunkInflater();
    ChunkInflater(const ChunkInflater &) = delete;
    ChunkInflater &operator=(const ChunkInflater &) = delete;
    // Starts a chunk of plain_length bytes (1 .. chunk_size_max) on a fresh stream whose
    // dictionary is history[0 .. history_len - 1] (none for 0; at most 32 KiB count); `last` when
    // it ends the deflate stream.
    void begin(uint32_t plain_length, bool last, const unsigned char *history = nullptr,
               size_t history_len = 0);
    // Starts the chunk that follows one whose finish gave 1, on the same stream.
    void go_on(uint32_t plain_length, bool last);
    // The next compressed bytes; 0 once the chunk is known to be wrong (more output than its
    // length, bytes after the stream's end, a deflate error), and for every call after that.
    [[nodiscard]] int feed(const unsigned char *bytes, size_t len);
    // All compressed bytes given: 1 when they gave exactly plain_length bytes whose SHA-1 begins
    // with hash, and ended the deflate stream exactly when `last`.
    [[nodiscard]] int finish(const unsigned char hash[8]);
    // The chunk's plain bytes, after a finish that gave 1.
    const unsigned char *plain() const { return out_.get(); }

  private:
    void start(uint32_t plain_length, bool last);

    z_stream stream_{};
    bool ready_ = false; // inflateInit2 succeeded and out_ was had
    // chunk_size_max + 1: the byte beyond shows an overlong chunk. Left uninitialised, so that
    // only the pages that chunks fill take memory.
    std::unique_ptr<unsigned char[]> out_;
    uint32_t length_ = 0;
    uint32_t produced_ = 0;
    bool last_ = false;
    bool ended_ = false;
    bool broken_ = false;
};

namespace chunked {

struct SlistFree {
    void operator()(curl_slist *l) const { curl_slist_free_all(l); }
};
using HeaderList = std::unique_ptr<curl_slist, SlistFree>;

// Bytes read from a local file at once while it is cut into chunks: a chunk, which the same buffer
// holds when a chunk is copied or read back.
constexpr size_t read_block_bytes = chunk_size_max;

// An allocator that leaves the bytes it makes room for uninitialised, so that a buffer takes
// memory only for the pages that are used (an installed file of a few bytes reads a few).
template <typename T> struct UninitialisedAllocator {
    using value_type = T;
    UninitialisedAllocator() = default;
    template <typename U> explicit UninitialisedAllocator(const UninitialisedAllocator<U> &) {}
    T *allocate(size_t n) { return std::allocator<T>{}.allocate(n); }
    void deallocate(T *p, size_t n) { std::allocator<T>{}.deallocate(p, n); }
    template <typename U> void construct(U *p) { ::new (static_cast<void *>(p)) U; }
    friend bool operator==(const UninitialisedAllocator &, const UninitialisedAllocator &) {
        return true;
    }
};
using ScratchBytes = std::vector<unsigned char, UninitialisedAllocator<unsigned char>>;

// Plain bytes one inflate step of a 200 reply's body writes at once.
constexpr size_t whole_out_bytes = size_t{64} << 10;

constexpr char range_header_name[] = "Range: bytes=";
constexpr char if_range_name[] = "If-Range: ";

// Whether len bytes begin with the hash prefix of the index.
[[nodiscard]] bool chunk_checks(const unsigned char *data, size_t len, const unsigned char hash[8]);

// The first 8 bytes of a hash as one key.
[[nodiscard]] uint64_t hash_key(const unsigned char hash[8]);

// Where chunk k of the new file stands.
enum class ChunkState : uint8_t {
    missing,  // to be fetched
    local,    // the installed file holds it (Plan::local_at), not yet copied
    in_place, // its checked bytes are in the new file
};

// The product's layout as the index gives it, and what the new file already has.
struct Plan {
    ChunkIndex index;
    std::vector<ChunkIndexChunk> chunks;
    std::vector<uint64_t> plain_at; // chunk k's first plain byte (its compressed bytes' offsets
                                    // are summed where the runs are made)
    std::vector<ChunkState> state;
    std::vector<uint64_t> local_at; // a local chunk's offset in the installed file
};
// ------------------------------------------------------------------ the plan (plan.cpp)

// Fetches the index from the server at base_url and checks it; false for every index the chunked
// way cannot use.
[[nodiscard]] bool fetch_plan(CURL *curl, const char *base_url, const IndexRef &ref,
                              const uint8_t expected[feed_digest_bytes],
                              const uint64_t *expected_size, TransferTotals *totals, Plan *plan);

// Marks each missing chunk that the installed file holds (its length and hash prefix) as local,
// to be copied when the file's order reaches it.
void find_local(FILE *installed, Plan *plan, ScratchBytes &buf);

// The runs of the chunks still missing, in file order.
[[nodiscard]] std::vector<ChunkRun> missing_runs(const Plan &plan);

// Whether the chunks of the plan refer to the bytes before them.
[[nodiscard]] bool with_history(const Plan &plan);

// ------------------------------------------------------------------ the new file (new_file.cpp)

// The new file, written in file order where it can be: every chunk before `next` is in place and
// handed to the sink's digest worker in that order, so the whole file's SHA-1 runs beside the
// writes instead of in a second pass. A chunk that arrives beyond `next` (a server that sends the
// parts in another order) ends that order: the digest is dropped and the complete file read back.
struct NewFile {
    FILE *file;
    DownloadSink *sink; // the dots, the writeback and the digest worker
    Plan *plan;
    FILE *installed;   // where the local chunks come from (null without one)
    ScratchBytes *buf; // room for a chunk read back or copied
    size_t next = 0;   // the first chunk not yet in the digest
    bool in_order = true;
    uint64_t reused = 0; // plain bytes kept or copied
};

// The three writers of the new file return
// - true when every byte they were to write is in the file (a local chunk that no longer checks
//   in the installed file, or cannot be read there, is marked missing instead: no failure);
// - false when a seek or write of the new file failed: a local fault, the update ends
//   (ChunkedOutcome::local).

// Chunk k, fetched and checked: in place, and into the digest.
[[nodiscard]] bool put_fetched(NewFile *nf, size_t k, const unsigned char *plain);

// Brings the chunks from `next` up to `until` into the file and the digest, in order: kept ones
// read back, local ones copied; stops at a missing one, which only the network gives. A kept
// chunk that cannot be read back ends the order.
[[nodiscard]] bool advance(NewFile *nf, size_t until);

// Every chunk that no reply is needed for, in place: in order, up to the first missing one; once
// the order is gone, every local chunk.
[[nodiscard]] bool place_local(NewFile *nf);

// Keeps the chunks of a kept file that already hold their bytes at the index's offsets; those of
// its start go into the digest as they are read.
void keep_verified(NewFile *nf);

// Reads the history of chunk k (the chunk_index_history_bytes before it, or all before it) from
// the new file into nf->buf, *len bytes. Returns
// - true when they are there (none before the first chunk);
// - false when a chunk it takes bytes from is not in place yet, or the read fails: the part that
//   needs them is dropped and asked again, no local fault.
[[nodiscard]] bool read_history(NewFile *nf, size_t k, size_t *len);

// ------------------------------------------------------------- the range reply (range_reply.cpp)

// refused: a 416 to a request for several ranges, its body (if any) read and dropped.
enum class ReplyMode { unknown, parts, multipart, whole, refused };

// Header values of the final block.
struct ReplyHeaders {
    std::string content_range;
    std::string content_type;
    std::string etag;
    std::string last_modified;
};

// Where a range reply's verified bytes go, behind callbacks (the new file, or a test's record).
// Each but `status` returns 1 when it took them, 0 when it could not (a seek or write of the new
// file failed: the reply ends as ChunkedOutcome::local); `history` also returns 0 as below.
struct ReplyTarget {
    void *context;
    // The reply's response code, from the transfer (its own context).
    long (*status)(void *transfer);
    void *transfer;
    // A part of the run beginning at chunk `first` starts: what lies before it goes in first.
    int (*before_run)(void *context, size_t first);
    // The history of chunk k (see read_history) into *bytes, *len: 0 when a chunk it takes bytes
    // from is not in place yet (not a failure: the part is dropped and asked again).
    int (*history)(void *context, size_t k, const unsigned char **bytes, size_t *len);
    // Chunk k's plain bytes, inflated and checked.
    int (*chunk)(void *context, size_t k, const unsigned char *plain);
    // A 200's body starts: the whole product is written afresh from its start.
    int (*whole_begin)(void *context);
    // Its next plain bytes.
    int (*whole_data)(void *context, const unsigned char *plain, size_t len);
};

// The target that puts a reply into the new file *nf (its status left to the caller).
[[nodiscard]] ReplyTarget new_file_target(NewFile *nf);

struct RangeReply {
    ReplyTarget target;
    const Plan *plan;
    const ChunkRun *asked;
    size_t asked_count;
    std::vector<uint8_t> got; // per asked run: all of its chunks arrived and checked
    HeaderGuard guard;
    ReplyHeaders headers;
    ReplyMode mode = ReplyMode::unknown;
    // more while the body is taken; once it is refused:
    // - whole: a status neither 206 nor 200 (a 416 to one range too), a malformed or unasked
    //   part, a part of another `.gz` (its total), a part longer than asked, a chunk that does not
    //   inflate to its bytes, a 200 whose body is no gzip stream of at most the product's size;
    // - local: the target could not take verified bytes.
    ChunkedOutcome outcome = ChunkedOutcome::more;
    std::unique_ptr<ByteRangesParser> parser;
    // The part in progress: the asked run it is, its chunk in progress, its compressed bytes left.
    bool in_part = false;
    size_t run = 0;
    size_t chunk = 0;
    uint64_t packed_left = 0;
    // A part whose chunks refer to bytes the new file does not have yet (it came before the part
    // they are in): read and dropped, to be asked again.
    bool dropping = false;
    bool dropped = false; // some part of this reply was

    ChunkInflater *inflater;
    // A 200 reply: its gzip stream and count of the plain bytes written (their digest on the
    // sink's worker).
    z_stream gz{};
    bool gz_ready = false;
    bool gz_ended = false;
    uint64_t whole_written = 0;
    size_t refusal_bytes = 0; // a refusal's body bytes read so far

    ~RangeReply() {
        if (gz_ready) inflateEnd(&gz);
    }
};

// libcurl's header and write callbacks of a range request; userdata is the RangeReply. They
// return the bytes they took, short (which ends the transfer) when the header guard refuses a
// line (range_header) or the body is refused, the outcome no longer more (range_body).
size_t range_header(char *ptr, size_t size, size_t nmemb, void *userdata);
size_t range_body(char *ptr, size_t size, size_t nmemb, void *userdata);

// What the later range requests name in If-Range: the reply's strong ETag, else its
// Last-Modified date (a weak ETag never stands for a byte range), each only when safe to send;
// empty for none. Without one the chunk hashes still catch a `.gz` that changed.
[[nodiscard]] std::string validator_of(const ReplyHeaders &h);

} // namespace chunked
