#include "sound.h"

#include "app_context.h"
#include "gobj.h"
#include "log.h"
#include "paths.h"

#include <alsa/asoundlib.h>
#include <sndfile.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <pthread.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

namespace quillbay {

namespace {

constexpr std::string_view kUnknownSound = "Sonido desconocido";
constexpr std::string_view kUnavailable = "El reproductor de sonidos no está disponible";

// The device stays open this long after the last frame so that the end of the sound is not cut off by
// devices that report the drain early.
constexpr auto kReleaseDelay = std::chrono::milliseconds(150);
constexpr unsigned kLatencyMicros = 100'000;
constexpr sf_count_t kChunkFrames = 4096;

using PcmPtr = GUnique<snd_pcm_t, snd_pcm_close>;
using SndFilePtr = GUnique<SNDFILE, sf_close>;

// alsa-lib prints its own diagnostics to standard error; every failure here is already reported as one
// "[sonidos]" line with the library's error text.
void quiet_alsa(const char*, int, const char*, int, const char*, ...) { }

std::string alsa_error(long err) {
    return snd_strerror(static_cast<int>(err));
}

Result<void> write_frames(snd_pcm_t* pcm, const short* frames, snd_pcm_uframes_t count, int channels) {
    while (count > 0) {
        snd_pcm_sframes_t written = snd_pcm_writei(pcm, frames, count);
        if (written < 0) {
            // An underrun (or a suspend) is part of playing, not a failure of the sound.
            if (int err = snd_pcm_recover(pcm, static_cast<int>(written), 1); err < 0)
                return fail("el dispositivo de audio falló: " + alsa_error(err));
            continue;
        }
        frames += static_cast<size_t>(written) * static_cast<size_t>(channels);
        count -= static_cast<snd_pcm_uframes_t>(written);
    }
    return {};
}

bool is_wav(const SF_INFO& info) {
    int type = info.format & SF_FORMAT_TYPEMASK;
    return type == SF_FORMAT_WAV || type == SF_FORMAT_WAVEX;
}

// Plays one sound file on the default device and releases the device again; cut short (without waiting
// for the device to drain) once `stopped` says so.
Result<void> play_file(const std::string& path, const AudioReceiver& queue) {
    paths::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0)
        return fail("no se pudo abrir el archivo: " + paths::os_error_text(errno));

    // Opened without blocking so that a busy device fails at once instead of holding up the queue.
    snd_pcm_t* raw_pcm = nullptr;
    // ALSA's texts are bare errno texts ("No such file or directory" for a missing device): each failure
    // says whether the file or the audio device failed.
    if (int err = snd_pcm_open(&raw_pcm, "default", SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK); err < 0)
        return fail("no se pudo abrir el dispositivo de audio: " + alsa_error(err));
    PcmPtr pcm(raw_pcm);
    if (int err = snd_pcm_nonblock(pcm.get(), 0); err < 0)
        return fail("el dispositivo de audio falló: " + alsa_error(err));

    SF_INFO info {};
    SndFilePtr sound(sf_open_fd(file.get(), SFM_READ, &info, SF_FALSE));
    if (!sound)
        return fail(std::string("no se pudo leer el archivo: ") + sf_strerror(nullptr));
    if (!is_wav(info))
        return fail("el archivo no es WAV");
    if (info.channels <= 0 || info.samplerate <= 0)
        return fail("el archivo no tiene audio");

    // Resampling allowed: ALSA's plug layer converts to whatever the device accepts.
    if (int err = snd_pcm_set_params(pcm.get(), SND_PCM_FORMAT_S16, SND_PCM_ACCESS_RW_INTERLEAVED,
            static_cast<unsigned>(info.channels), static_cast<unsigned>(info.samplerate), 1, kLatencyMicros);
        err < 0)
        return fail("el dispositivo de audio no aceptó el sonido: " + alsa_error(err));

    std::vector<short> buffer(static_cast<size_t>(kChunkFrames) * static_cast<size_t>(info.channels));
    for (;;) {
        if (queue.stopped()) {
            snd_pcm_drop(pcm.get());
            return {};
        }
        sf_count_t frames = sf_readf_short(sound.get(), buffer.data(), kChunkFrames);
        if (frames <= 0)
            break;
        if (auto written
            = write_frames(pcm.get(), buffer.data(), static_cast<snd_pcm_uframes_t>(frames), info.channels);
            !written)
            return written;
    }
    if (sf_error(sound.get()) != SF_ERR_NO_ERROR)
        return fail(std::string("no se pudo leer el archivo: ") + sf_strerror(sound.get()));

    snd_pcm_drain(pcm.get());
    std::this_thread::sleep_for(kReleaseDelay);
    return {};
}

} // namespace

// --- the audio queue -------------------------------------------------------------------------------------

struct AudioChannel {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<std::string> paths;
    size_t senders = 0;
    bool receiver_alive = true;
    bool stopped = false;
};

std::pair<AudioSender, AudioReceiver> audio_queue() {
    auto channel = std::make_shared<AudioChannel>();
    return { AudioSender(channel), AudioReceiver(channel) };
}

AudioSender::AudioSender(std::shared_ptr<AudioChannel> channel)
    : channel_(std::move(channel)) {
    std::lock_guard lock(channel_->mutex);
    ++channel_->senders;
}

AudioSender::AudioSender(const AudioSender& other)
    : AudioSender(other.channel_) { }

