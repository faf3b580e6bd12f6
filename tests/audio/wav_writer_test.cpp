// The WAV writer: the length worked out ahead, and a stop before the end.
#include "audio/wav_writer.h"

#include <gtest/gtest.h>

#include <sstream>

#include "keyer/morse.h"

namespace clatterbox {
namespace {

// The length of a WAV file, worked out before rendering, against lengths counted by hand: at
// 20 wpm a dot is 2880 frames at 48000 Hz; with 20/10 Farnsworth a letter gap stretches to
// 3 * (60 * 20 - 37.2 * 10) / (20 * 10) / 19 s = 31377 frames.
TEST(SendWav, LengthWorkedOutAhead) {
    struct Row {
        const char* text;
        float wpm, overall;
        bool farnsworth;
        std::uint64_t frames;
    };
    const Row rows[] = {
        {"e", 20, 20, false, 2880 + 8640},
        {"t", 20, 20, false, 8640 + 8640},
        {"e e", 20, 20, false, 11520 + 11520 + 11520},  // the space: 4 more units
        {"e", 20, 10, true, 2880 + 31377},
        {"e", 20, 10, false, 11520},      // Farnsworth off: the overall speed does not count
        {"t", 5.5f, 5.5f, false, 62836},  // 3 * 1.2 / 5.5 s = 31418.18 frames, twice
        {"", 20, 20, false, 0},
    };
    for (const Row& r : rows) {
        Settings s;
        s.wpm = r.wpm;
        s.effective_wpm = r.overall;
        s.farnsworth = r.farnsworth;
        const PreparedText text = prepare_text(r.text, std::nullopt);
        EXPECT_EQ(wav_frames(s, text.chars), r.frames) << r.text << " at " << r.wpm;
        std::ostringstream out;
        ASSERT_EQ(write_wav(out, s, text.chars), WavResult::written) << r.text;
        EXPECT_EQ(out.str().size(), 44 + 2 * r.frames) << r.text << " at " << r.wpm;
    }
}

TEST(SendWav, InterruptedBeforeTheEnd) {
    int asked = 0;
    const StopRequested stop = [&asked] { return ++asked >= 1; };
    const PreparedText text = prepare_text("paris", std::nullopt);
    std::ostringstream out;
    EXPECT_EQ(write_wav(out, Settings{}, text.chars, stop), WavResult::interrupted);
    EXPECT_EQ(asked, 1);
    EXPECT_LT(out.str().size(), 44u + 4096u * 2u);  // stopped at the first chunk
}

}  // namespace
}  // namespace clatterbox
