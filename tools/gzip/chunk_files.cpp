#include "tools/gzip/chunk_files.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <unordered_set>

#include <dirent.h>
#include <sys/stat.h>

#include "chunk/chunk.h"
#include "tools/build/build_files.h"
#include "tools/digest.h"
#include "tools/files.h"

std::string chunk_index_bytes(const ChunkedProduct &product) {
    std::string bytes(chunk_index_size(&product.index, product.chunks.data()), '\0');
    const std::size_t n = chunk_index_write(&product.index, product.chunks.data(),
                                            reinterpret_cast<unsigned char *>(bytes.data()));
    bytes.resize(n);
    return bytes;
}

std::string chunk_index_file_name(std::string_view bytes) {
    unsigned char digest[sha1_bytes] = {};
    Sha1 md;
    // A SHA-1 that cannot run leaves the zero digest, whose name no written index has; the
    // read-back check then refuses the file.
    if (!md.ok() || !md.update(bytes.data(), bytes.size()) || !md.finish(digest))
        std::memset(digest, 0, sizeof digest);
    return index_file_name(digest);
}

int write_chunk_index(const char *out_dir, std::string_view bytes, std::string &name,
                      std::string &error, PendingFiles *pending) {
    name = chunk_index_file_name(bytes);
    const std::string target = join_path(out_dir, name);
    std::string existing;
    std::string ignored;
    if (read_file(target, existing, ignored) && existing == bytes) return 1;
    if (pending != nullptr) {
        // Another product of the same content writes the same index.
        const PendingFile *claimed = pending->claim(target);
        if (claimed == nullptr) return 1;
        const PendingFile &temp = *claimed;
        File out(std::fopen(temp.path.c_str(), "wb"));
        const bool written =
            out && std::fwrite(bytes.data(), 1, bytes.size(), out.get()) == bytes.size();
        if (!out || std::fclose(out.release()) != 0 || !written) {
            error = "cannot write " + temp.path + ": " + errno_text();
            return 0;
        }
        return 1;
    }
    PendingFile temp(target);
    File out(std::fopen(temp.path.c_str(), "wb"));
    if (!out) {
        error = "cannot create " + temp.path + ": " + errno_text();
        return 0;
    }
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), out.get()) == bytes.size();
    if (!commit_and_close(out) || !written || std::rename(temp.path.c_str(), target.c_str()) != 0) {
        error = "cannot write " + target + ": " + errno_text();
        return 0;
    }
    temp.keep = true;
    return 1;
}

int read_chunk_index(const char *out_dir, std::string_view name, ChunkedProduct &product,
                     std::string *bytes) {
    unsigned char named[sha1_bytes];
    if (!chunk_index_name_read(name, named)) return 0;
    const std::string path = join_path(out_dir, name);
    File in(std::fopen(path.c_str(), "rb"));
    if (!in) return 0;
    // Room for the file as it stands and one byte more, which tells a file that grew; one beyond
    // the largest index tells a file that is too large without reading it all.
    struct stat st {};
    if (fstat(fileno(in.get()), &st) != 0 || st.st_size < 0 ||
        static_cast<std::uint64_t>(st.st_size) > chunk_index_size_max)
        return 0;
    std::string data(static_cast<std::size_t>(st.st_size) + 1, '\0');
    const std::size_t got = std::fread(data.data(), 1, data.size(), in.get());
    if (std::ferror(in.get()) || got > chunk_index_size_max) return 0;
    data.resize(got);
    if (chunk_index_file_name(data) != name) return 0;
    const auto *p = reinterpret_cast<const unsigned char *>(data.data());
    std::vector<ChunkIndexChunk> chunks(chunk_index_chunks_room(data.size()));
    ChunkIndex index{};
    if (chunk_index_read(p, data.size(), &chunker_current, &index, chunks.data()) !=
        ChunkIndexFault::none)
        return 0;
    chunks.resize(index.chunk_count);
    product.index = index;
    product.chunks = std::move(chunks);
    if (bytes != nullptr) *bytes = std::move(data);
    return 1;
}

namespace {

// The index names among out_dir's files, sorted; none when it cannot be listed.
std::vector<std::string> index_names(const char *out_dir, bool &listed) {
    std::vector<std::string> names;
    Dir dir(opendir(out_dir));
    listed = dir != nullptr;
    if (!dir) return names;
    unsigned char named[sha1_bytes];
    while (const dirent *e = readdir(dir.get()))
        if (chunk_index_name_read(e->d_name, named)) names.emplace_back(e->d_name);
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace

int find_chunk_index(const char *out_dir, const unsigned char *digest, std::uint64_t size,
                     ChunkedProduct &product, std::string &bytes) {
    bool listed = false;
    for (const std::string &name : index_names(out_dir, listed)) {
        if (read_chunk_index(out_dir, name, product, &bytes) && product.index.plain_size == size &&
            std::memcmp(product.index.sha1, digest, sizeof product.index.sha1) == 0)
            return 1;
    }
    return 0;
}

int remove_stale_chunk_indexes(const char *out_dir, const std::vector<std::string> &keep,
                               std::vector<std::string> &removed, std::string &error) {
    removed.clear();
    bool listed = false;
    const std::vector<std::string> names = index_names(out_dir, listed);
    if (!listed) {
        error = std::string("cannot list ") + out_dir + ": " + errno_text();
        return 0;
    }
    const std::unordered_set<std::string_view> kept(keep.begin(), keep.end());
    int ok = 1;
    for (const std::string &name : names) {
        if (kept.count(name) != 0) continue;
        const std::string path = join_path(out_dir, name);
        if (std::remove(path.c_str()) == 0) {
            removed.push_back(name);
        } else if (ok) {
            error = "cannot remove " + path + ": " + errno_text();
            ok = 0;
        }
    }
    return ok;
}
