// The cwdaemon request parser: what each datagram a logger may send asks for, and what becomes of
// bad, oversized and odd ones.
#include "net/cwdaemon.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <string_view>

namespace clatterbox::cwdaemon {
namespace {

using namespace std::string_literals;

// Bytes as C escapes, so that a failing row shows its ESC, NUL and line ends.
std::string escaped(std::string_view bytes) {
    std::string out;
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte < 0x7F && c != '\\' && c != '"') {
            out += c;
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", byte);
            out += hex;
        }
    }
    return out;
}

// A request: ESC, then the letter and value. (A literal "\x1b2" would be one hex escape.)
std::string esc(std::string_view rest) {
    return ESC + std::string(rest);
}

std::string show(const Request& request) {
    struct Show {
        std::string operator()(const Empty&) const { return "Empty"; }
        std::string operator()(const SendText& t) const {
            return "SendText{\"" + escaped(t.text) + "\"" + (t.reply_when_keyed ? ", reply}" : "}");
        }
        std::string operator()(const Reset&) const { return "Reset"; }
        std::string operator()(const SetSpeed& s) const {
            return "SetSpeed{" + std::to_string(s.wpm) + "}";
        }
        std::string operator()(const SetTone& t) const {
            return "SetTone{" + std::to_string(t.hz) + "}";
        }
        std::string operator()(const Abort&) const { return "Abort"; }
        std::string operator()(const Exit&) const { return "Exit"; }
        std::string operator()(const SetWeighting& w) const {
            return "SetWeighting{" + std::to_string(w.weighting) + "}";
        }
        std::string operator()(const SetVolume& v) const {
            return "SetVolume{" + std::to_string(v.percent) + "}";
        }
        std::string operator()(const ReplyRequest& r) const {
            return "ReplyRequest{\"" + escaped(r.reply) + "\"}";
        }
        std::string operator()(const SetPtt& p) const {
            return p.on ? "SetPtt{on}" : "SetPtt{off}";
        }
        std::string operator()(const Tune& t) const {
            return "Tune{" + std::to_string(t.seconds) + "}";
        }
        std::string operator()(const SetPttDelay& d) const {
            return "SetPttDelay{" + std::to_string(d.ms) + "}";
        }
        std::string operator()(const Unsupported& u) const {
            return "Unsupported{" + std::string(unsupported_name(u.kind)) + "}";
        }
        std::string operator()(const Malformed& m) const {
            return "Malformed{\"" + std::string(m.reason) + "\"}";
        }
    };
    return std::visit(Show{}, request);
}

struct Case {
    std::string datagram;
    Request want;
};

template <std::size_t N>
void check_all(const Case (&cases)[N]) {
    for (const Case& c : cases) {
        const Request got = parse_request(c.datagram);
        EXPECT_TRUE(got == c.want) << "datagram \"" << escaped(c.datagram) << "\"\n  got  "
                                   << show(got) << "\n  want " << show(c.want);
    }
}

const Malformed NOT_A_SPEED{"speed: not a whole number"};
const Malformed SPEED_RANGE{"speed: outside 4 to 60 wpm"};
const Malformed NOT_A_TONE{"tone: not a whole number"};
const Malformed TONE_OUT{"tone: outside 0 to 4000 Hz"};

