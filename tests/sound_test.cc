// The sound player against real ALSA output: the default device is the `file` plugin writing into a named
// pipe that the test reads, so every frame played is seen and the test paces the "device".
#include "app_context.h"
#include "sound.h"
#include "support/harness.h"

#include <alsa/asoundlib.h>
#include <sndfile.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <map>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

using quillbay::AppContext;
using quillbay::SoundPlayer;
using namespace std::chrono_literals;

constexpr const char* kUnavailable = "El reproductor de sonidos no está disponible";

// A private HOME whose .asoundrc decides what ALSA's "default" device is. ALSA reads its configuration
// once per process, so it is set up before any test touches ALSA and reloaded when a test swaps it.
class AlsaHome : public ::testing::Environment {
public:
    static AlsaHome* instance;

    void SetUp() override {
        home_ = std::make_unique<qtest::TempDir>();
        setenv("HOME", home_->path().c_str(), 1);
        setenv("XDG_CONFIG_HOME", (*home_ / ".config").c_str(), 1);
        unsetenv("ALSA_CONFIG_PATH");
        // A test that stops reading the pipe early must fail, not die of SIGPIPE in the audio thread.
        signal(SIGPIPE, SIG_IGN);
        use_device(true);
    }
    void TearDown() override { home_.reset(); }

    std::string device_path() const { return *home_ / "device"; }

    // true: the file plugin writing into device_path(); false: a sound card that does not exist.
    void use_device(bool present) {
        std::string config = present
            ? "pcm.!default { type file; slave.pcm null; file \"" + device_path() + "\"; format raw }\n"
            : "pcm.!default { type hw; card 31 }\n";
        qtest::write_file(*home_ / ".asoundrc", config);
        snd_config_update_free_global();
    }

private:
    std::unique_ptr<qtest::TempDir> home_;
};
AlsaHome* AlsaHome::instance = static_cast<AlsaHome*>(::testing::AddGlobalTestEnvironment(new AlsaHome));

// The read end of the named pipe the device writes into. It stays open for the whole test, so the
// streams of consecutive sounds arrive back to back and the writer blocks while the test does not read.
class Device {
public:
    Device()
        : path_(AlsaHome::instance->device_path()) {
        unlink(path_.c_str());
        if (mkfifo(path_.c_str(), 0600) != 0)
            throw std::runtime_error("mkfifo failed");
        fd_ = open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd_ < 0)
            throw std::runtime_error("cannot open the pipe");
    }
    ~Device() {
        close(fd_);
        unlink(path_.c_str());
    }
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    // True once some frame has been written, i.e. a sound is being played.
    bool wait_for_frames(std::chrono::milliseconds timeout = 20s) {
        pollfd p { fd_, POLLIN, 0 };
        return poll(&p, 1, static_cast<int>(timeout.count())) > 0 && (p.revents & POLLIN);
    }

    // Reads until `size` bytes came, across as many sounds as needed, or `timeout` passed.
    std::string read(size_t size, std::chrono::milliseconds timeout = 30s) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        std::string data;
        char buffer[16384];
        while (data.size() < size) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            pollfd p { fd_, POLLIN, 0 };
            if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0)
                break;
            ssize_t n = ::read(fd_, buffer, std::min(sizeof buffer, size - data.size()));
            if (n > 0)
                data.append(buffer, static_cast<size_t>(n));
            else
                std::this_thread::sleep_for(5ms); // between two sounds no writer holds the pipe
        }
        return data;
    }

    // True when no writer holds the pipe any more: the stream, and with it the device, was closed.
    bool wait_released(std::chrono::milliseconds timeout = 20s) {
        pollfd p { fd_, POLLIN, 0 };
        return poll(&p, 1, static_cast<int>(timeout.count())) > 0 && (p.revents & POLLHUP)
            && !(p.revents & POLLIN);
    }

private:
    std::string path_;
    int fd_ = -1;
};

