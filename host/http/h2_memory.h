// The allocator of one HTTP/2 session: small blocks from the heap, large ones
// (the session's 16 KiB frame buffer) as page mappings of their own. The
// library writes each frame from the buffer's start, so a connection that
// sends small frames keeps only the first page of it resident; from the heap
// the whole block would be pages that earlier connections already touched.
// It keeps what the library stores, as any allocator: a connection that once
// sent a full frame keeps those pages until it closes.
//
// Threads: the session's, all of it. It must outlive the session.
#pragma once

#include <nghttp2/nghttp2.h>

#include <cstddef>
#include <vector>

namespace raven::engine {

class H2Memory {
public:
    // Blocks of at least this many bytes are mapped.
    static constexpr std::size_t kMappedFrom = 16384;

    H2Memory();
    ~H2Memory();
    H2Memory(const H2Memory &) = delete;
    H2Memory &operator=(const H2Memory &) = delete;

    // The library's view of it; it points at this object.
    nghttp2_mem *mem() { return &mem_; }

    void *allocate(std::size_t size);
    void *allocateZeroed(std::size_t count, std::size_t size);
    void *resize(void *block, std::size_t size);
    void release(void *block);
    std::size_t mappedBlocks() const { return mapped_.size(); }

private:
    struct Mapped {
        void *at;
        std::size_t size;
    };
    // Where the block is among the mapped ones; mapped_.size() when it is the heap's.
    std::size_t findMapped(const void *block) const;
    void *map(std::size_t size);

    nghttp2_mem mem_;
    std::vector<Mapped> mapped_;  // a few at most: the frame buffer's chunks, a long header now and then
};

}  // namespace raven::engine
