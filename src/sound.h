// The six notification sounds and the player that queues them for one audio thread, which plays only the
// newest pending request and holds the audio device only while a sound plays.
#pragma once

#include "result.h"

#include <array>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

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

inline constexpr std::string_view kAudioThreadName = "quillbay-sonidos";

// The audio queue: an unbounded first-in, first-out channel of resolved sound paths with any number of
// sending ends and one receiving end. It closes when the last sending end is gone.
struct AudioChannel;

class AudioSender {
public:
    explicit AudioSender(std::shared_ptr<AudioChannel> channel);
    AudioSender(const AudioSender& other);
    AudioSender(AudioSender&& other) noexcept;
    AudioSender& operator=(const AudioSender&) = delete;
    AudioSender& operator=(AudioSender&&) = delete;
    ~AudioSender();

    // Never blocks; false once the receiving end is gone or the queue has been stopped.
    bool send(std::string path) const;
    // Stops the queue for every end: the receiver gets nothing more, not even what is pending, and a
    // sound being played is cut short.
    void stop() const;

private:
    std::shared_ptr<AudioChannel> channel_;
};

class AudioReceiver {
public:
    explicit AudioReceiver(std::shared_ptr<AudioChannel> channel);
    AudioReceiver(AudioReceiver&& other) noexcept;
    AudioReceiver(const AudioReceiver&) = delete;
    AudioReceiver& operator=(const AudioReceiver&) = delete;
    AudioReceiver& operator=(AudioReceiver&&) = delete;
    ~AudioReceiver();

    // Waits for the next path; none once the queue is empty and every sending end is gone.
    std::optional<std::string> recv();
    // The next path if one is already pending.
    std::optional<std::string> try_recv();
    // True once a sender has stopped the queue.
    bool stopped() const;

private:
    std::shared_ptr<AudioChannel> channel_;
};

std::pair<AudioSender, AudioReceiver> audio_queue();

// The audio thread's body: plays the newest pending path, one sound at a time, on the default ALSA device
// (opened per sound, released 150 ms after it ends) until the queue closes. Failures go to standard error.
void audio_loop(AudioReceiver queue);

class SoundPlayer {
public:
    // Starts the audio thread "quillbay-sonidos"; if it cannot start, logs one line and returns a player
    // whose every play() answers "El reproductor de sonidos no está disponible".
    static std::shared_ptr<SoundPlayer> create();

    // A player around the sending end of a queue whose receiver runs elsewhere; none means no audio thread.
    explicit SoundPlayer(std::optional<AudioSender> sender);

    // Looks `file` up byte for byte, resolves "sounds/<file>" and queues it; never waits for audio.
    Result<void> play(const AppContext& app, std::string_view file);

    // At the program's end: stops the queue (a sound being played is cut short, pending ones are dropped)
    // and waits, at most `limit`, for the audio thread to end. Later play() calls answer that the player
    // is unavailable. True when no audio thread runs any more.
    bool stop(std::chrono::milliseconds limit);

    // Where the audio thread reports its end; shared with the thread.
    struct ThreadEnd;

private:
    std::mutex mutex_;
    bool unusable_ = false; // set when a send failed halfway while the lock was held
    std::optional<AudioSender> sender_;
    std::shared_ptr<ThreadEnd> thread_end_; // none when no audio thread was started here
};

} // namespace quillbay
