// The notices about characters left out, in the words the window and clatterbox-send share.
#include "keyer/notice.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace clatterbox {
namespace {

TEST(DroppedNotice, WindowWording) {
    EXPECT_EQ(dropped_notice(0), "");
    EXPECT_EQ(dropped_notice(1), "1 character has no Morse code and was left out");
    EXPECT_EQ(dropped_notice(3), "3 characters have no Morse code and were left out");
    EXPECT_EQ(dropped_notice(12), "12 characters have no Morse code and were left out");
}

TEST(NoticeText, TellsWhatWasLeftOutAndWhy) {
    struct Case {
        std::size_t no_code, not_queued;
        std::optional<std::string> text;
    };
    const Case cases[] = {
        {0, 0, std::nullopt},
        {1, 0, "1 character has no Morse code and was left out"},
        {0, 1, "1 character was not queued: the buffer is full"},
        {0, 250000, "250000 characters were not queued: the buffer is full"},
        // both in one frame: neither count is lost
        {3, 2,
         "3 characters have no Morse code and were left out; "
         "2 characters were not queued: the buffer is full"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(left_out_notice(c.no_code, c.not_queued), c.text)
            << c.no_code << " " << c.not_queued;
    }
}

}  // namespace
}  // namespace clatterbox
