#pragma once
// A byte buffer of fixed capacity with a read position and an end-of-data
// position. The connections read straight into its storage and hand its
// readable region to the socket, so it never grows and never reallocates.

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

class io_buffer {
public:
    explicit io_buffer(std::size_t capacity) : begin_offset_(0), end_offset_(0), storage_(capacity) {}

    // The readable region [begin_offset_, end_offset_).
    char* data() { return storage_.data() + begin_offset_; }
    const char* data() const { return storage_.data() + begin_offset_; }
    std::size_t size() const { return end_offset_ - begin_offset_; }
    bool empty() const { return begin_offset_ == end_offset_; }

    // The whole storage, into which callers read.
    char* storage() { return storage_.data(); }
    std::size_t capacity() const { return storage_.size(); }

    std::size_t begin_offset() const { return begin_offset_; }
    std::size_t end_offset() const { return end_offset_; }

    // Makes the readable region `length` bytes long from the read position;
    // when that would pass the end, the readable bytes move to the front first.
    void resize(std::size_t length) {
        check(length <= capacity(), "length <= capacity()");
        if (begin_offset_ + length <= capacity()) {
            end_offset_ = begin_offset_ + length;
            return;
        }
        std::size_t keep = size();
        if (keep != 0) {
            std::memmove(storage_.data(), storage_.data() + begin_offset_, keep);
        }
        begin_offset_ = 0;
        end_offset_ = length;
    }

    // Drops `count` bytes from the front; an emptied buffer starts at the front again.
    void consume(std::size_t count) {
        check(begin_offset_ + count <= end_offset_, "begin_offset_ + count <= end_offset_");
        begin_offset_ += count;
        if (begin_offset_ == end_offset_) {
            clear();
        }
    }

    void clear() { begin_offset_ = end_offset_ = 0; }

private:
    // Callers are our own connections; a violation is a programming error that
    // must stop the process in every build, not only in debug builds, because
    // the next socket operation would run outside the storage.
    static void check(bool ok, const char* what) {
        if (!ok) {
            std::fprintf(stderr, "io_buffer: assertion failed: %s\n", what);
            std::abort();
        }
    }

    std::size_t begin_offset_;
    std::size_t end_offset_;
    std::vector<char> storage_;
};