// Standard error of the whole test process, redirected into a file while the object lives.
class StderrCapture {
public:
    StderrCapture()
        : path_(dir_ / "stderr") {
        fflush(stderr);
        saved_ = dup(STDERR_FILENO);
        int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        dup2(fd, STDERR_FILENO);
        close(fd);
    }
    ~StderrCapture() {
        fflush(stderr);
        dup2(saved_, STDERR_FILENO);
        close(saved_);
    }
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;

    std::string text() const { return qtest::read_file(path_); }
    bool wait_for(const std::string& part) const {
        return qtest::wait_until([&] { return text().find(part) != std::string::npos; });
    }

private:
    qtest::TempDir dir_;
    std::string path_;
    int saved_ = -1;
};

std::vector<short> samples_of(const std::string& path) {
    SF_INFO info {};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (!file)
        return {};
    std::vector<short> samples(static_cast<size_t>(info.frames * info.channels));
    sf_readf_short(file, samples.data(), info.frames);
    sf_close(file);
    return samples;
}

// What the device receives for a sound played unchanged: its 16-bit samples in the machine's order.
std::string frames_of(const std::string& path) {
    auto samples = samples_of(path);
    return std::string(reinterpret_cast<const char*>(samples.data()), samples.size() * sizeof(short));
}

void write_wav(
    const std::string& path, int seed, double seconds, int format = SF_FORMAT_WAV | SF_FORMAT_PCM_16) {
    SF_INFO info {};
    info.samplerate = 44100;
    info.channels = 1;
    info.format = format;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
    std::vector<short> samples(static_cast<size_t>(seconds * 44100));
    // A pattern of its own for each seed, so that any mix-up of sounds shows in the bytes.
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i]
            = static_cast<short>(static_cast<int>((i * static_cast<size_t>(seed * 37 + 11)) % 20011) - 10005);
    sf_writef_short(file, samples.data(), static_cast<sf_count_t>(samples.size()));
    sf_close(file);
}

// A resource folder with made-up sounds under the catalogue names: the first one long enough to keep
// the device busy while the test is not reading, the others short.
struct FakeResources {
    qtest::TempDir dir;
    std::shared_ptr<AppContext> app;

    FakeResources() {
        std::filesystem::create_directories(dir / "sounds");
        int seed = 1;
        for (auto name : quillbay::SOUND_FILES) {
            write_wav(sound(name), seed, seed == 1 ? 2.0 : 0.2);
            ++seed;
        }
        app = std::make_shared<AppContext>(dir.path());
    }
    std::string sound(std::string_view name) const { return dir / ("sounds/" + std::string(name)); }
};

std::vector<std::string> sonidos_lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        if (line.starts_with("[sonidos]"))
            lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

// --- requests: lookup and queueing, without audio ----------------------------------------------------

TEST(SoundRequests, OnlyExactCatalogueNamesAreQueuedWithTheirResolvedPath) {
    auto [sender, queue] = quillbay::audio_queue();
    SoundPlayer player(sender);
    AppContext app("/opt/quillbay");

    for (auto name : quillbay::SOUND_FILES) {
        auto played = player.play(app, name);
        ASSERT_TRUE(played) << name << ": " << played.error();
        EXPECT_EQ(queue.try_recv(), "/opt/quillbay/sounds/" + std::string(name));
    }

    const std::string_view unknown[] = {
        "QUILLBAY_CAJA.WAV",
        "Quillbay_caja.wav",
        "quillbay_caja.WAV",
        "quillbay_caja",
        " quillbay_caja.wav",
        "quillbay_caja.wav ",
        "\tquillbay_caja.wav",
        "",
        "sounds/quillbay_caja.wav",
        "../quillbay_caja.wav",
        "/opt/quillbay/sounds/quillbay_caja.wav",
        std::string_view("quillbay_caja.wav\0", 18),
        "quillbay_tambor.wav",
    };
    for (auto name : unknown) {
        auto played = player.play(app, name);
        ASSERT_FALSE(played) << "[" << name << "]";
        EXPECT_EQ(played.error(), "Sonido desconocido") << "[" << name << "]";
    }
    EXPECT_EQ(queue.try_recv(), std::nullopt);
}