TEST(ParseRequest, Text) {
    const Case cases[] = {
        {"CQ CQ DE TEST", SendText{"CQ CQ DE TEST", false}},
        {"cq test^", SendText{"cq test", true}},  // the caret asks for a reply when keyed
        {"^", SendText{"", true}},                // a reply with nothing to key
        {"E^E", SendText{"E", true}},             // what follows the caret is dropped
        {"E^^", SendText{"E", true}},
        {"TEST\r\n", SendText{"TEST", false}},  // line ends at the end are dropped
        {"TEST\n\n", SendText{"TEST", false}},
        {"TEST\r", SendText{"TEST", false}},
        {"TEST\n\r", SendText{"TEST", false}},
        {"TEST^\r\n", SendText{"TEST", true}},
        {"TEST \n", SendText{"TEST ", false}},    // only line ends, not blanks
        {"A\r\nB", SendText{"A\r\nB", false}},    // inside the text they stay
        {"5NN 001", SendText{"5NN 001", false}},  // digits are text unless after ESC
        {"++TEST--~", SendText{"++TEST--~", false}},
        {" " + esc("230"), SendText{" " + esc("230"), false}},        // ESC starts requests only
        {"AB\x1b", SendText{"AB\x1b", false}},                        // ESC at the end
        {"\xc3\xa9t\xc3\xa9", SendText{"\xc3\xa9t\xc3\xa9", false}},  // UTF-8 kept
        {"\xff", SendText{"\xff", false}},  // not UTF-8: left to the text's reader
        {"\xfe\xff\xc3", SendText{"\xfe\xff\xc3", false}},
        {"A\0B"s, SendText{"A", false}},   // the datagram ends at its first NUL
        {"A\0^B"s, SendText{"A", false}},  // and so does its caret
        {"A^\0B"s, SendText{"A", true}},
    };
    check_all(cases);
}

TEST(ParseRequest, NothingToDo) {
    const Case cases[] = {
        {"", Empty{}},
        {"\0"s, Empty{}},
        {"\r\n\0CQ"s, Empty{}},
        {"\n", Empty{}},
        {"\r\n", Empty{}},
        {"\r\n\r\n\n", Empty{}},
        {"\x1b", Malformed{"ESC without a request"}},
        {"\x1b\r\n", Malformed{"ESC without a request"}},
    };
    check_all(cases);
}

TEST(ParseRequest, RequestsWithoutValue) {
    const Case cases[] = {
        {esc("0"), Reset{}},
        {esc("0x"), Reset{}},  // whatever follows the letter is ignored, as cwdaemon does
        {esc("4"), Abort{}},
        {esc("4\r\n"), Abort{}},
        {esc("4 now"), Abort{}},
        {esc("5"), Exit{}},
        {esc("6"), Unsupported{UnsupportedKind::word_mode}},
    };
    check_all(cases);
}

TEST(ParseRequest, Speed) {
    const Case cases[] = {
        {esc("230"), SetSpeed{30}},
        {esc("24"), SetSpeed{4}},    // the lower end
        {esc("260"), SetSpeed{60}},  // the upper end
        {esc("23"), SPEED_RANGE},
        {esc("261"), SPEED_RANGE},
        {esc("20"), SPEED_RANGE},
        {esc("2-5"), SPEED_RANGE},
        {esc("299999999999999999999"), SPEED_RANGE},  // far too large, no overflow
        {esc("2-99999999999999999999"), SPEED_RANGE},
        {esc("2"), NOT_A_SPEED},      // missing
        {esc("2 30"), SetSpeed{30}},  // blanks before the number, as cwdaemon reads it
        {esc("2\t30"), SetSpeed{30}},
        {esc("2\n\v\f30"), SetSpeed{30}},
        {esc("2+30"), SetSpeed{30}},
        {esc("2 +30"), SetSpeed{30}},
        {esc("2030"), SetSpeed{30}},
        {esc("230\r\n"), SetSpeed{30}},  // the line end of the datagram
        {esc("230 "), NOT_A_SPEED},      // but nothing else after it
        {esc("230.5"), NOT_A_SPEED},
        {esc("20x1e"), NOT_A_SPEED},
        {esc("2thirty"), NOT_A_SPEED},
        {esc("2 "), NOT_A_SPEED},
        {esc("2+"), NOT_A_SPEED},
        {esc("2-"), NOT_A_SPEED},
        {esc("2+ 30"), NOT_A_SPEED},
        {esc("2++30"), NOT_A_SPEED},
        {esc("230\0"s), SetSpeed{30}},  // the datagram ends at a NUL
        {esc("2\0"s), NOT_A_SPEED},
        {esc("23\0"s
             "0"),
         SPEED_RANGE},
        {esc("23\xd9\xa0"), NOT_A_SPEED},  // an Arabic-Indic zero is not a decimal digit here
    };
    check_all(cases);
}

