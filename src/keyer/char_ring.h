// A bounded first-in first-out ring of characters. Its whole storage is set aside when it is
// built, so no operation on it allocates: it is used under the Keyer's lock, where an allocation
// failure would end the program. The storage is left uninitialised, so pages the queue never
// reaches cost no memory. Stored contiguously, so copying a stretch of it out is at most two
// block copies.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <vector>

namespace clatterbox {

class CharRing {
  public:
    // Holds up to `limit` characters.
    explicit CharRing(std::size_t limit) : limit_(limit), mask_(capacity_for(limit) - 1) {
        buf_.reset(new char32_t[mask_ + 1]);
    }

    bool empty() const noexcept { return size_ == 0; }
    std::size_t size() const noexcept { return size_; }
    std::size_t limit() const noexcept { return limit_; }
    std::size_t room() const noexcept { return limit_ - size_; }
    char32_t front() const noexcept { return buf_[head_]; }
    char32_t back() const noexcept { return buf_[wrap(head_ + size_ - 1)]; }
    // The entry `from_back` places before the back (0: the back), which must be there.
    char32_t back(std::size_t from_back) const noexcept {
        return buf_[wrap(head_ + size_ - 1 - from_back)];
    }
    void set_back(std::size_t from_back, char32_t ch) noexcept {
        buf_[wrap(head_ + size_ - 1 - from_back)] = ch;
    }

    void clear() noexcept {
        head_ = 0;
        size_ = 0;
    }

    void pop_front() noexcept {
        head_ = wrap(head_ + 1);
        --size_;
        if (size_ == 0) {
            head_ = 0;
        }
    }

    void pop_back() noexcept { --size_; }

    // Appends as many of the n characters as there is room for; returns how many.
    std::size_t append(const char32_t* first, std::size_t n) noexcept {
        n = std::min(n, room());
        const std::size_t tail = wrap(head_ + size_);
        const std::size_t first_run = std::min(n, mask_ + 1 - tail);
        std::copy(first, first + first_run, buf_.get() + tail);
        std::copy(first + first_run, first + n, buf_.get());
        size_ += n;
        return n;
    }

    // Replaces `out`'s contents with `count` characters from index `from` (front is 0) on.
    // Reuses its capacity: with enough reserved beforehand, it allocates nothing.
    void copy_to(std::size_t from, std::size_t count, std::vector<char32_t>& out) const {
        from = std::min(from, size_);
        count = std::min(count, size_ - from);
        const std::size_t start = wrap(head_ + from);
        const std::size_t first_run = std::min(count, mask_ + 1 - start);
        out.assign(buf_.get() + start, buf_.get() + start + first_run);
        out.insert(out.end(), buf_.get(), buf_.get() + (count - first_run));
    }

    // The whole ring, front first.
    void copy_to(std::vector<char32_t>& out) const { copy_to(0, size_, out); }

  private:
    static std::size_t capacity_for(std::size_t limit) {
        std::size_t cap = 16;
        while (cap < limit) {
            cap *= 2;
        }
        return cap;
    }
    // Capacity is a power of two, so wrapping is a mask.
    std::size_t wrap(std::size_t i) const noexcept { return i & mask_; }

    std::size_t limit_;
    std::size_t mask_;
    std::unique_ptr<char32_t[]> buf_;
    std::size_t head_ = 0;
    std::size_t size_ = 0;
};

}  // namespace clatterbox
