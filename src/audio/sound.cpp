// start_sound with SDL2's audio: the sound configured from the default output device or a named
// one, the output built complete from that configuration (the device opened paused), then
// started; its callback, the report of a lost device, the wait until what was rendered has been
// heard, the list of outputs, and the one reopening on another output.
#include <SDL.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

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
#include "audio/output_buffering.h"
#include "audio/rest.h"
#include "audio/silent_clock.h"
#include "audio/sound.h"
#include "audio/stream_callback.h"
#include "keyer/heard_time.h"

namespace clatterbox {

namespace {

// SDL's audio and event subsystems, held from the first question about the device until the
// output is gone. Reference-counted by SDL, so it does not disturb the window's own
// SDL_Init(SDL_INIT_VIDEO). The event subsystem is taken too: it owns the lock that guards the
// event watch against removal.
class SdlAudio {
  public:
    SdlAudio() : held_(SDL_InitSubSystem(SUBSYSTEMS) == 0) {}
    SdlAudio(SdlAudio&& other) noexcept : held_(std::exchange(other.held_, false)) {}
    SdlAudio(const SdlAudio&) = delete;
    SdlAudio& operator=(const SdlAudio&) = delete;
    SdlAudio& operator=(SdlAudio&&) = delete;
    ~SdlAudio() {
        if (held_) {
            SDL_QuitSubSystem(SUBSYSTEMS);
        }
    }

    bool held() const noexcept { return held_; }

