// The new file of a chunked update, written in file order where it can be, its digest beside the
// writes: verified chunks written at their offsets, the kept and local ones brought in as the
// order reaches them.
#include "internal.h"

#include "updater/platform.h"

#include <cstring>

namespace chunked {

namespace {

// Positioned write of verified bytes, counted for the dots and the writeback.
bool write_at(NewFile *nf, uint64_t at, const unsigned char *data, size_t len) {
    if (!platform_seek_file(nf->file, at) || std::fwrite(data, 1, len, nf->file) != len)
        return false;
    count_written(nf->sink, nf->file, len);
    return true;
}

// From here on the digest is made by reading the file back.
void drop_order(NewFile *nf) {
    nf->in_order = false;
    nf->sink->digest.stop();
}

// Chunk k's bytes, now in place, go to the digest when they are the file's next ones.
void digest_chunk(NewFile *nf, size_t k, const unsigned char *data) {
    if (!nf->in_order) return;
    if (k != nf->next) {
        drop_order(nf);
        return;
    }
    nf->sink->digest.add(data, nf->plan->chunks[k].plain_length);
    ++nf->next;
}

// Copies local chunk k from the installed file, checked again as it is read; one that no longer
// checks there (the file changed, a read failed) becomes missing, to be fetched. False when the
// new file could not take it.
bool copy_chunk(NewFile *nf, size_t k) {
    Plan *plan = nf->plan;
    const uint32_t len = plan->chunks[k].plain_length;
    unsigned char *bytes = nf->buf->data();
    if (!platform_seek_file(nf->installed, plan->local_at[k]) ||
        std::fread(bytes, 1, len, nf->installed) != len ||
        !chunk_checks(bytes, len, plan->chunks[k].hash)) {
        plan->state[k] = ChunkState::missing;
        return true;
    }
    if (!write_at(nf, plan->plain_at[k], bytes, len)) return false;
    plan->state[k] = ChunkState::in_place;
    nf->reused += len;
    digest_chunk(nf, k, bytes);
    return true;
}

int target_before_run(void *context, size_t first) {
    return advance(static_cast<NewFile *>(context), first) ? 1 : 0;
}

int target_history(void *context, size_t k, const unsigned char **bytes, size_t *len) {
    auto *nf = static_cast<NewFile *>(context);
    *bytes = nf->buf->data();
    return read_history(nf, k, len) ? 1 : 0;
}

int target_chunk(void *context, size_t k, const unsigned char *plain) {
    return put_fetched(static_cast<NewFile *>(context), k, plain) ? 1 : 0;
}

// The body is the whole file from its start: its digest begins afresh.
int target_whole_begin(void *context) {
    auto *nf = static_cast<NewFile *>(context);
    if (!platform_seek_file(nf->file, 0)) return 0;
    nf->in_order = false;
    nf->sink->digest.begin();
    return 1;
}

int target_whole_data(void *context, const unsigned char *plain, size_t len) {
    auto *nf = static_cast<NewFile *>(context);
    if (std::fwrite(plain, 1, len, nf->file) != len) return 0;
    nf->sink->digest.add(plain, len);
    progress_dots(nf->sink, len);
    return 1;
}

} // namespace

ReplyTarget new_file_target(NewFile *nf) {
    return ReplyTarget{nf,
                       nullptr,
                       nullptr,
                       target_before_run,
                       target_history,
                       target_chunk,
                       target_whole_begin,
                       target_whole_data};
}

bool put_fetched(NewFile *nf, size_t k, const unsigned char *plain) {
    if (!write_at(nf, nf->plan->plain_at[k], plain, nf->plan->chunks[k].plain_length)) return false;
    nf->plan->state[k] = ChunkState::in_place;
    digest_chunk(nf, k, plain);
    return true;
}

bool advance(NewFile *nf, size_t until) {
    Plan *plan = nf->plan;
    while (nf->in_order && nf->next < until) {
        const size_t k = nf->next;
        switch (plan->state[k]) {
        case ChunkState::missing:
            return true;
        case ChunkState::local:
            if (!copy_chunk(nf, k)) return false;
            if (plan->state[k] == ChunkState::missing) return true;
            break;
        case ChunkState::in_place: {
            const uint32_t len = plan->chunks[k].plain_length;
            if (!platform_seek_file(nf->file, plan->plain_at[k]) ||
                std::fread(nf->buf->data(), 1, len, nf->file) != len) {
                drop_order(nf);
                return true;
            }
            digest_chunk(nf, k, nf->buf->data());
            break;
        }
        }
    }
    return true;
}

bool place_local(NewFile *nf) {
    if (nf->in_order) return advance(nf, nf->plan->chunks.size());
    for (size_t k = 0; k < nf->plan->chunks.size(); ++k)
        if (nf->plan->state[k] == ChunkState::local && !copy_chunk(nf, k)) return false;
    return true;
}

void keep_verified(NewFile *nf) {
    Plan *plan = nf->plan;
    uint64_t size = 0;
    if (!platform_file_size(nf->file, &size) || !platform_seek_file(nf->file, 0)) return;
    unsigned char *bytes = nf->buf->data();
    for (size_t k = 0; k < plan->chunks.size(); ++k) {
        const uint32_t len = plan->chunks[k].plain_length;
        if (plan->plain_at[k] + len > size) break;
        if (std::fread(bytes, 1, len, nf->file) != len) break;
        if (!chunk_checks(bytes, len, plan->chunks[k].hash)) continue;
        plan->state[k] = ChunkState::in_place;
        nf->reused += len;
        progress_dots(nf->sink, len);
        if (nf->next == k) digest_chunk(nf, k, bytes);
    }
}

bool read_history(NewFile *nf, size_t k, size_t *len) {
    const Plan &plan = *nf->plan;
    const uint64_t at = plan.plain_at[k];
    const uint64_t from = at > chunk_index_history_bytes ? at - chunk_index_history_bytes : 0;
    for (size_t j = k; j > 0 && plan.plain_at[j] > from; --j)
        if (plan.state[j - 1] != ChunkState::in_place) return false;
    *len = static_cast<size_t>(at - from);
    return *len == 0 || (platform_seek_file(nf->file, from) &&
                         std::fread(nf->buf->data(), 1, *len, nf->file) == *len);
}

} // namespace chunked