TEST(SoundRequests, TheResolversTextIsPassedOnAndNothingIsQueued) {
    auto [sender, queue] = quillbay::audio_queue();
    SoundPlayer player(sender);
    AppContext without_resources("");
    auto played = player.play(without_resources, "quillbay_pulso.wav");
    ASSERT_FALSE(played);
    EXPECT_EQ(played.error(), "unknown path");
    EXPECT_EQ(queue.try_recv(), std::nullopt);
}

TEST(SoundRequests, WithoutAnAudioThreadEveryKnownSoundIsUnavailable) {
    AppContext app("/opt/quillbay");
    SoundPlayer never_started(std::nullopt);

    auto [sender, queue] = quillbay::audio_queue();
    SoundPlayer thread_gone(sender);
    { auto gone = std::move(queue); }

    for (SoundPlayer* player : { &never_started, &thread_gone }) {
        for (auto name : quillbay::SOUND_FILES) {
            auto played = player->play(app, name);
            ASSERT_FALSE(played) << name;
            EXPECT_EQ(played.error(), kUnavailable);
        }
        // The name is still checked first.
        auto unknown = player->play(app, "quillbay_caja");
        ASSERT_FALSE(unknown);
        EXPECT_EQ(unknown.error(), "Sonido desconocido");
    }
}

TEST(SoundRequests, CallersOnSeveralThreadsLoseNothing) {
    auto [sender, queue] = quillbay::audio_queue();
    SoundPlayer player(sender);
    AppContext app("/r");
    constexpr int kPerThread = 2000;
    std::vector<std::thread> callers;
    for (size_t t = 0; t < 4; ++t) {
        callers.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i)
                EXPECT_TRUE(player.play(app, quillbay::SOUND_FILES[t]));
        });
    }
    for (auto& caller : callers)
        caller.join();
    std::map<std::string, int> received;
    while (auto path = queue.try_recv())
        ++received[*path];
    ASSERT_EQ(received.size(), 4u);
    for (size_t t = 0; t < 4; ++t)
        EXPECT_EQ(received["/r/sounds/" + std::string(quillbay::SOUND_FILES[t])], kPerThread);
}

TEST(AudioQueue, EndsOnlyWhenTheLastSenderIsGoneAndPendingPathsAreTaken) {
    auto channel = quillbay::audio_queue();
    auto& sender = channel.first;
    auto& queue = channel.second;
    std::optional<quillbay::AudioSender> copy(sender);
    ASSERT_TRUE(copy->send("/a"));
    ASSERT_TRUE(sender.send("/b"));
    { auto gone = std::move(sender); }
    EXPECT_EQ(queue.recv(), "/a");
    EXPECT_EQ(queue.recv(), "/b");

    // One sender is left: the receiver waits rather than ending.
    std::optional<std::string> last = "not yet";
    std::thread waiter([&] { last = queue.recv(); });
    std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(copy->send("/c"));
    waiter.join();
    EXPECT_EQ(last, "/c");

    std::thread ender([&] { last = queue.recv(); });
    copy.reset();
    ender.join();
    EXPECT_EQ(last, std::nullopt);
}

// --- playing on the device ---------------------------------------------------------------------------

