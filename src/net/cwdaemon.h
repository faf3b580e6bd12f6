// The requests of cwdaemon's network protocol, through which loggers key Clatterbox, and the
// parser of one datagram. The protocol is documented in cwdaemon's manual page, cwdaemon(8)
// ("OPTIONS": each escaped request beside its command-line argument), and in its README ("How
// cwdaemon works"); the ranges are those that `cwdaemon -h` prints, which the manual page names as
// their source (the README's older 5 to 60 wpm and 300 to 1000 Hz are narrower). Where the
// documents are silent (the datagram's size, line ends, the caret, how a number is written) the
// parser reads a datagram as cwdaemon 0.10.2 does, so that loggers written against it keep working.
// Pure: no sockets, no state between datagrams; callable from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>

namespace clatterbox::cwdaemon {

// cwdaemon reads at most this many bytes of a datagram and drops the rest.
inline constexpr std::size_t MAX_DATAGRAM = 256;

// Every request starts with this byte and one letter or digit; a datagram without it is text.
inline constexpr char ESC = '\x1b';

// A documented range of values, both ends included.
struct IntRange {
    int min;
    int max;
};

inline constexpr IntRange WPM_RANGE{4, 60};          // <ESC>2
inline constexpr IntRange TONE_RANGE{0, 4000};       // <ESC>3, 0 turns the sound off
inline constexpr IntRange WEIGHTING_RANGE{-50, 50};  // <ESC>7
inline constexpr IntRange VOLUME_RANGE{0, 100};      // <ESC>g, in percent
inline constexpr IntRange SWITCH_RANGE{0, 1};        // <ESC>a (PTT), <ESC>b (SSB way)
inline constexpr IntRange TUNE_RANGE{0, 10};         // <ESC>c, in seconds
inline constexpr IntRange PTT_DELAY_RANGE{0, 50};    // <ESC>d, in ms

// A datagram with nothing in it, or only line ends: cwdaemon does nothing with it.
struct Empty {
    friend bool operator==(const Empty&, const Empty&) = default;
};

// Text to key, as the bytes came (not checked for UTF-8; never a NUL, see parse_request).
// A message that ends in a caret asks for `caret_reply(text)` once it has been keyed; the caret
// is not part of `text`.
struct SendText {
    std::string text;
    bool reply_when_keyed = false;
    friend bool operator==(const SendText&, const SendText&) = default;
};

// <ESC>0: the parameters go back to what the program started with.
struct Reset {
    friend bool operator==(const Reset&, const Reset&) = default;
};

// <ESC>2
struct SetSpeed {
    int wpm;
    friend bool operator==(const SetSpeed&, const SetSpeed&) = default;
};

// <ESC>3: 0 turns the sound off, any other value sets the pitch and turns it on.
struct SetTone {
    int hz;
    friend bool operator==(const SetTone&, const SetTone&) = default;
};

// <ESC>4: the message being keyed stops.
struct Abort {
    friend bool operator==(const Abort&, const Abort&) = default;
};

// <ESC>5
struct Exit {
    friend bool operator==(const Exit&, const Exit&) = default;
};

// <ESC>7
struct SetWeighting {
    int weighting;
    friend bool operator==(const SetWeighting&, const SetWeighting&) = default;
};

// <ESC>g
struct SetVolume {
    int percent;
    friend bool operator==(const SetVolume&, const SetVolume&) = default;
};

// <ESC>h<text>: when the next text datagram has been keyed, `reply` ("h" followed by the text of
// the request, empty text allowed, then CR LF as cwdaemon ends it) goes back to the client, once.
struct ReplyRequest {
    std::string reply;
    friend bool operator==(const ReplyRequest&, const ReplyRequest&) = default;
};

// <ESC>a: the transmitter's PTT on (1) or off (0).
struct SetPtt {
    static constexpr std::string_view NAME = "PTT (<ESC>a)";
    bool on;
    friend bool operator==(const SetPtt&, const SetPtt&) = default;
};

// <ESC>c: key the transmitter steadily for this many seconds.
struct Tune {
    int seconds;
    friend bool operator==(const Tune&, const Tune&) = default;
};

// <ESC>d: how long PTT leads the first key-down. A delay above PTT_DELAY_RANGE is clipped to its
// maximum, as cwdaemon's manual page says it does; a negative one is Malformed.
struct SetPttDelay {
    static constexpr std::string_view NAME = "PTT delay (<ESC>d)";
    int ms;
    friend bool operator==(const SetPttDelay&, const SetPttDelay&) = default;
};

// The documented requests Clatterbox has nothing for: the radio's other switches, the keying
// device's name, cwdaemon's own sound systems and its port. Their values are checked where the
// documentation gives a range, so that a bad one is reported as Malformed like the others.
enum class UnsupportedKind {
    word_mode,      // <ESC>6, uninterruptable sending for simulators
    keying_device,  // <ESC>8<device>
    port,           // <ESC>9<port>, obsolete in cwdaemon too
    ssb_way,        // <ESC>b<0|1>
    band_switch,    // <ESC>e<band index>
    sound_system,   // <ESC>f<c|o|a|p|n|s>
};

struct Unsupported {
    UnsupportedKind kind;
    friend bool operator==(const Unsupported&, const Unsupported&) = default;
};

// A request with an unknown letter, or a missing, malformed or out-of-range value: ignored, like
// cwdaemon does. `reason` is a short static text for a note on the standard error stream; it
// never holds bytes of the datagram.
struct Malformed {
    std::string_view reason;
    friend bool operator==(const Malformed&, const Malformed&) = default;
};

using Request =
    std::variant<Empty, SendText, Reset, SetSpeed, SetTone, Abort, Exit, SetWeighting, SetVolume,
                 ReplyRequest, SetPtt, Tune, SetPttDelay, Unsupported, Malformed>;

// What one datagram asks for. Any bytes of any length are accepted:
// - only the first MAX_DATAGRAM bytes are read (a UTF-8 sequence cut there is left to the text's
//   reader, which counts it as one character without a code);
// - the datagram ends at its first NUL byte, as cwdaemon reads it as a C string: loggers that send
//   a fixed-size buffer leave whatever followed their text there, and only the bytes before the
//   NUL count, for text and requests alike ("<ESC>225" NUL noise is speed 25);
// - every CR and LF at the end is dropped, so "CQ\r\n" is "CQ" and "<ESC>230\n" is "<ESC>230";
// - a datagram that starts with ESC is a request, the next byte its letter (case matters) and the
//   rest its value; requests without a value ignore whatever follows their letter;
// - a number is written as cwdaemon reads it: blanks (space, tab, CR, LF, VT, FF) before it, then
//   an optional + or -, then decimal digits and nothing else: " 30", "+30" and "030" are 30,
//   "30 ", "30.5", "0x1e" and "" are malformed;
// - anything else is text. Its bytes are kept as they came, ESC and invalid UTF-8 included.
// - text ends at its first caret: what follows the caret is dropped (as cwdaemon drops it) and
//   the text asks for its reply when keyed.
Request parse_request(std::string_view datagram);

// The reply to a message that ended in a caret, once it has been keyed: the message without the
// caret, then CR LF, as cwdaemon sends it.
std::string caret_reply(std::string_view text);

// A short name of an unsupported request for a note on the standard error stream, such as
// "SSB way (<ESC>b)".
std::string_view unsupported_name(UnsupportedKind kind);

}  // namespace clatterbox::cwdaemon
