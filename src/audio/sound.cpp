// start_sound with SDL2's audio: the default output device in its own default configuration, the
// stream that runs the audio callback, and the report of a lost device.
#include <SDL.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <variant>

#ifdef __linux__
#include <pthread.h>
#include <sched.h>
#endif
#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif

#include "audio/converters.h"
#include "audio/heard_time.h"
#include "audio/output_latency.h"
#include "audio/silent_clock.h"
#include "audio/sound.h"
#include "audio/stream_callback.h"

namespace clatterbox {

// The running stream. Built on the window thread; its callback state is then touched only by
// SDL's audio thread until the device is closed. Lives inside a shared_ptr, so its address is
// stable for SDL's callback and event watch.
class SoundOutput {
  public:
    SoundOutput() = default;
    SoundOutput(const SoundOutput&) = delete;
    SoundOutput& operator=(const SoundOutput&) = delete;

    ~SoundOutput() {
        // Closing waits for the audio thread to finish its callback, so the state below is not
        // pulled from under it. The watch goes after, and SDL's audio last.
        if (device != 0) {
            SDL_CloseAudioDevice(device);
        }
        if (watching) {
            SDL_DelEventWatch(&SoundOutput::on_event, this);
        }
        SDL_QuitSubSystem(SUBSYSTEMS);
    }

    static constexpr Uint32 SUBSYSTEMS = SDL_INIT_AUDIO | SDL_INIT_EVENTS;

    // SDL's audio thread, once per device buffer (never while the device is paused).
    static void SDLCALL on_audio(void* userdata, Uint8* stream, int len) {
        auto* self = static_cast<SoundOutput*>(userdata);
        if (!self->priority_raised) {
            self->priority_raised = true;
            raise_audio_thread_priority();
        }
        // Once the device is lost SDL keeps calling on its own rough schedule; the silent clock
        // renders instead, so this only writes silence.
        const bool lost = self->lost.load(std::memory_order_acquire);
        std::visit(
            [&](auto& state) {
                using State = std::decay_t<decltype(state)>;
                if constexpr (!std::is_same_v<State, std::monostate>) {
                    using Sample = decltype(state.convert(0.0f));
                    std::span<Sample> device(reinterpret_cast<Sample*>(stream),
                                             static_cast<std::size_t>(len) / sizeof(Sample));
                    if (lost) {
                        std::fill(device.begin(), device.end(), state.convert(0.0f));
                    } else {
                        run_stream_callback(state, device);
                    }
                }
            },
            self->state);
        self->buffers.fetch_add(1, std::memory_order_release);
    }

    // Whichever thread pushes the event: SDL calls event watches from SDL_PushEvent, which for a
    // lost device is SDL's audio or device-detection thread, not the thread that pumps events.
    // The stream is not reopened; the status says the device was removed, and the silent clock
    // takes over the Keyer so that the sending keeps its pace.
    static int SDLCALL on_event(void* userdata, SDL_Event* event) {
        auto* self = static_cast<SoundOutput*>(userdata);
        if (event->type == SDL_AUDIODEVICEREMOVED && event->adevice.iscapture == 0 &&
            event->adevice.which == self->device) {
            // SDL gives no text of its own for a lost device.
            std::fputs("clatterbox: sound error: audio device removed\n", stderr);
            self->continue_silently();
        }
        return 1;
    }

    // Once: the callback stops rendering and a silent clock at the device's rate renders
    // instead, in real time, so the Keyer's timing stays as it was made. Nothing is buffered
    // any more, so the window shows the Keyer as it is.
    void continue_silently() {
        if (lost.exchange(true, std::memory_order_acq_rel) || !keyer) {
            return;
        }
        if (heard) {
            keyer.with_lock([&](Keyer&) noexcept { heard->set_latency(0.0); });
        }
        continue_on_silent_clock(keyer, repaint, rate, heard);
        // The status text changed: show it now, also when nothing is being sent.
        if (repaint && *repaint) {
            (*repaint)();
        }
    }

