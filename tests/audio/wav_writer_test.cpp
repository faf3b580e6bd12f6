// The WAV writer: the length worked out ahead, a stop before the end, and the file on disk.
#include "audio/wav_writer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "keyer/morse.h"
#include "test_env.h"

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

std::string file_contents(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The file holds exactly the bytes of the stream, and an existing file is replaced only once
// they are all there; a stop while writing leaves it as it was.
TEST(SendWavFile, ReplacesTheOldFileOnlyWhenCompleteAndKeepsItOnAStop) {
    namespace fs = std::filesystem;
    const fs::path folder = test::make_temp_folder("clatterbox-wav");
    const fs::path wav = folder / "out.wav";
    const PreparedText text = prepare_text("paris paris", std::nullopt);
    std::ostringstream expected;
    ASSERT_EQ(write_wav(expected, Settings{}, text.chars), WavResult::written);

    struct Row {
        const char* what;
        int stop_at_chunk;  // asked before each chunk: stop at this one; 0: never
        WavResult result;
    };
    const Row rows[] = {{"complete", 0, WavResult::written},
                        {"stopped", 40, WavResult::interrupted}};
    for (const Row& r : rows) {
        std::ofstream(wav, std::ios::binary) << "old";
        int chunks = 0;
        bool old_while_writing = true;
        const WavFileResult written = write_wav_file(wav, Settings{}, text.chars, [&] {
            old_while_writing = old_while_writing && file_contents(wav) == "old";
            return ++chunks == r.stop_at_chunk;
        });
        EXPECT_EQ(written.result, r.result) << r.what << ": " << written.error;
        EXPECT_TRUE(old_while_writing) << r.what;
        EXPECT_GE(chunks, 40) << r.what << ": too short a text to stop in the middle";
        // Compared as a truth, not printed: a WAV file is megabytes of bytes.
        EXPECT_TRUE(file_contents(wav) == (r.result == WavResult::written ? expected.str() : "old"))
            << r.what;
        std::size_t names = 0;
        for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder)) {
            ++names;
        }
        EXPECT_EQ(names, 1u) << r.what << ": a temporary file was left";
    }
    fs::remove_all(folder);
}

}  // namespace
}  // namespace clatterbox
