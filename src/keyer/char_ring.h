// A growable first-in first-out ring of characters, stored contiguously so that copying it out
// (the window's per-frame view, taken under the Keyer's lock) is at most two block copies.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

namespace clatterbox {

class CharRing {
  public:
    bool empty() const noexcept { return size_ == 0; }
    std::size_t size() const noexcept { return size_; }
    char32_t front() const noexcept { return buf_[head_]; }
    char32_t back() const noexcept { return buf_[wrap(head_ + size_ - 1)]; }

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

    // Grows geometrically; an allocation failure throws, which under the lock ends the program.
    void append(const char32_t* first, std::size_t n) {
        reserve(size_ + n);
        std::size_t tail = wrap(head_ + size_);
        std::size_t first_run = std::min(n, buf_.size() - tail);
        std::copy(first, first + first_run, buf_.begin() + static_cast<std::ptrdiff_t>(tail));
        std::copy(first + first_run, first + n, buf_.begin());
        size_ += n;
    }

    // Replaces `out`'s contents with the ring's characters, front first; reuses its capacity.
    void copy_to(std::vector<char32_t>& out) const {
        std::size_t first_run = std::min(size_, buf_.size() - head_);
        auto begin = buf_.begin() + static_cast<std::ptrdiff_t>(head_);
        out.assign(begin, begin + static_cast<std::ptrdiff_t>(first_run));
        out.insert(out.end(), buf_.begin(),
                   buf_.begin() + static_cast<std::ptrdiff_t>(size_ - first_run));
    }

  private:
    // Capacity is zero or a power of two, so wrapping is a mask.
    std::size_t wrap(std::size_t i) const noexcept { return i & (buf_.size() - 1); }

    void reserve(std::size_t wanted) {
        if (wanted <= buf_.size()) {
            return;
        }
        std::size_t cap = buf_.empty() ? 16 : buf_.size();
        while (cap < wanted) {
            cap *= 2;
        }
        std::vector<char32_t> grown(cap);
        copy_to_array(grown.data());
        buf_.swap(grown);
        head_ = 0;
    }

    void copy_to_array(char32_t* dst) const noexcept {
        std::size_t first_run = std::min(size_, buf_.size() - head_);
        std::copy(buf_.begin() + static_cast<std::ptrdiff_t>(head_),
                  buf_.begin() + static_cast<std::ptrdiff_t>(head_ + first_run), dst);
        std::copy(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(size_ - first_run),
                  dst + first_run);
    }

    std::vector<char32_t> buf_;
    std::size_t head_ = 0;
    std::size_t size_ = 0;
};

}  // namespace clatterbox
