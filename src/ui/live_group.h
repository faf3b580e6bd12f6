// A prosign typed live: "<", its letters, ">". The letters after "<" wait, unqueued, until ">"
// closes the group (then they are one prosign) or a space, any other sign, a paste, a memory or
// GROUP_WAIT without a key ends it (then they go as ordinary letters and the "<" is left out, as a
// lone "<" is). Backspace within the group takes back its letters first, then the "<". Pure: the
// frame update feeds it the typed characters with the frame's instant.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "keyer/signs.h"

namespace clatterbox {

inline constexpr std::chrono::seconds GROUP_WAIT{2};

class LiveGroup {
  public:
    using TimePoint = std::chrono::steady_clock::time_point;

    // One typed character (a Unicode scalar value's UTF-8, or a space for Enter) at `now`:
    // appends to `out` the text to be prepared now, which holds a "<" only as a whole bracketed
    // group ("<AR>", prepared by prepare_text as one prosign). Returns true when a "<" was left
    // out.
    bool type(std::string_view ch, TimePoint now, std::string& out);
    // Ends an open group: its letters go to `out` as ordinary letters, the "<" left out (true
    // then). Nothing when none is open.
    bool release(std::string& out);
    // Backspace: true when the group took it (a letter, or the "<" of a group without letters).
    bool take_back(TimePoint now);
    // Escape: the group and its letters are dropped.
    void drop() { open_ = false; }

    bool is_open() const { return open_; }
    std::string_view letters() const { return {letters_.data(), size_}; }
    // When an open group ends without a key: GROUP_WAIT after the last.
    std::optional<TimePoint> deadline() const;

  private:
    bool open_ = false;
    std::array<char, PROSIGN_MAX_LETTERS> letters_{};
    std::size_t size_ = 0;
    TimePoint last_key_{};
};

}  // namespace clatterbox