TEST(ParseRequest, Tone) {
    const Case cases[] = {
        {esc("3800"), SetTone{800}}, {esc("30"), SetTone{0}},  // sound off
        {esc("3-0"), SetTone{0}},    {esc("31"), SetTone{1}},     {esc("34000"), SetTone{4000}},
        {esc("34001"), TONE_OUT},    {esc("3-1"), TONE_OUT},      {esc("3"), NOT_A_TONE},
        {esc("3abc"), NOT_A_TONE},   {esc("3800Hz"), NOT_A_TONE},
    };
    check_all(cases);
}

TEST(ParseRequest, WeightingAndVolume) {
    const Malformed not_a_weighting{"weighting: not a whole number"};
    const Malformed weighting_out{"weighting: outside -50 to 50"};
    const Malformed not_a_volume{"volume: not a whole number"};
    const Malformed volume_out{"volume: outside 0 to 100 %"};
    const Case cases[] = {
        {esc("70"), SetWeighting{0}},   {esc("7-50"), SetWeighting{-50}},
        {esc("750"), SetWeighting{50}}, {esc("7+5"), SetWeighting{5}},
        {esc("7-51"), weighting_out},   {esc("751"), weighting_out},
        {esc("7"), not_a_weighting},    {esc("7x"), not_a_weighting},
        {esc("g0"), SetVolume{0}},      {esc("g70"), SetVolume{70}},
        {esc("g100"), SetVolume{100}},  {esc("g\t50"), SetVolume{50}},
        {esc("g101"), volume_out},      {esc("g-1"), volume_out},
        {esc("g"), not_a_volume},       {esc("g50%"), not_a_volume},
    };
    check_all(cases);
}

TEST(ParseRequest, ReplyRequest) {
    const Case cases[] = {
        {esc("hcat"), ReplyRequest{"hcat\r\n"}},  // echoed back with its "h", then CR LF
        {esc("h"), ReplyRequest{"h\r\n"}},        // the text is optional
        {esc("hcat\r\n"), ReplyRequest{"hcat\r\n"}},
        {esc("hca^t"), ReplyRequest{"hca^t\r\n"}},  // a caret is text here
        {esc("h 1 2 "), ReplyRequest{"h 1 2 \r\n"}},
        {esc("hx\xff\x1b"s), ReplyRequest{"hx\xff\x1b\r\n"s}},  // bytes kept as they came
        {esc("hx\0y"s), ReplyRequest{"hx\r\n"}},                // up to a NUL
        {esc("H"), Malformed{"unknown request"}},               // letters are case-sensitive
    };
    check_all(cases);
}

