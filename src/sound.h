// The six notification sounds and the player that queues them for one audio thread, which plays only the
// newest pending request and holds the audio device only while a sound plays.
#pragma once

#include "result.h"

#include <array>
#include <memory>
#include <string_view>

namespace quillbay {

class AppContext;

inline constexpr std::array<std::string_view, 6> SOUND_FILES = {
    "quillbay_moneda.wav",
    "quillbay_caja.wav",
    "quillbay_campana.wav",
    "quillbay_sirena.wav",
    "quillbay_alerta.wav",
    "quillbay_pulso.wav",
};

class SoundPlayer {
public:
    // Starts the audio thread "quillbay-sonidos"; if it cannot start, logs one line and returns a player
    // whose every play() answers "El reproductor de sonidos no está disponible".
    static std::shared_ptr<SoundPlayer> create();

    // Looks `file` up byte for byte, resolves "sounds/<file>" and queues it; never waits for audio.
    Result<void> play(const AppContext& app, std::string_view file);

    struct Impl;
    explicit SoundPlayer(std::shared_ptr<Impl> impl);
    ~SoundPlayer();

private:
    std::shared_ptr<Impl> impl_;
};

} // namespace quillbay
