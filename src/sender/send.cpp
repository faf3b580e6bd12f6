// clatterbox-send's run: the text read and keyed as it comes, or read whole and written to a WAV
// file; played until it has been heard, or stopped with the tone fading out.
#include "sender/send.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <iostream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <variant>

#include "audio/silent_clock.h"
#include "audio/sound.h"
#include "audio/wav_writer.h"
#include "keyer/keyer.h"
#include "keyer/morse.h"
#include "keyer/notice.h"
#include "keyer/signs.h"
#include "keyer/utf8.h"
#include "keying/keying_config.h"
#include "keying/keying_start.h"
#include "platform/serial_port.h"
#include "sender/send_args.h"
#include "sender/send_listen.h"
#include "settings/settings_rules.h"

namespace clatterbox {

namespace {

// Characters handed to the Keyer per lock hold while a long text is fed in.
constexpr std::size_t SEND_CHUNK = 2048;

namespace fs = std::filesystem;

// Bytes read ahead of what the run has prepared, and prepared characters ahead of the Keyer's
// queue: input faster than the keying (a file, `yes`) waits in the pipe, not in memory.
constexpr std::size_t READ_AHEAD = 1 << 20;
constexpr std::size_t PREPARED_AHEAD = 1 << 16;
// How long the end of a run waits for a read under way to return before letting it go: a
// terminal or a silent pipe may never answer, and the process is about to end.
constexpr auto READER_GRACE = std::chrono::milliseconds(100);

// The text's input read on a thread of its own, so that the run goes on feeding the Keyer and
// looking for stop requests while a read waits for the next line or key.
class InputReader {
  public:
    explicit InputReader(std::unique_ptr<TextInput> input)
        : shared_(std::make_shared<Shared>()), input_(std::move(input)) {
        // The thread holds the input and the shared state: when it has to be let go at the end
        // of the run, both live on with it until the process ends.
        thread_ = std::thread([shared = shared_, input = input_] { read_all(*shared, *input); });
    }
    InputReader(const InputReader&) = delete;
    InputReader& operator=(const InputReader&) = delete;
    ~InputReader() {
        input_->restore_terminal();
        std::unique_lock lock(shared_->mutex);
        shared_->stop = true;
        shared_->changed.notify_all();
        const bool done =
            shared_->changed.wait_for(lock, READER_GRACE, [this] { return shared_->done; });
        lock.unlock();
        if (done) {
            thread_.join();
        } else {
            thread_.detach();
        }
    }

    struct Taken {
        std::string bytes;
        bool ended = false;
        std::string error;
    };
    // What has been read since the last call; never waits for the input.
    Taken take() {
        Taken taken;
        const std::lock_guard lock(shared_->mutex);
        taken.bytes.swap(shared_->bytes);
        taken.ended = shared_->ended;
        taken.error = shared_->error;
        shared_->changed.notify_all();
        return taken;
    }

  private:
    struct Shared {
        std::mutex mutex;
        std::condition_variable changed;
        std::string bytes;  // read, not yet taken
        bool ended = false;
        std::string error;
        bool stop = false;  // the run is over: read no more
        bool done = false;  // the thread has returned from its last read
    };

    static void read_all(Shared& shared, TextInput& input) {
        for (;;) {
            {
                std::unique_lock lock(shared.mutex);
                shared.changed.wait(
                    lock, [&] { return shared.stop || shared.bytes.size() < READ_AHEAD; });
                if (shared.stop) {
                    break;
                }
            }
            InputRead read = input.read();
            const std::lock_guard lock(shared.mutex);
            shared.bytes += read.bytes;
            if (read.ended) {
                shared.ended = true;
                shared.error = std::move(read.error);
                break;
            }
        }
        const std::lock_guard lock(shared.mutex);
        shared.done = true;
        shared.changed.notify_all();
    }

    std::shared_ptr<Shared> shared_;
    std::shared_ptr<TextInput> input_;
    std::thread thread_;
};

// A stream read as a pipe is: what one read of its buffer gives, up to the end.
class StreamInput final : public TextInput {
  public:
    explicit StreamInput(std::istream& in) : in_(in) {}
    InputRead read() override {
        InputRead result;
        result.bytes.resize(65536);
        in_.read(result.bytes.data(), static_cast<std::streamsize>(result.bytes.size()));
        result.bytes.resize(static_cast<std::size_t>(in_.gcount()));
        result.ended = !in_;
        return result;
    }

