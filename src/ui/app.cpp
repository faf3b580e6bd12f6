// The application object: construction (theme, sound, settings) and the hand-over of settings to
// the Keyer and the settings file.
#include "ui/app.h"

#include <imgui.h>

#include <cstdio>
#include <utility>

#include "keying/keying_config.h"
#include "keying/keying_start.h"
#include "listen/listening.h"
#include "settings/settings_rules.h"
#include "ui/palette.h"

namespace clatterbox {

namespace {

ImVec4 to_imvec4(Rgb colour) {
    return ImVec4(colour.r / 255.0f, colour.g / 255.0f, colour.b / 255.0f, 1.0f);
}

}  // namespace

App::App(SoundStatus sound_status_in, KeyerHandle keyer_in, Settings settings_in,
         const Fonts* fonts_in)
    : sound_status(std::move(sound_status_in)),
      keyer(std::move(keyer_in)),
      settings(settings_in),
      applied_settings(settings_in),
      saved_settings(settings_in),
      fonts(fonts_in) {}

// The last change is written first. Then the receiving thread stops before the keying, the
// Keyer's share and the sound go; the keying drops its lines as it goes.
App::~App() {
    flush_settings();
}

void App::apply_settings() {
    // The settings file's weighting (no control changes it), or a logger's while listening.
    KeyerParams params = keyer_params(settings);
    params.weighting = settings_file.on_air.weighting;
    if (listening) {
        params = listening->keyer_params_for(settings);
    }
    keyer.with_lock([&](Keyer& k) { k.set_params(params); });
}

std::optional<Clock::duration> App::commit_settings(Clock::time_point now) {
    if (settings != applied_settings) {
        apply_settings();
        applied_settings = settings;
    }
    if (settings == saved_settings && settings_file.on_air == saved_on_air) {
        return std::nullopt;
    }
    // A clock that went back counts as the gap having passed: the change is not held for long.
    if (last_save && now >= *last_save && now - *last_save < SAVE_GAP) {
        return *last_save + SAVE_GAP - now;
    }
    flush_settings();
    last_save = now;
    return std::nullopt;
}

void App::flush_settings() {
    if (settings == saved_settings && settings_file.on_air == saved_on_air) {
        return;
    }
    if (const auto path = settings_path()) {
        settings_file.settings = settings;
        save_settings(*path, settings_file);
    }
    // Recorded as saved even when there was no path or the write failed: a failing disk must not
    // turn every later frame into another write attempt.
    saved_settings = settings;
    saved_on_air = settings_file.on_air;
}

void App::choose_output(const std::optional<std::string>& device) {
    // The status holds the only handle to the old output: reopen_sound stops its thread before
    // it opens the new one.
    SoundStart running{keyer, std::move(sound_status), std::move(heard)};
    SoundStart now = reopen_sound(std::move(running), request_repaint, device);
    sound_status = std::move(now.status);
    heard = std::move(now.heard);
    heard_change_in.reset();
    settings_file.on_air.output_device = device;
    if (const auto line = missing_output_line(sound_status, device)) {
        std::fputs(line->c_str(), stderr);
    }
    // The status changed: a frame shows it, also when nothing is being sent.
    if (request_repaint) {
        request_repaint();
    }
}

std::optional<std::string> missing_output_line(const SoundStatus& status,
                                               const std::optional<std::string>& device) {
    const auto* silent = std::get_if<SoundSilent>(&status.state);
    if (!device || silent == nullptr || silent->reason != device_not_found_reason(*device)) {
        return std::nullopt;
    }
    return "clatterbox: sound: " + silent->reason + "\n";
}

void select_dark_theme() {
    ImGuiStyle& style = ImGui::GetStyle();
    ImGui::StyleColorsDark(&style);
    // The panels are ImGui windows and take WindowBg; tooltips and pop-ups take PopupBg.
    style.Colors[ImGuiCol_WindowBg] = to_imvec4(CENTRAL_FILL);
    style.Colors[ImGuiCol_PopupBg] = to_imvec4(PANEL_FILL);
}

std::unique_ptr<App> make_app_with_sound(SoundStart sound, const SettingsFile& file,
                                         const Fonts* fonts) {
    auto app = std::make_unique<App>(std::move(sound.status), std::move(sound.keyer), file.settings,
                                     fonts);
    app->settings_file = file;
    app->saved_on_air = file.on_air;
    app->heard = std::move(sound.heard);
    app->apply_settings();
    return app;
}

void start_app_keying(App& app, const OnAirSettings& on_air) {
    const KeyingConfig config = keying_config(on_air);
    if (!config.any()) {
        return;
    }
    app.ptt = ptt_timing(config);
    if (app.ptt) {
        app.keyer.with_lock([&](Keyer& k) noexcept { k.set_ptt(app.ptt); });
    }
    app.keying = start_keying(on_air, make_heard_source(app.keyer, app.heard),
                              KeyingHooks{raise_to_audio_priority, app.request_repaint, {}});
}

std::unique_ptr<App> make_app(ImGuiContext* context, RepaintRequest request_repaint,
                              const Fonts* fonts, const SettingsFile& file) {
    ImGui::SetCurrentContext(context);
    select_dark_theme();
    // Sound may be running from here on; the Keyer's queue is empty, so nothing is heard yet.
    SoundStart sound = start_sound(request_repaint, file.on_air.output_device);
    if (const auto line = missing_output_line(sound.status, file.on_air.output_device)) {
        std::fputs(line->c_str(), stderr);
    }
    auto app = make_app_with_sound(std::move(sound), file, fonts);
    app->request_repaint = std::move(request_repaint);
    start_app_keying(*app, file.on_air);
    return app;
}

}  // namespace clatterbox