TEST(ParseRequest, HardwareAndObsoleteRequests) {
    const Unsupported device{UnsupportedKind::keying_device};
    const Unsupported ssb{UnsupportedKind::ssb_way};
    const Unsupported sound_system{UnsupportedKind::sound_system};
    const Malformed bad_system{"sound system: not one of c, o, a, p, n, s"};
    const Case cases[] = {
        {esc("8null"), device},
        {esc("8ttyS0"), device},
        {esc("8"), Malformed{"keying device: no name"}},
        {esc("9"), Unsupported{UnsupportedKind::port}},
        {esc("96789"), Unsupported{UnsupportedKind::port}},
        {esc("a0"), SetPtt{false}},
        {esc("a1"), SetPtt{true}},
        {esc("a 1"), SetPtt{true}},
        {esc("a01"), SetPtt{true}},
        {esc("a2"), Malformed{"PTT: not 0 or 1"}},
        {esc("a-1"), Malformed{"PTT: not 0 or 1"}},
        {esc("a"), Malformed{"PTT: not 0 or 1"}},
        {esc("aon"), Malformed{"PTT: not 0 or 1"}},
        {esc("a1 "), Malformed{"PTT: not 0 or 1"}},
        {esc("b0"), ssb},
        {esc("b1"), ssb},
        {esc("b-1"), Malformed{"SSB way: not 0 or 1"}},
        {esc("b"), Malformed{"SSB way: not 0 or 1"}},
        {esc("c0"), Tune{0}},
        {esc("c5"), Tune{5}},
        {esc("c10"), Tune{10}},
        {esc("c11"), Malformed{"tune: outside 0 to 10 s"}},
        {esc("c-1"), Malformed{"tune: outside 0 to 10 s"}},
        {esc("c"), Malformed{"tune: not a whole number"}},
        {esc("c2.5"), Malformed{"tune: not a whole number"}},
        {esc("d0"), SetPttDelay{0}},
        {esc("d25"), SetPttDelay{25}},
        {esc("d50"), SetPttDelay{50}},
        {esc("d51"), SetPttDelay{50}},  // too large is clipped to 50 ms by cwdaemon, not refused
        {esc("d99999999999999999999"), SetPttDelay{50}},
        {esc("d-1"), Malformed{"PTT delay: negative"}},
        {esc("d"), Malformed{"PTT delay: not a whole number"}},
        {esc("dx"), Malformed{"PTT delay: not a whole number"}},
        {esc("e1001"), Unsupported{UnsupportedKind::band_switch}},
        {esc("e"), Unsupported{UnsupportedKind::band_switch}},
        {esc("fc"), sound_system},
        {esc("fo"), sound_system},
        {esc("fa"), sound_system},
        {esc("fp"), sound_system},
        {esc("fn"), sound_system},
        {esc("fs"), sound_system},
        {esc("f"), bad_system},
        {esc("fx"), bad_system},
        {esc("fP"), bad_system},
        {esc("fpa"), bad_system},
    };
    check_all(cases);
}

TEST(ParseRequest, OnlyTheDocumentedLettersAreRequests) {
    const std::string_view letters = "023456789abcdefgh";
    for (int byte = 0; byte < 256; ++byte) {
        const char letter = static_cast<char>(byte);
        if (letter == '\r' || letter == '\n' || letter == '\0') {
            continue;  // a line end, dropped before the letter is read, or the datagram's end
        }
        const Request got = parse_request(std::string{ESC, letter});
        const bool unknown = got == Request{Malformed{"unknown request"}};
        EXPECT_EQ(unknown, letters.find(letter) == letters.npos)
            << "ESC + 0x" << std::hex << byte << ": " << show(got);
    }
}

