// A prosign typed live, held until its group closes.
#include "ui/live_group.h"

namespace clatterbox {

namespace {

bool is_group_letter(std::string_view ch) {
    if (ch.size() != 1) {
        return false;
    }
    const char c = ch[0];
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

bool LiveGroup::type(std::string_view ch, TimePoint now, std::string& out) {
    if (!open_) {
        if (ch == "<") {
            open_ = true;
            size_ = 0;
            last_key_ = now;
            return false;
        }
        out.append(ch);
        return false;
    }
    if (ch == ">") {
        open_ = false;
        out += '<';
        out.append(letters());
        out += '>';
        return false;
    }
    if (is_group_letter(ch) && size_ < letters_.size()) {
        letters_[size_++] = ch[0];
        last_key_ = now;
        return false;
    }
    // A space, another sign, a seventh letter or a new "<": the group ends as ordinary letters,
    // and the character is typed as it would be without it.
    const bool left_out = release(out);
    type(ch, now, out);
    return left_out;
}

bool LiveGroup::release(std::string& out) {
    if (!open_) {
        return false;
    }
    open_ = false;
    out.append(letters());
    return true;
}

bool LiveGroup::take_back(TimePoint now) {
    if (!open_) {
        return false;
    }
    if (size_ > 0) {
        --size_;
        last_key_ = now;
    } else {
        open_ = false;
    }
    return true;
}

std::optional<LiveGroup::TimePoint> LiveGroup::deadline() const {
    if (!open_) {
        return std::nullopt;
    }
    return last_key_ + GROUP_WAIT;
}

}  // namespace clatterbox