  private:
    std::istream& in_;
};

// All of the input, for a file that needs the whole text before it is written.
InputRead read_whole(TextInput& input) {
    InputRead whole;
    while (!whole.ended) {
        InputRead read = input.read();
        whole.bytes += read.bytes;
        whole.ended = read.ended;
        whole.error = std::move(read.error);
    }
    return whole;
}

bool is_ascii_alnum(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Waits until the new stream is flowing steadily before anything is keyed. The first buffers of a
// fresh stream go to the sound server while it is still setting up the stream (a PulseAudio sink
// rewinds and refills when a stream joins it), and a tone that starts in them loses its head: the
// first element comes out cut (by up to 7 ms here when keyed before the first callback). The
// server takes a burst of buffers at once to fill its queue, and on an idle null sink then stops
// calling back for up to 2 s: two buffers past a full queue have come at the stream's own pace,
// after any such stall. Measured with the null sink running and idle: one buffer was already
// enough for a whole first element. The window never meets this because its stream starts long
// before anything is typed. A stream that does not call back at all holds the program for 3 s at
// most.
//
// With `keying` (a key line, PTT or a rig) it waits as long as it always has, 16 buffers and
// 200 ms: the lines follow the heard timeline, whose stamps of a stream only just flowing placed
// a rig's PTT 2.2 ms late against its lead through the short real-time queue (1.3 ms after
// 200 ms, as with the longer queue).
void wait_until_flowing(const SoundOutput& output, const SendInterrupt& interrupt, bool keying) {
    using namespace std::chrono;
    const std::uint64_t flowing =
        keying ? 16 : std::uint64_t{buffering_of(output).queued_periods} + 2;
    const auto settled = steady_clock::now() + (keying ? milliseconds(200) : milliseconds(0));
    const auto give_up = steady_clock::now() + seconds(3);
    while (steady_clock::now() < give_up && interrupt.requested() == 0 &&
           (buffers_played(output) < flowing || steady_clock::now() < settled)) {
        std::this_thread::sleep_for(milliseconds(1));
    }
}

int signalled(const SendInterrupt& interrupt) {
    return SEND_SIGNALLED_BASE + interrupt.requested();
}

// "12 h 25 min", "3 min 20 s", "8 s": a length of sound for a message.
std::string spoken_length(std::uint64_t frames) {
    const std::uint64_t s = frames / WAV_RATE;
    if (s >= 3600) {
        return std::to_string(s / 3600) + " h " + std::to_string(s % 3600 / 60) + " min";
    }
    if (s >= 60) {
        return std::to_string(s / 60) + " min " + std::to_string(s % 60) + " s";
    }
    return std::to_string(s) + " s";
}

}  // namespace

std::size_t unfinished_tail(std::string_view text) noexcept {
    // A prosign is letters and digits alone between its brackets, so nothing before the last "<"
    // can become part of one.
    if (const auto open = text.rfind('<'); open != std::string_view::npos) {
        const std::string_view letters = text.substr(open + 1);
        if (letters.size() <= PROSIGN_MAX_LETTERS &&
            std::all_of(letters.begin(), letters.end(), is_ascii_alnum)) {
            return text.size() - open;
        }
    }
    // A sequence cut off by the end: its lead byte within the last three, the bytes after it
    // fitting so far (else it is ill-formed whatever follows).
    const std::size_t n = text.size();
    for (std::size_t back = std::min<std::size_t>(3, n); back >= 1; --back) {
        const std::string_view tail = text.substr(n - back);
        if (utf8_lead(static_cast<unsigned char>(tail[0])).length > back) {
            const Utf8Decoded decoded = decode_utf8(tail);
            return !decoded.scalar && decoded.length == back ? back : 0;
        }
    }
    return 0;
}

PreparedText StreamedText::prepare(std::string_view text) {
    PreparedText prepared = prepare_text(text, previous_);
    if (!prepared.chars.empty()) {
        previous_ = prepared.chars.back();
    }
    return prepared;
}

PreparedText StreamedText::take(std::string_view piece) {
    held_.append(piece);
    const std::size_t keep = unfinished_tail(held_);
    PreparedText prepared = prepare(std::string_view(held_).substr(0, held_.size() - keep));
    held_.erase(0, held_.size() - keep);
    return prepared;
}

PreparedText StreamedText::finish() {
    PreparedText prepared = prepare(held_);
    held_.clear();
    return prepared;
}

std::size_t feed_queue(KeyerHandle& keyer, std::span<const char32_t> chars) {
    std::size_t fed = 0;
    while (fed < chars.size()) {
        const std::span<const char32_t> chunk =
            chars.subspan(fed, std::min(SEND_CHUNK, chars.size() - fed));
        const std::size_t queued =
            keyer.with_lock([&](Keyer& k) noexcept { return k.enqueue(chunk); });
        fed += queued;
        if (queued < chunk.size()) {
            break;  // full: the rest waits for the next call
        }
    }
    return fed;
}

int run_send(std::span<const std::string_view> args, const OpenInput& open_input, std::ostream& out,
             std::ostream& err, SendInterrupt& interrupt) {
    const ParsedArgs parsed = parse_send_args(args);
    if (!parsed.error.empty()) {
        err << "clatterbox-send: " << parsed.error << "\n"
            << "Try 'clatterbox-send --help'.\n";
        return SEND_BAD_USAGE;
    }
    const SendOptions& options = parsed.options;
    if (options.help) {
        out << send_usage();
        return SEND_OK;
    }
    if (options.list_devices) {
        const OutputList outputs = list_outputs();
        if (!outputs.no_sound.empty()) {
            err << "No sound (" << outputs.no_sound << "): no outputs to list\n";
            return SEND_NO_SOUND;
        }
        for (const std::string& name : outputs.names) {
            out << name << "\n";
        }
        return SEND_OK;
    }

    // The port first: when it cannot be had there is nothing to start the sound for.
    std::unique_ptr<net::UdpSocket> socket;
    if (options.listen) {
        net::BindResult bound = net::bind_udp(*options.listen);
        if (!bound.socket) {
            err << "clatterbox-send: " << bound.error << "\n";
            return SEND_BAD_USAGE;
        }
        socket = std::move(bound.socket);
    }

    // The settings file and the keying next, before any text is waited for: a key port named on
    // the command line that cannot be opened ends the run at once.
    const SettingsFile file = load_settings_file();
    for (const std::string& note : file.notes) {
        err << "clatterbox-send: " << note << "\n";
    }
    const Settings settings = settings_for_run(file.settings, options);
    const OnAirForRun on_air = on_air_for_run(file.on_air, options);
    if (!on_air.error.empty()) {
        err << "clatterbox-send: " << on_air.error << "\n";
        return SEND_BAD_USAGE;
    }
    // A WAV file keys nothing: the file's keying stays off, and asking for it is a usage error.
    const KeyingConfig keying_settings =
        options.wav ? KeyingConfig{} : keying_config(on_air.on_air);
    if (options.wav && (options.key_port || options.rig)) {
        err << "clatterbox-send: --wav writes a file and keys nothing: it cannot be used with "
            << (options.key_port ? "--key-port" : "--rig") << "\n";
        return SEND_BAD_USAGE;
    }
    // Opened here and handed to the keying: each open raises both lines for a moment.
    std::optional<SerialPort> port;
    if (options.key_port && keying_settings.port) {
        std::string error;
        port = SerialPort::open(*keying_settings.port, error);
        if (!port) {
            err << "clatterbox-send: Key: " << *keying_settings.port
                << " cannot be opened: " << error << "\n";
            return SEND_BAD_USAGE;
        }
    }

    // The text: the words, or standard input. A file needs all of it before it is written; sounded,
    // it is keyed as it is read, so nothing of it is read before the work begins.
    const bool from_input = !socket && options.words.empty();
    std::string text;
    std::string input_error;
    if (from_input && options.wav) {
        InputRead whole = read_whole(*open_input(TerminalKeys::as_lines));
        text = std::move(whole.bytes);
        input_error = std::move(whole.error);
    } else {
        for (std::size_t i = 0; i < options.words.size(); ++i) {
            text += (i == 0 ? "" : " ") + options.words[i];
        }
    }
    if (!input_error.empty()) {
        err << "clatterbox-send: standard input: " << input_error << "\n";
    }
    const std::optional<std::string> device =
        options.device ? options.device : file.on_air.output_device;
    const PreparedText prepared = prepare_text(text, std::nullopt);

    if (options.wav) {
        if (!interrupt.begin_work()) {
            return signalled(interrupt);
        }
        if (prepared.dropped > 0) {
            err << dropped_notice(prepared.dropped) << "\n";
        }
        const std::uint64_t frames = wav_frames(settings, prepared.chars);
        if (frames > WAV_MAX_FRAMES) {
            err << "clatterbox-send: " << *options.wav << " not written: the text takes "
                << spoken_length(frames) << " to send, and a WAV file holds at most "
                << spoken_length(WAV_MAX_FRAMES) << "\n";
            return SEND_FAILED;
        }
        const WavFileResult written =
            write_wav_file(fs::path(*options.wav), settings, prepared.chars,
                           [&interrupt] { return interrupt.requested() != 0; });
        switch (written.result) {
            case WavResult::written:
                return SEND_OK;
            case WavResult::interrupted:
                return signalled(interrupt);
            case WavResult::failed:
                break;
        }
        err << "clatterbox-send: could not write " << *options.wav << ": " << written.error << "\n";
        return SEND_FAILED;
    }

    // Nothing to draw. The repaint requests only count: the sound thread asks after each buffer
    // that renders a change (an element, PTT, the sending starting or ending), so a count that
    // moves is the hint to look at the Keyer. This keeps this thread off the Keyer's lock through
    // every element: a normal-priority thread that is preempted while holding it would hold up
    // the real-time audio thread behind it.
    auto repaints = std::make_shared<std::atomic<std::uint64_t>>(0);
    SoundStart sound =
        start_sound([repaints] { repaints->fetch_add(1, std::memory_order_relaxed); }, device);
    // The status is the one line about the sound, a missing output included.
    err << sound.status.text() << "\n";
    // Until here a stop request ends the process at once: a stream that is still being set up
    // (the sound server may take seconds for a new one) needs no tidying. Standard input keeps it
    // so until its first text comes: until then nothing has been keyed, no PTT is on, and closing
    // a stream that has only just begun can take the sound server a second or more.
    if (!from_input && !interrupt.begin_work()) {
        return signalled(interrupt);
    }
    const auto* playing = std::get_if<SoundPlaying>(&sound.status.state);
    // A chosen output that is not there: the text is sent at its pace on the silent clock (what
    // else it keys goes on as timed) and the run ends as one without sound.
    const bool missing =
        playing == nullptr && device &&
        std::get<SoundSilent>(sound.status.state).reason == device_not_found_reason(*device);
    if (playing == nullptr && !missing && !keying_settings.any()) {
        // Nothing would be heard and nothing written: say so at once instead of waiting out the
        // text in silence and reporting success.
        return SEND_NO_SOUND;
    }
    const int done_status = missing ? SEND_NO_SOUND : SEND_OK;
    // The silent clock renders SILENT_CLOCK_AHEAD ahead of the present: what it rendered is heard
    // (and keyed on the lines) that much later.
    auto until_heard = [playing] {
        if (playing != nullptr) {
            wait_until_heard(*playing->output);
        } else {
            std::this_thread::sleep_for(SILENT_CLOCK_AHEAD + std::chrono::milliseconds(10));
        }
    };
    // The keying follows the tone as heard, on the silent clock too. Its PTT lead holds the first
    // mark back, the tone included, so nothing of it is clipped. It goes first on every way out
    // of this function (declared last): key up at once, PTT off, the rig told.
    if (const std::optional<PttTiming> ptt = ptt_timing(keying_settings)) {
        sound.keyer.with_lock([&](Keyer& k) noexcept { k.set_ptt(*ptt); });
    }
    // The reader is made further down; declared here so that the keying ends before it on the way
    // out: letting go of a read that waits may take READER_GRACE, the key and PTT may not.
    std::unique_ptr<InputReader> reader;
    std::unique_ptr<Keying> keying;
    if (keying_settings.any()) {
        keying = start_keying(on_air.on_air, make_heard_source(sound.keyer, sound.heard),
                              KeyingHooks{raise_to_audio_priority,
                                          {},
                                          [&err](const std::string& line) {
                                              err << "clatterbox-send: " << line << "\n";
                                              err.flush();
                                          }},
                              std::move(port));
        if (keying) {
            err << keying->status() << "\n";
        }
    }
    if (prepared.dropped > 0) {
        err << dropped_notice(prepared.dropped) << "\n";
    }
    err.flush();
    // Standard input is read while the stream settles, so that its first line is keyed as soon as
    // the stream flows. The terminal gets its mode back on every way out of this function.
    if (from_input) {
        reader = std::make_unique<InputReader>(open_input(TerminalKeys::as_typed));
    }
    if (playing != nullptr) {
        wait_until_flowing(*playing->output, interrupt, keying_settings.any());
    }
    if (interrupt.requested() != 0) {
        return signalled(interrupt);
    }
    if (socket) {
        err << "Listening on " << options.listen->host << ":" << socket->port() << "\n";
        err.flush();
        const int status = listen_loop(sound.keyer, *socket, settings, err, interrupt, until_heard,
                                       ListenKeying{keying.get(), ptt_timing(keying_settings)});
        return status == SEND_OK ? done_status : status;
    }
    // The weighting is the settings file's, or --weighting's laid over it.
    KeyerParams params = keyer_params(settings);
    params.weighting = on_air.on_air.weighting;
    sound.keyer.with_lock([&](Keyer& k) noexcept { k.set_params(params); });
    // What is prepared and not yet queued: a text longer than the queue's bound is fed in as
    // sending makes room, and standard input as it is read.
    std::vector<char32_t> chars = prepared.chars;
    std::size_t fed = feed_queue(sound.keyer, chars);
    StreamedText streamed;
    std::size_t dropped = 0;
    bool input_ended = reader == nullptr;
    bool working = !from_input;
    // Takes what has been read, while little waits to be queued; true when it brought characters.
    auto take_input = [&]() {
        if (input_ended || chars.size() - fed > PREPARED_AHEAD) {
            return false;
        }
        InputReader::Taken taken = reader->take();
        if (taken.bytes.empty() && !taken.ended) {
            return false;
        }
        if (!working && !interrupt.begin_work()) {
            return false;  // a stop request came first: the loop sees it
        }
        working = true;
        if (fed == chars.size()) {
            chars.clear();
            fed = 0;
        }
        PreparedText now = streamed.take(taken.bytes);
        if (taken.ended) {
            PreparedText tail = streamed.finish();
            now.chars.insert(now.chars.end(), tail.chars.begin(), tail.chars.end());
            now.dropped += tail.dropped;
            input_ended = true;
        }
        dropped += now.dropped;
        chars.insert(chars.end(), now.chars.begin(), now.chars.end());
        if (taken.ended) {
            // Once, for the whole input, as for a text given whole.
            if (!taken.error.empty()) {
                err << "clatterbox-send: standard input: " << taken.error << "\n";
            }
            if (dropped > 0) {
                err << dropped_notice(dropped) << "\n";
            }
            err.flush();
        }
        return !now.chars.empty();
    };
    // A stop request is looked for every 2 ms, well within one device buffer, and so is new
    // input; the Keyer only every 10 ms, once the input has ended, and then only after the sound
    // thread asked for a repaint (the last change of the sending is followed by one), when the
    // input has just ended (nothing may have been sent), and once a second whatever comes.
    std::uint64_t seen = repaints->load(std::memory_order_relaxed);
    bool ended_seen = false;
    for (int tick = 1;; ++tick) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        if (interrupt.requested() != 0) {
            // As Escape in the window: the queue is emptied and the tone fades out over its
            // release ramp, which plays out before the stream is closed.
            sound.keyer.with_lock([](Keyer& k) noexcept { k.stop(); });
            until_heard();
            return signalled(interrupt);
        }
        if (take_input()) {
            fed += feed_queue(sound.keyer, std::span<const char32_t>(chars).subspan(fed));
            seen = repaints->load(std::memory_order_relaxed);
            continue;
        }
        if (tick % 5 != 0) {
            continue;
        }
        if (fed < chars.size()) {
            fed += feed_queue(sound.keyer, std::span<const char32_t>(chars).subspan(fed));
            continue;
        }
        const std::uint64_t now = repaints->load(std::memory_order_relaxed);
        const bool changed = now != seen;
        seen = now;
        if (!input_ended) {
            continue;
        }
        const bool look = changed || !std::exchange(ended_seen, true) || tick % 500 == 0;
        // With PTT the transmission ends when its tail has passed, after the last character.
        if (look &&
            !sound.keyer.with_lock([](Keyer& k) noexcept { return k.is_busy() || k.ptt_on(); })) {
            break;
        }
    }
    until_heard();
    return done_status;
}

int run_send(std::span<const std::string_view> args, std::istream& in, std::ostream& out,
             std::ostream& err, SendInterrupt& interrupt) {
    return run_send(
        args, [&in](TerminalKeys) { return std::make_unique<StreamInput>(in); }, out, err,
        interrupt);
}

}  // namespace clatterbox