TEST(SoundOutput, OneRequestPlaysTheShippedSoundOnceUnchangedThenReleasesTheDevice) {
    StderrCapture err;
    Device device;
    auto player = SoundPlayer::create();
    auto app = std::make_shared<AppContext>(qtest::build_dir());
    const std::string caja = frames_of(qtest::build_dir() + "/sounds/quillbay_caja.wav");
    const std::string moneda = frames_of(qtest::build_dir() + "/sounds/quillbay_moneda.wav");
    ASSERT_FALSE(caja.empty());
    ASSERT_FALSE(moneda.empty());

    ASSERT_TRUE(player->play(*app, "quillbay_caja.wav"));
    // Every sample, at full volume: the device gets exactly the file's frames.
    std::string heard = device.read(caja.size());
    ASSERT_EQ(heard.size(), caja.size());
    EXPECT_TRUE(heard == caja);
    EXPECT_TRUE(device.wait_released());

    // The next sound follows directly: the first was played once, not twice.
    ASSERT_TRUE(player->play(*app, "quillbay_moneda.wav"));
    heard = device.read(moneda.size());
    EXPECT_TRUE(heard == moneda);
    EXPECT_TRUE(device.wait_released());
    EXPECT_EQ(sonidos_lines(err.text()), std::vector<std::string> {});
}

TEST(SoundOutput, RequestsArrivingDuringASoundCollapseIntoTheNewest) {
    StderrCapture err;
    FakeResources res;
    Device device;
    auto player = SoundPlayer::create();

    ASSERT_TRUE(player->play(*res.app, "quillbay_moneda.wav"));
    // The device is now held by the long sound; its writer blocks until the test reads.
    ASSERT_TRUE(device.wait_for_frames());
    for (auto name : { "quillbay_caja.wav", "quillbay_campana.wav", "quillbay_sirena.wav" })
        ASSERT_TRUE(player->play(*res.app, name));

    const std::string moneda = frames_of(res.sound("quillbay_moneda.wav"));
    const std::string sirena = frames_of(res.sound("quillbay_sirena.wav"));
    std::string heard = device.read(moneda.size() + sirena.size());
    ASSERT_EQ(heard.size(), moneda.size() + sirena.size());
    EXPECT_TRUE(heard.substr(0, moneda.size()) == moneda);
    EXPECT_TRUE(heard.substr(moneda.size()) == sirena);

    // A later request plays next, so the two dropped ones were not merely late.
    ASSERT_TRUE(player->play(*res.app, "quillbay_alerta.wav"));
    const std::string alerta = frames_of(res.sound("quillbay_alerta.wav"));
    EXPECT_TRUE(device.read(alerta.size()) == alerta);
    EXPECT_TRUE(device.wait_released());
    EXPECT_EQ(sonidos_lines(err.text()), std::vector<std::string> {});
}

TEST(SoundOutput, AFileThatCannotBePlayedIsReportedOnceAndTheNextSoundStillPlays) {
    FakeResources res;
    const std::string moneda = res.sound("quillbay_moneda.wav");
    struct Case {
        const char* what;
        std::function<void()> prepare;
        std::string detail; // the text after the path; a trailing '*' accepts any non-empty rest
    } cases[] = {
        { "missing", [&] { unlink(moneda.c_str()); },
            "no se pudo abrir el archivo: No such file or directory (os error 2)" },
        { "a folder", [&] { mkdir(moneda.c_str(), 0700); }, "no se pudo leer el archivo: *" },
        { "not audio", [&] { qtest::write_file(moneda, "this is not a sound at all, just some words"); },
            "no se pudo leer el archivo: *" },
        { "another format", [&] { write_wav(moneda, 9, 0.3, SF_FORMAT_AIFF | SF_FORMAT_PCM_16); },
            "el archivo no es WAV" },
    };
    auto player = SoundPlayer::create();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(moneda);
        c.prepare();
        StderrCapture err;
        Device device;

        auto played = player->play(*res.app, "quillbay_moneda.wav");
        ASSERT_TRUE(played) << played.error();
        const std::string prefix = "[sonidos] no se pudo reproducir " + moneda + ": ";
        ASSERT_TRUE(err.wait_for(prefix)) << err.text();

        ASSERT_TRUE(player->play(*res.app, "quillbay_pulso.wav"));
        const std::string pulso = frames_of(res.sound("quillbay_pulso.wav"));
        EXPECT_TRUE(device.read(pulso.size()) == pulso);
        EXPECT_TRUE(device.wait_released());

        auto lines = sonidos_lines(err.text());
        ASSERT_EQ(lines.size(), 1u) << err.text();
        if (c.detail.ends_with('*')) {
            const std::string head = prefix + c.detail.substr(0, c.detail.size() - 1);
            EXPECT_TRUE(lines[0].starts_with(head)) << lines[0];
            EXPECT_GT(lines[0].size(), head.size()) << lines[0];
        } else
            EXPECT_EQ(lines[0], prefix + c.detail);
    }
}

