// The notice about characters without a code, in the words the window and clatterbox-send share.
#include "app/notice.h"

#include <gtest/gtest.h>

namespace clatterbox {
namespace {

TEST(DroppedNotice, WindowWording) {
    EXPECT_EQ(dropped_notice(0), "");
    EXPECT_EQ(dropped_notice(1), "1 character has no Morse code and was left out");
    EXPECT_EQ(dropped_notice(3), "3 characters have no Morse code and were left out");
    EXPECT_EQ(dropped_notice(12), "12 characters have no Morse code and were left out");
}

}  // namespace
}  // namespace clatterbox