    // SDL gives its audio thread only a nice level on Linux (real time just through RealtimeKit,
    // and then without falling back to the nice level). On a busy machine that was not enough:
    // the thread woke late, the sound server ran dry and elements broke. So the callback asks
    // once, on its own thread, for round-robin real-time scheduling, which root or a user with
    // an rtprio limit (the audio group on many systems) gets; anyone else keeps SDL's nice level.
    // One system call, no waiting; the callback needs a few microseconds per buffer, so real
    // time costs the rest of the system nothing.
    static void raise_audio_thread_priority() noexcept {
#ifdef __linux__
        sched_param param{};
        param.sched_priority = AUDIO_THREAD_RT_PRIORITY;
        pthread_setschedparam(pthread_self(), SCHED_RR, &param);  // EPERM: stays as it was
#endif
    }
    static constexpr int AUDIO_THREAD_RT_PRIORITY = 10;

    SDL_AudioDeviceID device = 0;
    bool watching = false;
    bool priority_raised = false;  // audio thread only
    std::uint32_t rate = 0;
    std::uint16_t buffer_frames = 0;
    std::variant<std::monostate, StreamCallbackState<float>, StreamCallbackState<std::int16_t>,
                 StreamCallbackState<std::int32_t>, StreamCallbackState<std::uint16_t>>
        state;
    std::atomic<std::uint64_t> buffers{0};
    std::atomic<bool> lost{false};
    // For the silent clock that takes over when the device is lost.
    KeyerHandle keyer;
    std::shared_ptr<const RepaintRequest> repaint;
    std::shared_ptr<HeardTimeline> heard;  // guarded by the Keyer's lock
};

std::uint64_t buffers_played(const SoundOutput& output) noexcept {
    return output.buffers.load(std::memory_order_acquire);
}

bool output_lost(const SoundOutput& output) noexcept {
    return output.lost.load(std::memory_order_acquire);
}

double buffer_seconds(const SoundOutput& output) noexcept {
    return output.rate == 0 ? 0.0 : static_cast<double>(output.buffer_frames) / output.rate;
}

namespace {

template <class Sample>
void make_state(SoundOutput& out, KeyerHandle keyer, Sample (*convert)(float) noexcept,
                std::shared_ptr<const RepaintRequest> repaint, std::uint16_t channels,
                std::size_t buffer_samples) {
    StreamCallbackState<Sample> state;
    // Reserved here, on the window thread, so that the callback never allocates for buffers up
    // to twice the requested length.
    state.scratch.reserve(buffer_samples * 2);
    state.keyer = std::move(keyer);
    state.convert = convert;
    state.request_repaint = std::move(repaint);
    state.channels = channels;
    state.heard = out.heard;
    out.state = std::move(state);
}

// Fills the callback state for `format`; false for an unsupported format.
bool make_state_for(SoundOutput& out, SampleFormat format, const KeyerHandle& keyer,
                    const std::shared_ptr<const RepaintRequest>& repaint, std::uint16_t channels,
                    std::size_t buffer_samples) {
    switch (format) {
        case SampleFormat::F32:
            make_state(out, keyer, &convert_f32, repaint, channels, buffer_samples);
            return true;
        case SampleFormat::I16:
            make_state(out, keyer, &convert_i16, repaint, channels, buffer_samples);
            return true;
        case SampleFormat::I32:
            make_state(out, keyer, &convert_i32, repaint, channels, buffer_samples);
            return true;
        case SampleFormat::U16:
            make_state(out, keyer, &convert_u16, repaint, channels, buffer_samples);
            return true;
        case SampleFormat::Unsupported:
            break;
    }
    return false;
}

std::string sdl_error() {
    return SDL_GetError();
}

// SDL's PulseAudio backend asks the server to keep exactly one callback period queued (its
// tlength), so any scheduling delay of a few milliseconds, on either side, underruns: the server
// plays silence and a dot or dash breaks in two. libpulse takes the queue length from
// PULSE_LATENCY_MSEC when a stream connects, so it is set to PULSE_QUEUED_BUFFERS device buffers;
// a value the user set stays as it is. The callback period stays at one device buffer. Window
// thread, before SDL opens the device (nothing else reads the environment then).
void ask_pulse_for_periods(std::uint32_t rate, std::uint16_t frames) {
#ifndef _WIN32
    const char* driver = SDL_GetCurrentAudioDriver();
    if (driver == nullptr || std::string(driver) != "pulseaudio" ||
        std::getenv("PULSE_LATENCY_MSEC") != nullptr || rate == 0) {
        return;
    }
    const std::uint64_t ms =
        (std::uint64_t{PULSE_QUEUED_BUFFERS} * frames * 1000 + rate - 1) / rate;
    setenv("PULSE_LATENCY_MSEC", std::to_string(ms).c_str(), 0);
#else
    (void)rate;
    (void)frames;
#endif
}

// How long after a callback its last frame is heard, the output latency that the window waits
// before it shows a change of the key. PulseAudio keeps PULSE_LATENCY_MSEC in flight, the sink's
// own latency included (SDL asks the server to adjust the latency so): after each callback the
// server holds that much again. Other outputs (WASAPI and the rest): the periods SDL keeps queued
// (output_latency.h). Window thread, after ask_pulse_for_periods.
double output_latency_seconds(std::uint32_t rate, std::uint16_t frames) {
#ifndef _WIN32
    const char* driver = SDL_GetCurrentAudioDriver();
    const char* ms = std::getenv("PULSE_LATENCY_MSEC");
    if (driver != nullptr && std::string(driver) == "pulseaudio" && ms != nullptr) {
        char* end = nullptr;
        const double value = std::strtod(ms, &end);
        if (end != ms && value > 0.0 && value < 10000.0) {
            return value / 1000.0;
        }
    }
#endif
    return rate == 0 ? 0.0 : static_cast<double>(WASAPI_QUEUED_BUFFERS) * frames / rate;
}

// SDL's audio thread asks for SDL_THREAD_PRIORITY_TIME_CRITICAL as it starts. On Linux that is
// only a nice level unless this hint asks for real time, which SDL then requests from
// RealtimeKit over D-Bus, as desktop audio programs do: the way an ordinary user's thread gets
// real-time scheduling (root gets it from raise_audio_thread_priority without RealtimeKit). SDL
// sets the RLIMIT_RTTIME that RealtimeKit requires; the callback takes microseconds, far below
// it. On Windows the hint changes nothing: SDL sets THREAD_PRIORITY_TIME_CRITICAL there anyway.
// A value the user set in the environment wins over this default.
void ask_for_realtime_audio_thread() {
    SDL_SetHintWithPriority(SDL_HINT_THREAD_FORCE_REALTIME_TIME_CRITICAL, "1", SDL_HINT_DEFAULT);
}

// Windows: the WASAPI buffer's length in device periods, kept full (see output_latency.h). A
// value in the environment wins over this default.
void ask_wasapi_for_periods() {
#ifdef _WIN32
    SDL_SetHintWithPriority("SDL_WASAPI_QUEUED_PERIODS",
                            std::to_string(WASAPI_QUEUED_BUFFERS).c_str(), SDL_HINT_DEFAULT);
#endif
}

// Whether the variable is present, an empty value included. On Windows the process environment
// is asked, not the C runtime's copy, which cannot hold an empty value.
bool env_present(const char* name) {
#ifdef _WIN32
    return GetEnvironmentVariableA(name, nullptr, 0) > 0;
#else
    return std::getenv(name) != nullptr;
#endif
}

}  // namespace

SoundStart start_sound(RepaintRequest request_repaint) {
    auto repaint = std::make_shared<const RepaintRequest>(std::move(request_repaint));
    auto silent = [&](std::string reason) {
        return SoundStart{start_silent_clock(*repaint), SoundStatus{SoundSilent{std::move(reason)}},
                          nullptr};
    };

    if (env_present("CLATTERBOX_NO_SOUND")) {
        return silent("turned off");
    }
    // Reference-counted, so it does not disturb the window's own SDL_Init(SDL_INIT_VIDEO). The
    // event subsystem is taken too: it owns the lock that guards the event watch against removal.
    if (SDL_InitSubSystem(SoundOutput::SUBSYSTEMS) != 0) {
        return silent("no output device");
    }
    // From here every exit that does not return a playing stream releases the subsystems through
    // the SoundOutput's destructor.
    auto out = std::make_shared<SoundOutput>();

    SDL_AudioSpec want{};
    std::string label;
    char* name = nullptr;
    const bool known = SDL_GetDefaultAudioInfo(&name, &want, 0) == 0;
    if (known) {
        label = name != nullptr && *name != '\0' ? name : "default output";
        SDL_free(name);
    } else {
        // Drivers such as dummy and disk cannot tell their default configuration: let SDL choose
        // when opening, and take what it obtained.
        if (SDL_GetNumAudioDevices(0) == 0) {
            return silent("no output device");
        }
        label = "default output";
        want.freq = 48000;
        want.format = AUDIO_F32SYS;
        want.channels = 2;
    }

    const DeviceFormat wanted_format = describe_sdl_format(want.format);
    if (known && wanted_format.format == SampleFormat::Unsupported) {
        return silent(unsupported_format_reason(wanted_format.name));
    }
    if (want.freq <= 0 || want.channels == 0) {
        return silent("no output device");
    }

    want.samples = device_buffer_frames(static_cast<std::uint32_t>(want.freq));
    want.callback = &SoundOutput::on_audio;
    want.userdata = out.get();
    ask_pulse_for_periods(static_cast<std::uint32_t>(want.freq), want.samples);
    ask_for_realtime_audio_thread();
    ask_wasapi_for_periods();
    SDL_AudioSpec have{};
    // The device opens paused: SDL does not call the callback until it is unpaused below, so the
    // callback state can be filled in after opening. With a known configuration no change is
    // allowed, so SDL plays the device's own format without converting.
    out->device =
        SDL_OpenAudioDevice(nullptr, 0, &want, &have, known ? 0 : SDL_AUDIO_ALLOW_ANY_CHANGE);
    if (out->device == 0) {
        return silent(sdl_error());
    }
    if (!known) {
        want.freq = have.freq;
        want.format = have.format;
        want.channels = have.channels;
    }
    const DeviceFormat format = describe_sdl_format(want.format);
    if (format.format == SampleFormat::Unsupported) {
        return silent(unsupported_format_reason(format.name));
    }

    out->rate = static_cast<std::uint32_t>(want.freq);
    out->buffer_frames = have.samples != 0 ? have.samples : want.samples;
    KeyerHandle keyer = KeyerHandle::make(out->rate);
    out->keyer = keyer;
    out->repaint = repaint;
    out->heard = std::make_shared<HeardTimeline>(
        out->rate, output_latency_seconds(out->rate, out->buffer_frames));
    std::shared_ptr<const HeardTimeline> heard = out->heard;
    make_state_for(*out, format.format, keyer, repaint, want.channels,
                   static_cast<std::size_t>(out->buffer_frames) * want.channels);

    SDL_AddEventWatch(&SoundOutput::on_event, out.get());
    out->watching = true;
    SDL_PauseAudioDevice(out->device, 0);
    return SoundStart{std::move(keyer), SoundStatus{SoundPlaying{std::move(out), std::move(label)}},
                      std::move(heard)};
}

}  // namespace clatterbox