  private:
    static constexpr Uint32 SUBSYSTEMS = SDL_INIT_AUDIO | SDL_INIT_EVENTS;
    bool held_;
};

// Everything the output is built from, worked out before SDL opens anything.
struct SoundConfig {
    std::string label;  // the device as the status names it
    // The output's name as SDL lists it, to open it by; none: the default output.
    std::optional<std::string> device;
    // The rate is the existing Keyer's and must stay: SDL converts it to the device's.
    bool fixed_rate = false;
    // The configuration asked of SDL: the device's own default, or, from a driver that cannot
    // tell it, one SDL may change when opening. Its `samples` is the buffering's device buffer;
    // its callback is set when the device is opened.
    SDL_AudioSpec want{};
    bool known = false;  // SDL told the device's own configuration: nothing may change
    OutputBuffering buffering;
    // PulseAudio only: the value this program sets in PULSE_LATENCY_MSEC (none when the user set
    // one), and the queue the server then keeps, the sink's own latency included (SDL asks the
    // server to adjust the latency so): ours, or the user's own valid value.
    std::optional<std::string> pulse_latency_msec;
    std::optional<double> server_queue_seconds;
    std::shared_ptr<const RepaintRequest> repaint;
};

// Whether SDL's driver is PulseAudio's (PipeWire's PulseAudio server included), whose queue the
// buffering sets. SDL's audio initialised (its driver chosen).
#ifndef _WIN32
bool pulse_driver() {
    const char* driver = SDL_GetCurrentAudioDriver();
    return driver != nullptr && std::string(driver) == "pulseaudio";
}
#endif

// How the stream's audio thread will be scheduled, asked before the stream opens: a thread of
// its own asks for the priority the audio thread gets (round-robin real time as the callback's
// first call asks it, else RealtimeKit's as SDL's thread start asks it: raise_to_audio_priority
// asks both) and ends, so that the buffering can count on it. Only through PulseAudio, whose queue
// is measured for either scheduling; every other driver keeps the ordinary buffering. Window
// thread, SDL's audio initialised. RealtimeKit limits how often one user may ask; the probe is one
// more request at each stream's opening.
AudioScheduling probe_audio_scheduling() {
#ifdef __linux__
    if (!pulse_driver()) {
        return AudioScheduling::ordinary;
    }
    bool granted = false;
    std::thread([&granted] { granted = raise_to_audio_priority(); }).join();
    return granted ? AudioScheduling::realtime : AudioScheduling::ordinary;
#else
    return AudioScheduling::ordinary;
#endif
}

// SDL's PulseAudio backend asks the server to keep exactly one callback period queued (its
// tlength), so any scheduling delay of a few milliseconds, on either side, underruns: the server
// plays silence and a dot or dash breaks in two. libpulse takes the queue length from
// PULSE_LATENCY_MSEC when a stream connects, so it is set to the buffering's queue; a value the
// user set stays as it is. The callback period stays at one device buffer. Window thread, SDL's
// audio initialised (its driver chosen).
void configure_server_queue(SoundConfig& config) {
#ifndef _WIN32
    if (!pulse_driver()) {
        return;
    }
    const char* users = std::getenv("PULSE_LATENCY_MSEC");
    if (users == nullptr) {
        const std::uint64_t ms = config.buffering.server_queue_ms();
        config.pulse_latency_msec = std::to_string(ms);
        config.server_queue_seconds = static_cast<double>(ms) / 1000.0;
        return;
    }
    char* end = nullptr;
    const double value = std::strtod(users, &end);
    if (end != users && value > 0.0 && value < 10000.0) {
        config.server_queue_seconds = value / 1000.0;
    }
#else
    (void)config;
#endif
}

// The outputs as SDL lists them. SDL's audio held.
std::vector<std::string> output_names() {
    std::vector<std::string> names;
    const int count = SDL_GetNumAudioDevices(0);
    for (int i = 0; i < count; ++i) {
        const char* name = SDL_GetAudioDeviceName(i, 0);
        names.emplace_back(name != nullptr ? name : "");
    }
    return names;
}

// The default output's configuration and label, or the named output's (`device`); false when
// the configuration cannot be told. The reason for no sound when the name is not listed.
std::optional<std::string> describe_output(SoundConfig& config,
                                           const std::optional<std::string>& device) {
    if (!device) {
        char* name = nullptr;
        config.known = SDL_GetDefaultAudioInfo(&name, &config.want, 0) == 0;
        if (config.known) {
            config.label = name != nullptr && *name != '\0' ? name : "default output";
            SDL_free(name);
        }
        return std::nullopt;
    }
    const std::vector<std::string> names = output_names();
    const std::optional<std::size_t> index = find_output(names, *device);
    if (!index) {
        return device_not_found_reason(*device);
    }
    config.device = *device;
    config.label = *device;
    // Drivers that cannot tell a device's configuration (dummy, disk) give it as zeros.
    SDL_AudioSpec spec{};
    config.known = SDL_GetAudioDeviceSpec(static_cast<int>(*index), 0, &spec) == 0 &&
                   spec.freq > 0 && spec.channels > 0;
    if (config.known) {
        config.want = spec;
    }
    return std::nullopt;
}

// The sound's configuration, or the reason there is no sound: for the default output or the
// named `device`, at the device's own rate or, with `keyer_rate`, at that one. Window thread,
// SDL's audio held.
std::variant<SoundConfig, std::string> configure_sound(
    std::shared_ptr<const RepaintRequest> repaint, const std::optional<std::string>& device,
    std::optional<std::uint32_t> keyer_rate = std::nullopt) {
    SoundConfig config;
    if (auto reason = describe_output(config, device)) {
        return std::move(*reason);
    }
    if (!config.known) {
        // Drivers such as dummy and disk cannot tell their default configuration: SDL chooses
        // when opening, and the output takes what it obtained.
        if (SDL_GetNumAudioDevices(0) == 0) {
            return std::string("no output device");
        }
        if (config.label.empty()) {
            config.label = "default output";
        }
        config.want.freq = 48000;
        config.want.format = AUDIO_F32SYS;
        config.want.channels = 2;
    }
    const DeviceFormat format = describe_sdl_format(config.want.format);
    if (config.known && format.format == SampleFormat::Unsupported) {
        return unsupported_format_reason(format.name);
    }
    if (config.want.freq <= 0 || config.want.channels == 0) {
        return std::string("no output device");
    }
    if (keyer_rate) {
        config.want.freq = static_cast<int>(*keyer_rate);
        config.fixed_rate = true;
    }
    config.buffering =
        output_buffering(static_cast<std::uint32_t>(config.want.freq), probe_audio_scheduling());
    config.want.samples = config.buffering.buffer_frames;
    configure_server_queue(config);
    config.repaint = std::move(repaint);
    return config;
}

// What SDL is asked through the environment and hints, which it reads when it opens the device.
// Window thread, just before opening (nothing else reads the environment then).
void ask_sdl_for(const SoundConfig& config) {
#ifndef _WIN32
    if (config.pulse_latency_msec) {
        setenv("PULSE_LATENCY_MSEC", config.pulse_latency_msec->c_str(), 0);
    }
#endif
    // SDL's audio thread asks for SDL_THREAD_PRIORITY_TIME_CRITICAL as it starts. On Linux that
    // is only a nice level unless this hint asks for real time, which SDL then requests from
    // RealtimeKit over D-Bus, as desktop audio programs do: the way an ordinary user's thread gets
    // real-time scheduling (root gets it from raise_audio_thread_priority without RealtimeKit).
    // SDL sets the RLIMIT_RTTIME that RealtimeKit requires; the callback takes microseconds, far
    // below it. On Windows the hint changes nothing: SDL sets THREAD_PRIORITY_TIME_CRITICAL there
    // anyway. A value the user set in the environment wins over this default.
    SDL_SetHintWithPriority(SDL_HINT_THREAD_FORCE_REALTIME_TIME_CRITICAL, "1", SDL_HINT_DEFAULT);
#ifdef _WIN32
    // The WASAPI buffer's length in device periods, kept full. A value in the environment wins
    // over this default.
    SDL_SetHintWithPriority("SDL_WASAPI_QUEUED_PERIODS",
                            std::to_string(config.buffering.queued_periods).c_str(),
                            SDL_HINT_DEFAULT);
#endif
}

using CallbackState =
    std::variant<std::monostate, StreamCallbackState<float>, StreamCallbackState<std::int16_t>,
                 StreamCallbackState<std::int32_t>, StreamCallbackState<std::uint16_t>>;

// What the callback's rest needs from its output: the rate its silence is counted at, the flag
// the output sets before closing and the one the callback sets while it rests.
struct CallbackRest {
    std::uint32_t rate = 0;
    const std::atomic<bool>* closing = nullptr;
    std::atomic<bool>* resting = nullptr;
};

template <class Sample>
CallbackState callback_state(Sample (*convert)(float) noexcept, KeyerHandle keyer,
                             std::shared_ptr<const RepaintRequest> repaint, std::uint16_t channels,
                             std::size_t buffer_samples, std::shared_ptr<HeardTimeline> heard,
                             const CallbackRest& rest) {
    // Reserved here, on the window thread, so that the callback never allocates for buffers up
    // to twice the requested length.
    std::vector<float> scratch;
    scratch.reserve(buffer_samples * 2);
    return StreamCallbackState<Sample>{.scratch = std::move(scratch),
                                       .keyer = std::move(keyer),
                                       .convert = convert,
                                       .request_repaint = std::move(repaint),
                                       .channels = channels,
                                       .was_busy = false,
                                       .heard = std::move(heard),
                                       .rest = RestCount(rest.rate),
                                       .closing = rest.closing,
                                       .resting = rest.resting};
}

// The callback state for `format`; none for an unsupported format.
CallbackState callback_state_for(SampleFormat format, const KeyerHandle& keyer,
                                 const std::shared_ptr<const RepaintRequest>& repaint,
                                 std::uint16_t channels, std::size_t buffer_samples,
                                 const std::shared_ptr<HeardTimeline>& heard,
                                 const CallbackRest& rest) {
    switch (format) {
        case SampleFormat::F32:
            return callback_state(&convert_f32, keyer, repaint, channels, buffer_samples, heard,
                                  rest);
        case SampleFormat::I16:
            return callback_state(&convert_i16, keyer, repaint, channels, buffer_samples, heard,
                                  rest);
        case SampleFormat::I32:
            return callback_state(&convert_i32, keyer, repaint, channels, buffer_samples, heard,
                                  rest);
        case SampleFormat::U16:
            return callback_state(&convert_u16, keyer, repaint, channels, buffer_samples, heard,
                                  rest);
        case SampleFormat::Unsupported:
            break;
    }
    return {};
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

// The output stream, built complete from its configuration on the window thread: the device is
// opened paused and everything its callback uses is made before `start` lets SDL call back. From
// then on the callback state is touched only by SDL's audio thread until the device is closed.
// Lives inside a shared_ptr, so its address is stable for SDL's callback and event watch.
class SoundOutput {
  public:
    // What a reopened output takes over: the Keyer (its rate is the configuration's) and the
    // heard timeline, when there is one. Empty: the output makes both.
    struct Reuse {
        KeyerHandle keyer;
        std::shared_ptr<HeardTimeline> heard;
    };

    // Opens the configured device, paused, and builds for what SDL obtained: the Keyer at its
    // rate, the heard timeline for its buffering, the callback state for its format. When SDL
    // cannot open it or obtained a format the stream cannot play, `failure` says why, and the
    // output is only for destroying.
    SoundOutput(SdlAudio sdl, const SoundConfig& config, Reuse reuse = {})
        : sdl_(std::move(sdl)),
          opened_(open_paused(config, this)),
          buffering_{static_cast<std::uint32_t>(opened_.have.freq), opened_.have.samples,
                     config.buffering.queued_periods},
          latency_seconds_(config.server_queue_seconds.value_or(buffering_.queued_seconds())),
          heard_seconds_(config.server_queue_seconds
                             ? pulse_mixed_seconds(*config.server_queue_seconds,
                                                   buffering_.buffer_frames, buffering_.rate)
                             : latency_seconds_),
          keyer_(!opened_.failure.empty() ? KeyerHandle()
                 : reuse.keyer            ? std::move(reuse.keyer)
                                          : KeyerHandle::make(buffering_.rate)),
          repaint_(config.repaint),
          heard_(!keyer_       ? nullptr
                 : reuse.heard ? std::move(reuse.heard)
                               : std::make_shared<HeardTimeline>(buffering_.rate, heard_seconds_)),
          state_(keyer_ ? callback_state_for(
                              opened_.format.format, keyer_, repaint_, opened_.have.channels,
                              std::size_t{buffering_.buffer_frames} * opened_.have.channels, heard_,
                              CallbackRest{buffering_.rate, &closing_, &resting_})
                        : CallbackState{}) {}

    SoundOutput(const SoundOutput&) = delete;
    SoundOutput& operator=(const SoundOutput&) = delete;

    ~SoundOutput() {
        // Closing waits for the audio thread to finish its callback, so the state below is not
        // pulled from under it. The watch goes after: once it is removed no report of a lost
        // device runs, so the silent clock that such a report may have started is stopped last
        // of the threads, and SDL's audio after everything (`sdl_`, the first member, goes after
        // the body).
        // A resting callback would hold SDL's close (which takes the device's lock the callback
        // runs under) for good: it is told first that it may rest no more.
        if (keyer_) {
            rest_end(keyer_, closing_);
        }
        if (opened_.device != 0) {
            SDL_CloseAudioDevice(opened_.device);
        }
        if (started_) {
            SDL_DelEventWatch(&SoundOutput::on_event, this);
        }
        std::lock_guard<std::mutex> guard(silent_mutex_);
        silent_.reset();
    }

    // Empty when the output can play; otherwise the reason for no sound.
    const std::string& failure() const noexcept { return opened_.failure; }

    // Window thread, once, on an output without failure: watches for the device's loss, then
    // lets SDL call back.
    void start() {
        SDL_AddEventWatch(&SoundOutput::on_event, this);
        started_ = true;
        SDL_PauseAudioDevice(opened_.device, 0);
    }

    const KeyerHandle& keyer() const noexcept { return keyer_; }
    const std::shared_ptr<HeardTimeline>& heard() const noexcept { return heard_; }
    const OutputBuffering& buffering() const noexcept { return buffering_; }
    double latency_seconds() const noexcept { return latency_seconds_; }
    double heard_seconds() const noexcept { return heard_seconds_; }
    std::uint64_t buffers() const noexcept { return buffers_.load(std::memory_order_acquire); }
    bool lost() const noexcept { return lost_.load(std::memory_order_acquire); }
    bool resting() const noexcept { return resting_.load(std::memory_order_acquire); }

  private:
    struct Opened {
        SDL_AudioDeviceID device = 0;
        // What SDL obtained: the callback's rate, format, channels and buffer length.
        SDL_AudioSpec have{};
        DeviceFormat format;
        std::string failure;
    };

    // Window thread. The device opens paused: SDL does not call back until `start`, so the
    // members after `opened_` are complete before the first callback. With a known configuration
    // no change is allowed, so SDL plays the device's own format without converting.
    static Opened open_paused(const SoundConfig& config, SoundOutput* self) {
        ask_sdl_for(config);
        SDL_AudioSpec want = config.want;
        want.callback = &SoundOutput::on_audio;
        want.userdata = self;
        Opened opened;
        // A rate that must stay is never among the changes allowed.
        const int any = config.fixed_rate
                            ? SDL_AUDIO_ALLOW_ANY_CHANGE & ~SDL_AUDIO_ALLOW_FREQUENCY_CHANGE
                            : SDL_AUDIO_ALLOW_ANY_CHANGE;
        opened.device = SDL_OpenAudioDevice(config.device ? config.device->c_str() : nullptr, 0,
                                            &want, &opened.have, config.known ? 0 : any);
        if (opened.device == 0) {
            opened.failure = SDL_GetError();  // read at once: later SDL calls overwrite it
            return opened;
        }
        if (config.known) {
            opened.have.freq = want.freq;
            opened.have.format = want.format;
            opened.have.channels = want.channels;
        }
        if (opened.have.samples == 0) {
            opened.have.samples = want.samples;
        }
        opened.format = describe_sdl_format(opened.have.format);
        if (opened.format.format == SampleFormat::Unsupported) {
            opened.failure = unsupported_format_reason(opened.format.name);
        }
        return opened;
    }

    // The audio callback, on SDL's audio thread, once per device buffer from `start` until the
    // device is closed. Its contract: one hold of the Keyer's lock per buffer (render_locked),
    // no allocation, no printing and no waiting for anything but that lock; the repaint request
    // it makes must return as promptly (sound.h). Its first call also asks for real-time
    // priority for its thread.
    static void SDLCALL on_audio(void* userdata, Uint8* stream, int len) {
        auto* self = static_cast<SoundOutput*>(userdata);
        if (!self->priority_raised_) {
            self->priority_raised_ = true;
            raise_audio_thread_priority();
        }
        // Once the device is lost SDL keeps calling on its own rough schedule; the silent clock
        // renders instead, so this only writes silence.
        const bool lost = self->lost_.load(std::memory_order_acquire);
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
            self->state_);
        self->buffers_.fetch_add(1, std::memory_order_release);
    }

    // Whichever thread pushes the event: SDL calls event watches from SDL_PushEvent, which for a
    // lost device is SDL's audio or device-detection thread, not the thread that pumps events.
    // The stream is not reopened; the status says the device was removed, and the silent clock
    // takes over the Keyer so that the sending keeps its pace.
    static int SDLCALL on_event(void* userdata, SDL_Event* event) {
        auto* self = static_cast<SoundOutput*>(userdata);
        if (event->type == SDL_AUDIODEVICEREMOVED && event->adevice.iscapture == 0 &&
            event->adevice.which == self->opened_.device) {
            // SDL gives no text of its own for a lost device.
            std::fputs("clatterbox: sound error: audio device removed\n", stderr);
            self->continue_silently();
        }
        return 1;
    }

    // Once: the callback stops rendering and a silent clock at the device's rate renders
    // instead, in real time, so the Keyer's timing stays as it was made. Nothing is buffered
    // any more: the clock renders only its own lead on real time, so the window shows the
    // present.
    void continue_silently() {
        if (lost_.exchange(true, std::memory_order_acq_rel)) {
            return;
        }
        keyer_.with_lock([&](Keyer&) noexcept {
            heard_->set_latency(std::chrono::duration<double>(SILENT_CLOCK_AHEAD).count());
        });
        {
            // Owned, so that closing this output (another output chosen) stops it too.
            std::lock_guard<std::mutex> guard(silent_mutex_);
            silent_ = std::make_unique<SilentClockThread>(
                SilentClock(keyer_, repaint_, buffering_.rate, heard_), buffering_.rate, heard_);
        }
        // The status text changed: show it now, also when nothing is being sent.
        if (repaint_ && *repaint_) {
            (*repaint_)();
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

    SdlAudio sdl_;  // first in, last out
    const Opened opened_;
    // As obtained: the rate, the callback's buffer and the periods queued.
    const OutputBuffering buffering_;
    // From the end of a callback to when its last frame has surely played, for the waits: the
    // server's whole target length where it was told one, otherwise the queued periods.
    const double latency_seconds_;
    // From the end of a callback to when its last frame is heard, for the heard timeline: where
    // the sound server was told a length, when it mixes the frame; otherwise the queued periods.
    const double heard_seconds_;
    // Also for the silent clock that takes over when the device is lost.
    const KeyerHandle keyer_;
    const std::shared_ptr<const RepaintRequest> repaint_;
    const std::shared_ptr<HeardTimeline> heard_;  // guarded by the Keyer's lock
    // Before `state_`, which points at them: the callback's rest (audio/rest.h).
    std::atomic<bool> closing_{false};
    std::atomic<bool> resting_{false};
    CallbackState state_;           // audio thread only, once started
    bool started_ = false;          // window thread only
    bool priority_raised_ = false;  // audio thread only
    std::atomic<std::uint64_t> buffers_{0};
    std::atomic<bool> lost_{false};

    // The clock that renders once the device is lost: started by the report of the loss (on
    // SDL's thread), stopped by the destructor (window thread).
    std::mutex silent_mutex_;
    std::unique_ptr<SilentClockThread> silent_;
};

const OutputBuffering& buffering_of(const SoundOutput& output) noexcept {
    return output.buffering();
}

std::uint64_t buffers_played(const SoundOutput& output) noexcept {
    return output.buffers();
}

// The line thread's real-time priority: the audio callback's, so neither holds the other up.
constexpr int LINE_THREAD_RT_PRIORITY = 10;

bool raise_to_audio_priority() noexcept {
#ifdef __linux__
    // As the audio callback asks: round-robin real time where the user may have it (root, an
    // rtprio limit), else through SDL, which asks RealtimeKit for it.
    sched_param param{};
    param.sched_priority = LINE_THREAD_RT_PRIORITY;
    if (pthread_setschedparam(pthread_self(), SCHED_RR, &param) == 0) {
        return true;
    }
    SDL_SetHintWithPriority(SDL_HINT_THREAD_FORCE_REALTIME_TIME_CRITICAL, "1", SDL_HINT_DEFAULT);
    if (SDL_SetThreadPriority(SDL_THREAD_PRIORITY_TIME_CRITICAL) != 0) {
        return false;
    }
    // The kernel is asked, not pthread_getschedparam: glibc answers that from what it cached when
    // SDL first asked, before RealtimeKit changed the thread from outside. RealtimeKit's
    // policy carries SCHED_RESET_ON_FORK.
    const int policy = sched_getscheduler(0) & ~SCHED_RESET_ON_FORK;
    return policy == SCHED_RR || policy == SCHED_FIFO;
#else
    return SDL_SetThreadPriority(SDL_THREAD_PRIORITY_TIME_CRITICAL) == 0;
#endif
}

bool output_lost(const SoundOutput& output) noexcept {
    return output.lost();
}

void wait_until_heard(const SoundOutput& output) {
    using namespace std::chrono;
    // The callback that rendered the last frame may still be running, or be the next one (after
    // a stop just asked for, the fade is rendered by the next callback): two more callbacks have
    // it done. Its last frame is then at most two buffers from the end of the queue.
    constexpr std::uint64_t CALLBACKS = 2;
    const std::uint64_t seen = buffers_played(output);
    const auto give_up = steady_clock::now() + seconds(1);
    // A callback that rests has rendered only silence for REST_AFTER: all else has been heard.
    while (buffers_played(output) < seen + CALLBACKS && steady_clock::now() < give_up) {
        if (output.resting()) {
            return;
        }
        std::this_thread::sleep_for(milliseconds(2));
    }
    // The rest of the queue ahead of the ear, and time to spare: the server asks for buffers
    // unevenly.
    const OutputBuffering& buffering = output.buffering();
    const double callbacks_seconds =
        buffering.rate == 0
            ? 0.0
            : static_cast<double>(CALLBACKS) * buffering.buffer_frames / buffering.rate;
    const double rest = std::max(0.0, output.latency_seconds() - callbacks_seconds);
    std::this_thread::sleep_for(duration<double>(rest + 0.02));
}

std::optional<std::size_t> find_output(std::span<const std::string> names, std::string_view name) {
    const auto found = std::find(names.begin(), names.end(), name);
    if (found == names.end()) {
        return std::nullopt;
    }
    return static_cast<std::size_t>(found - names.begin());
}

std::string device_not_found_reason(std::string_view name) {
    std::string reason = "device not found: ";
    reason.append(name);
    return reason;
}

std::uint32_t keyer_rate(const SoundStatus& status) noexcept {
    if (const auto* playing = std::get_if<SoundPlaying>(&status.state)) {
        return playing->output ? playing->output->buffering().rate : SILENT_CLOCK_RATE;
    }
    const auto& silent = std::get<SoundSilent>(status.state);
    return silent.clock ? silent.clock->rate() : SILENT_CLOCK_RATE;
}

OutputList list_outputs() {
    if (env_present("CLATTERBOX_NO_SOUND")) {
        return OutputList{{}, "turned off"};
    }
    SdlAudio sdl;
    if (!sdl.held()) {
        return OutputList{{}, "no output device"};
    }
    OutputList list{output_names(), {}};
    if (list.names.empty()) {
        list.no_sound = "no output device";
    }
    return list;
}

SoundStart start_sound(RepaintRequest request_repaint, const std::optional<std::string>& device) {
    auto repaint = std::make_shared<const RepaintRequest>(std::move(request_repaint));
    // The clock is owned by the status, so that reopening the sound on an output stops it.
    auto silent = [&](std::string reason) {
        KeyerHandle keyer = KeyerHandle::make(SILENT_CLOCK_RATE);
        auto heard = std::make_shared<HeardTimeline>(
            SILENT_CLOCK_RATE, std::chrono::duration<double>(SILENT_CLOCK_AHEAD).count());
        auto clock = std::make_shared<SilentClockThread>(
            SilentClock(keyer, repaint, SILENT_CLOCK_RATE, heard), SILENT_CLOCK_RATE, heard);
        return SoundStart{std::move(keyer),
                          SoundStatus{SoundSilent{std::move(reason), std::move(clock)}},
                          std::move(heard)};
    };

    if (env_present("CLATTERBOX_NO_SOUND")) {
        return silent("turned off");
    }
    SdlAudio sdl;
    if (!sdl.held()) {
        return silent("no output device");
    }
    auto configured = configure_sound(repaint, device);
    if (const auto* reason = std::get_if<std::string>(&configured)) {
        return silent(*reason);
    }
    const SoundConfig& config = std::get<SoundConfig>(configured);
    // From here every exit that does not return a playing stream releases SDL's audio through
    // the output's destructor.
    auto out = std::make_shared<SoundOutput>(std::move(sdl), config);
    if (!out->failure().empty()) {
        return silent(out->failure());
    }
    out->start();
    KeyerHandle keyer = out->keyer();
    std::shared_ptr<const HeardTimeline> heard = out->heard();
    return SoundStart{std::move(keyer), SoundStatus{SoundPlaying{std::move(out), config.label}},
                      std::move(heard)};
}

SoundStart reopen_sound(SoundStart running, RepaintRequest request_repaint,
                        const std::optional<std::string>& device) {
    KeyerHandle keyer = std::move(running.keyer);
    const std::uint32_t rate = keyer_rate(running.status);
    // The timeline the window reads, writable: the old sound's own.
    std::shared_ptr<HeardTimeline> heard;
    if (const auto* playing = std::get_if<SoundPlaying>(&running.status.state)) {
        heard = playing->output ? playing->output->heard() : nullptr;
    } else if (const auto& clock = std::get<SoundSilent>(running.status.state).clock) {
        heard = clock->heard();
    }
    // The old sound thread stops here, before anything else renders the Keyer: the stream is
    // closed (its last callback has returned) or the clock's thread joined.
    running = SoundStart{};

    auto repaint = std::make_shared<const RepaintRequest>(std::move(request_repaint));
    auto silent = [&](std::string reason) {
        // The clock renders SILENT_CLOCK_AHEAD ahead of the present, so that the keying learns of
        // each change before it is due; the timeline shows the present.
        const double ahead = std::chrono::duration<double>(SILENT_CLOCK_AHEAD).count();
        if (heard) {
            keyer.with_lock([&](Keyer&) noexcept { heard->set_latency(ahead); });
        } else {
            heard = std::make_shared<HeardTimeline>(rate, ahead);
        }
        auto clock = std::make_shared<SilentClockThread>(SilentClock(keyer, repaint, rate, heard),
                                                         rate, heard);
        return SoundStart{keyer, SoundStatus{SoundSilent{std::move(reason), std::move(clock)}},
                          heard};
    };
    if (env_present("CLATTERBOX_NO_SOUND")) {
        return silent("turned off");
    }
    SdlAudio sdl;
    if (!sdl.held()) {
        return silent("no output device");
    }
    auto configured = configure_sound(repaint, device, rate);
    if (const auto* reason = std::get_if<std::string>(&configured)) {
        return silent(*reason);
    }
    const SoundConfig& config = std::get<SoundConfig>(configured);
    auto out =
        std::make_shared<SoundOutput>(std::move(sdl), config, SoundOutput::Reuse{keyer, heard});
    if (!out->failure().empty()) {
        return silent(out->failure());
    }
    // The stamps of the old output no longer hold; the new latency holds from its first buffer.
    keyer.with_lock([&](Keyer&) noexcept { out->heard()->set_latency(out->heard_seconds()); });
    out->start();
    std::shared_ptr<const HeardTimeline> now_heard = out->heard();
    return SoundStart{std::move(keyer), SoundStatus{SoundPlaying{std::move(out), config.label}},
                      std::move(now_heard)};
}

}  // namespace clatterbox