TEST(ParseRequest, OnlyTheFirst256BytesAreRead) {
    const std::string es(300, 'E');
    const std::string pad(252, ' ');
    const Case cases[] = {
        {es.substr(0, 256), SendText{es.substr(0, 256), false}},
        {es.substr(0, 257), SendText{es.substr(0, 256), false}},
        {std::string(100'000, 'E'), SendText{es.substr(0, 256), false}},
        {es.substr(0, 255) + "^", SendText{es.substr(0, 255), true}},
        {es.substr(0, 256) + "^", SendText{es.substr(0, 256), false}},  // the caret is cut off
        {es.substr(0, 256) + "\r\n", SendText{es.substr(0, 256), false}},
        {es.substr(0, 254) + "\r\nX", SendText{es.substr(0, 254), false}},  // cut, then line ends
        {es.substr(0, 255) + "\xc3\xa9", SendText{es.substr(0, 255) + "\xc3", false}},
        {esc(std::string(255, '\n') + "X"), Malformed{"ESC without a request"}},  // X cut off
        // 256 bytes: ESC, 2, 252 blanks and 30; one blank more leaves 3 of the 30 (below 4 wpm).
        {esc("2") + pad + "30", SetSpeed{30}},
        {esc("2") + pad + " 30", SPEED_RANGE},
        {esc("h") + es, ReplyRequest{"h" + es.substr(0, 254) + "\r\n"}},
    };
    check_all(cases);
}

// Loggers that fill a fixed-size buffer send their request, a NUL and whatever the buffer held
// after it: 70 bytes here that would change every request they reached (a request's ESC, digits,
// a caret, line ends, bytes that are not UTF-8, another NUL).
TEST(ParseRequest, ADatagramEndsAtItsFirstNul) {
    std::string noise;
    const std::string pattern =
        "\x1b"
        "5^\r\n9\xff\0Zq-+"s;
    while (noise.size() < 70) {
        noise += pattern;
    }
    noise.resize(70);
    const std::string es(260, 'E');
    const Case cases[] = {
        {"CQ TEST", SendText{"CQ TEST", false}},
        {"CQ TEST^", SendText{"CQ TEST", true}},
        {"CQ TEST\r\n", SendText{"CQ TEST", false}},
        {"", Empty{}},
        {esc("225"), SetSpeed{25}},
        {esc("2"), NOT_A_SPEED},
        {esc("3700"), SetTone{700}},
        {esc("g30"), SetVolume{30}},
        {esc("7-20"), SetWeighting{-20}},
        {esc("c3"), Tune{3}},
        {esc("a0"), SetPtt{false}},
        {esc("a1"), SetPtt{true}},
        {esc("d20"), SetPttDelay{20}},
        {esc("4"), Abort{}},
        {esc("hCQ"), ReplyRequest{"hCQ\r\n"}},
        {esc("h"), ReplyRequest{"h\r\n"}},
        {esc(""), Malformed{"ESC without a request"}},
        {es.substr(0, 250), SendText{es.substr(0, 250), false}},
        {es.substr(0, 256), SendText{es.substr(0, 256), false}},  // the NUL beyond what is read
    };
    for (const Case& c : cases) {
        const std::string padded = c.datagram + '\0' + noise;
        const Request got = parse_request(padded);
        EXPECT_TRUE(got == c.want) << "datagram \"" << escaped(padded) << "\"\n  got  " << show(got)
                                   << "\n  want " << show(c.want);
    }
    check_all(cases);  // and the same without the padding
}

TEST(CaretReply, TheKeyedTextThenCrLf) {
    EXPECT_EQ(caret_reply("CQ TEST"), "CQ TEST\r\n");
    EXPECT_EQ(caret_reply(""), "\r\n");
    const auto text = std::get<SendText>(parse_request("73 GL^"));
    EXPECT_EQ(caret_reply(text.text), "73 GL\r\n");
}

// Each unsupported request has its own name, which names its letter, so that a note on the
// standard error stream tells the user which request the logger sent.
TEST(UnsupportedName, NamesTheRequestAndItsLetter) {
    struct Row {
        std::string datagram;
        UnsupportedKind kind;
        std::string_view name;
    };
    const Row rows[] = {
        {esc("6"), UnsupportedKind::word_mode, "word mode (<ESC>6)"},
        {esc("8null"), UnsupportedKind::keying_device, "keying device (<ESC>8)"},
        {esc("9"), UnsupportedKind::port, "network port (<ESC>9)"},
        {esc("b1"), UnsupportedKind::ssb_way, "SSB way (<ESC>b)"},
        {esc("e9"), UnsupportedKind::band_switch, "band switch (<ESC>e)"},
        {esc("fp"), UnsupportedKind::sound_system, "sound system (<ESC>f)"},
    };
    for (const Row& row : rows) {
        EXPECT_TRUE(parse_request(row.datagram) == Request{Unsupported{row.kind}})
            << escaped(row.datagram);
        EXPECT_EQ(unsupported_name(row.kind), row.name);
    }
}

}  // namespace
}  // namespace clatterbox::cwdaemon