TEST(SoundOutput, WithoutADeviceTheSoundIsReportedAndALaterOnePlaysOnceTheDeviceIsBack) {
    FakeResources res;
    StderrCapture err;
    auto player = SoundPlayer::create();
    AlsaHome::instance->use_device(false);

    ASSERT_TRUE(player->play(*res.app, "quillbay_caja.wav"));
    const std::string prefix = "[sonidos] no se pudo reproducir " + res.sound("quillbay_caja.wav") + ": ";
    ASSERT_TRUE(err.wait_for(prefix)) << err.text();

    AlsaHome::instance->use_device(true);
    Device device;
    ASSERT_TRUE(player->play(*res.app, "quillbay_caja.wav"));
    const std::string caja = frames_of(res.sound("quillbay_caja.wav"));
    EXPECT_TRUE(device.read(caja.size()) == caja);
    EXPECT_TRUE(device.wait_released());

    // The file is there: the text names the device, not the file, as what failed.
    auto lines = sonidos_lines(err.text());
    ASSERT_EQ(lines.size(), 1u) << err.text();
    const std::string head = prefix + "no se pudo abrir el dispositivo de audio: ";
    EXPECT_TRUE(lines[0].starts_with(head)) << lines[0];
    EXPECT_GT(lines[0].size(), head.size()) << lines[0];
}

// --- the audio thread --------------------------------------------------------------------------------

TEST(AudioThread, RunsUnderItsNameAndEndsWithTheQueue) {
    auto thread_names = [] {
        std::vector<std::string> names;
        for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
            std::string comm = qtest::read_file(task.path() / "comm");
            names.push_back(comm.substr(0, comm.find('\n')));
        }
        return names;
    };
    auto count = [&] {
        auto names = thread_names();
        // Linux keeps the first 15 bytes of a thread name.
        return std::count(names.begin(), names.end(), std::string(quillbay::kAudioThreadName.substr(0, 15)));
    };
    const auto before = count();
    auto player = SoundPlayer::create();
    EXPECT_TRUE(qtest::wait_until([&] { return count() == before + 1; })) << count();
    player.reset();
    EXPECT_TRUE(qtest::wait_until([&] { return count() == before; })) << count();
}

// Starts a player with too little address space left for a thread's stack; 0 when play() then refuses.
int start_without_room_for_a_thread() {
    std::string statm = qtest::read_file("/proc/self/statm");
    rlim_t mapped = std::stoull(statm) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE));
    rlimit limit { mapped + (2u << 20), mapped + (2u << 20) };
    if (setrlimit(RLIMIT_AS, &limit) != 0)
        return 2;
    auto player = SoundPlayer::create();
    AppContext app("/opt/quillbay");
    auto played = player->play(app, "quillbay_caja.wav");
    return !played && played.error() == kUnavailable ? 0 : 1;
}

TEST(AudioThreadDeathTest, WhenItCannotStartOneLineIsWrittenAndEveryRequestIsRefused) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP()
        << "AddressSanitizer needs room of its own for a thread; the address-space limit stops it first";
#endif
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::exit(start_without_room_for_a_thread()), ::testing::ExitedWithCode(0),
        "^\\[sonidos\\] no se pudo crear el hilo de audio: [^\n]+ \\(os error [0-9]+\\)\n$");
}

// --- the shipped sounds ------------------------------------------------------------------------------