AudioSender::AudioSender(AudioSender&& other) noexcept
    : channel_(std::move(other.channel_)) { }

AudioSender::~AudioSender() {
    if (!channel_)
        return;
    std::lock_guard lock(channel_->mutex);
    if (--channel_->senders == 0)
        channel_->ready.notify_all();
}

bool AudioSender::send(std::string path) const {
    std::lock_guard lock(channel_->mutex);
    if (!channel_->receiver_alive || channel_->stopped)
        return false;
    channel_->paths.push_back(std::move(path));
    channel_->ready.notify_one();
    return true;
}

void AudioSender::stop() const {
    std::lock_guard lock(channel_->mutex);
    channel_->stopped = true;
    channel_->paths.clear();
    channel_->ready.notify_all();
}

AudioReceiver::AudioReceiver(std::shared_ptr<AudioChannel> channel)
    : channel_(std::move(channel)) { }

AudioReceiver::AudioReceiver(AudioReceiver&& other) noexcept
    : channel_(std::move(other.channel_)) { }

AudioReceiver::~AudioReceiver() {
    if (!channel_)
        return;
    std::lock_guard lock(channel_->mutex);
    channel_->receiver_alive = false;
    channel_->paths.clear();
}

std::optional<std::string> AudioReceiver::recv() {
    std::unique_lock lock(channel_->mutex);
    channel_->ready.wait(
        lock, [this] { return !channel_->paths.empty() || channel_->senders == 0 || channel_->stopped; });
    if (channel_->paths.empty() || channel_->stopped)
        return std::nullopt;
    std::string path = std::move(channel_->paths.front());
    channel_->paths.pop_front();
    return path;
}

bool AudioReceiver::stopped() const {
    std::lock_guard lock(channel_->mutex);
    return channel_->stopped;
}

std::optional<std::string> AudioReceiver::try_recv() {
    std::lock_guard lock(channel_->mutex);
    if (channel_->paths.empty() || channel_->stopped)
        return std::nullopt;
    std::string path = std::move(channel_->paths.front());
    channel_->paths.pop_front();
    return path;
}

// --- the audio thread ------------------------------------------------------------------------------------

void audio_loop(AudioReceiver queue) {
    static std::once_flag quiet_once;
    std::call_once(quiet_once, [] { snd_lib_error_set_handler(quiet_alsa); });

    while (auto next = queue.recv()) {
        // Requests that piled up while the last sound played are stale: only the newest is heard.
        std::string path = std::move(*next);
        while (auto newer = queue.try_recv())
            path = std::move(*newer);
        if (auto played = play_file(path, queue); !played)
            log_line("[sonidos] no se pudo reproducir " + path + ": " + played.error());
    }
}

// --- the player ------------------------------------------------------------------------------------------

struct SoundPlayer::ThreadEnd {
    std::mutex mutex;
    std::condition_variable signal;
    bool ended = false;
};

SoundPlayer::SoundPlayer(std::optional<AudioSender> sender)
    : sender_(std::move(sender)) { }

std::shared_ptr<SoundPlayer> SoundPlayer::create() {
    auto [sender, receiver] = audio_queue();
    auto end = std::make_shared<ThreadEnd>();
    try {
        std::thread thread([queue = std::move(receiver), end]() mutable {
            // Linux keeps 15 bytes of a thread name; the rest is cut off.
            std::string name(kAudioThreadName.substr(0, 15));
            pthread_setname_np(pthread_self(), name.c_str());
            try {
                audio_loop(std::move(queue));
            } catch (...) {
                // The receiving end is gone with the loop; play() now answers that the player is unavailable.
            }
            std::lock_guard lock(end->mutex);
            end->ended = true;
            end->signal.notify_all();
        });
        // Not joined: stop() waits for the end with a time limit, as a device that hangs must not hang
        // the program's end with it.
        thread.detach();
    } catch (const std::system_error& error) {
        log_line(
            "[sonidos] no se pudo crear el hilo de audio: " + paths::os_error_text(error.code().value()));
        return std::make_shared<SoundPlayer>(std::nullopt);
    }
    auto player = std::make_shared<SoundPlayer>(std::move(sender));
    player->thread_end_ = std::move(end);
    return player;
}

bool SoundPlayer::stop(std::chrono::milliseconds limit) {
    std::shared_ptr<ThreadEnd> end;
    {
        std::lock_guard lock(mutex_);
        if (sender_)
            sender_->stop();
        sender_.reset();
        end = thread_end_;
    }
    if (!end)
        return true;
    std::unique_lock lock(end->mutex);
    return end->signal.wait_for(lock, limit, [&] { return end->ended; });
}

Result<void> SoundPlayer::play(const AppContext& app, std::string_view file) {
    if (std::find(SOUND_FILES.begin(), SOUND_FILES.end(), file) == SOUND_FILES.end())
        return fail(std::string(kUnknownSound));
    auto path = app.resolve_resource("sounds/" + std::string(file));
    if (!path)
        return fail(path.error());

    std::lock_guard lock(mutex_);
    if (unusable_ || !sender_)
        return fail(std::string(kUnavailable));
    try {
        if (!sender_->send(std::move(*path)))
            return fail(std::string(kUnavailable));
    } catch (...) {
        // A send that broke off halfway leaves the queue in doubt; the player is not trusted again.
        unusable_ = true;
        return fail(std::string(kUnavailable));
    }
    return {};
}

} // namespace quillbay
