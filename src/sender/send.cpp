// clatterbox-send's run: the text read, then written to a WAV file or played until it has been
// heard, or stopped with the tone fading out.
#include "sender/send.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <iterator>
#include <memory>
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

// Waits until the new stream is flowing steadily before anything is keyed. The first buffers of a
// fresh stream go to the sound server while it is still setting up the stream (a PulseAudio sink
// rewinds and refills when a stream joins it), and a tone that starts in them loses its head: the
// first element comes out cut. The window never meets this because its stream starts long before
// anything is typed. A stream that does not call back at all holds the program for 3 s at most.
void wait_until_flowing(const SoundOutput& output, const SendInterrupt& interrupt) {
    using namespace std::chrono;
    const auto start = steady_clock::now();
    const auto give_up = start + seconds(3);
    while (steady_clock::now() < give_up && interrupt.requested() == 0 &&
           (buffers_played(output) < 16 || steady_clock::now() - start < milliseconds(200))) {
        std::this_thread::sleep_for(milliseconds(2));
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

int run_send(std::span<const std::string_view> args, std::istream& in, std::ostream& out,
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

    std::string text;
    if (socket) {
        // The text comes from the network.
    } else if (options.words.empty()) {
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } else {
        for (std::size_t i = 0; i < options.words.size(); ++i) {
            text += (i == 0 ? "" : " ") + options.words[i];
        }
    }
    if (!interrupt.begin_work()) {
        return signalled(interrupt);
    }
    const std::optional<std::string> device =
        options.device ? options.device : file.on_air.output_device;
    const PreparedText prepared = prepare_text(text, std::nullopt);

    if (options.wav) {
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

    // Nothing to draw. The repaint requests only count: the sound thread asks after every buffer
    // while the Keyer is busy, so a count that stops moving is the hint to look at the Keyer.
    // This keeps this thread off the Keyer's lock while sending: a normal-priority thread that is
    // preempted while holding it would hold up the real-time audio thread behind it.
    auto repaints = std::make_shared<std::atomic<std::uint64_t>>(0);
    SoundStart sound =
        start_sound([repaints] { repaints->fetch_add(1, std::memory_order_relaxed); }, device);
    // The status is the one line about the sound, a missing output included.
    err << sound.status.text() << "\n";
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
    if (playing != nullptr) {
        wait_until_flowing(*playing->output, interrupt);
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
    sound.keyer.with_lock([&](Keyer& k) noexcept { k.set_params(keyer_params(settings)); });
    // A text longer than the queue's bound is fed in as sending makes room.
    const std::span<const char32_t> chars(prepared.chars);
    std::size_t fed = feed_queue(sound.keyer, chars);
    // A stop request is looked for every 2 ms, well within one device buffer; the Keyer only
    // every 10 ms, and only once the sound thread has stopped asking for repaints.
    std::uint64_t seen = repaints->load(std::memory_order_relaxed);
    for (int tick = 1;; ++tick) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        if (interrupt.requested() != 0) {
            // As Escape in the window: the queue is emptied and the tone fades out over its
            // release ramp, which plays out before the stream is closed.
            sound.keyer.with_lock([](Keyer& k) noexcept { k.stop(); });
            until_heard();
            return signalled(interrupt);
        }
        if (tick % 5 != 0) {
            continue;
        }
        if (fed < chars.size()) {
            fed += feed_queue(sound.keyer, chars.subspan(fed));
            continue;
        }
        const std::uint64_t now = repaints->load(std::memory_order_relaxed);
        // With PTT the transmission ends when its tail has passed, after the last character.
        if (now == seen &&
            !sound.keyer.with_lock([](Keyer& k) noexcept { return k.is_busy() || k.ptt_on(); })) {
            break;
        }
        seen = now;
    }
    until_heard();
    return done_status;
}

}  // namespace clatterbox