TEST(ShippedSounds, EachIsAShortCleanWavPeakingJustBelowFullScale) {
    std::vector<std::vector<short>> all;
    for (auto name : quillbay::SOUND_FILES) {
        SCOPED_TRACE(std::string(name));
        const std::string path = qtest::source_dir() + "/sounds/" + std::string(name);
        SF_INFO info {};
        SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
        ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
        sf_close(file);
        EXPECT_EQ(info.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
        EXPECT_TRUE(info.samplerate == 44100 || info.samplerate == 48000) << info.samplerate;
        const double seconds = static_cast<double>(info.frames) / info.samplerate;
        EXPECT_GE(seconds, 0.3);
        EXPECT_LE(seconds, 2.0);

        auto samples = samples_of(path);
        ASSERT_EQ(samples.size(), static_cast<size_t>(info.frames * info.channels));
        double peak = 0, energy = 0;
        for (short s : samples) {
            peak = std::max(peak, std::abs(static_cast<double>(s)));
            energy += static_cast<double>(s) * s;
        }
        const double peak_db = 20 * std::log10(peak / 32768.0);
        const double rms_db
            = 10 * std::log10(energy / static_cast<double>(samples.size()) / (32768.0 * 32768.0));
        EXPECT_GE(peak_db, -3.0);
        EXPECT_LE(peak_db, -1.0);
        EXPECT_GT(rms_db, -30.0) << "too quiet to be heard";

        // Faded in and out: the first and last millisecond stay far below the peak, so nothing clicks.
        const size_t edge = static_cast<size_t>(info.samplerate) / 1000 * static_cast<size_t>(info.channels);
        for (size_t i = 0; i < edge; ++i) {
            EXPECT_LT(std::abs(samples[i]), peak / 20) << "start, sample " << i;
            EXPECT_LT(std::abs(samples[samples.size() - 1 - i]), peak / 20) << "end, sample " << i;
        }

        // The program runs with the copy beside it in the build tree.
        EXPECT_TRUE(
            qtest::read_file(qtest::build_dir() + "/sounds/" + std::string(name)) == qtest::read_file(path))
            << "the build tree holds another version";
        all.push_back(std::move(samples));
    }
    for (size_t a = 0; a < all.size(); ++a)
        for (size_t b = a + 1; b < all.size(); ++b)
            EXPECT_NE(all[a], all[b]) << quillbay::SOUND_FILES[a] << " and " << quillbay::SOUND_FILES[b];
}

// --- the program's end -------------------------------------------------------------------------------------

TEST(AudioQueue, AStoppedQueueGivesNothingMoreAndTakesNothingMore) {
    auto channel = quillbay::audio_queue();
    auto& sender = channel.first;
    auto& queue = channel.second;
    ASSERT_TRUE(sender.send("/a"));
    ASSERT_TRUE(sender.send("/b"));
    std::optional<std::string> got = "not yet";
    sender.stop();
    // Pending paths are dropped, and a waiting receiver returns although a sender still exists.
    std::thread waiter([&] { got = queue.recv(); });
    waiter.join();
    EXPECT_EQ(got, std::nullopt);
    EXPECT_TRUE(queue.stopped());
    EXPECT_FALSE(sender.send("/c"));
    EXPECT_EQ(queue.try_recv(), std::nullopt);
}

TEST(SoundPlayerEnd, StopEndsTheAudioThreadAndLaterRequestsAreUnavailable) {
    AppContext app(qtest::build_dir());
    auto player = SoundPlayer::create();
    ASSERT_TRUE(player->play(app, "quillbay_caja.wav"));
    EXPECT_TRUE(player->stop(5s)) << "the audio thread did not end";
    auto later = player->play(app, "quillbay_caja.wav");
    ASSERT_FALSE(later);
    EXPECT_EQ(later.error(), kUnavailable);
    // A second stop finds the thread ended.
    EXPECT_TRUE(player->stop(0ms));
    // A player that never had a thread has nothing to wait for.
    EXPECT_TRUE(SoundPlayer(std::nullopt).stop(0ms));
}

} // namespace
