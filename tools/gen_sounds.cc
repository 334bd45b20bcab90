// Synthesises the six notification sounds (coin, cash register, bell, siren, alert, pulse) and writes them
// as 16-bit mono WAV files at 44.1 kHz, each peaking at -2 dBFS with short fades at both ends. Run by
// hand when a sound changes; the files are committed.
//   gen_sounds OUTPUT_DIR
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

namespace {

constexpr int kRate = 44100;
constexpr double kPeak = 0.7943; // -2 dBFS
constexpr double kTau = 2.0 * M_PI;

using Buffer = std::vector<double>;

Buffer silence(double seconds) {
    return Buffer(static_cast<size_t>(seconds * kRate), 0.0);
}

double at(size_t i) {
    return static_cast<double>(i) / kRate;
}

// Adds `tone(t)` starting at `start` seconds, for `length` seconds, growing the buffer when needed. The
// last 4 ms fade out, so that a note cut short by the next one does not click.
void mix(Buffer& out, double start, double length, const std::function<double(double)>& tone) {
    size_t first = static_cast<size_t>(start * kRate);
    size_t count = static_cast<size_t>(length * kRate);
    const double release = 0.004 * kRate;
    if (out.size() < first + count)
        out.resize(first + count, 0.0);
    for (size_t i = 0; i < count; ++i)
        out[first + i] += tone(at(i)) * std::min(1.0, static_cast<double>(count - i) / release);
}

// A linear attack of `attack` seconds, then an exponential decay with time constant `decay`.
double strike(double t, double attack, double decay) {
    if (t < attack)
        return t / attack;
    return std::exp(-(t - attack) / decay);
}

// A fixed-seed generator, so that the noise parts come out the same on every run and every library.
class Noise {
public:
    double next() {
        state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<double>(state_ >> 11) / static_cast<double>(1ULL << 53) * 2.0 - 1.0;
    }

private:
    uint64_t state_ = 0x5157494c4c424159ULL;
};

// Two rising notes with a few harmonics: the arcade coin everybody knows.
Buffer coin() {
    Buffer out = silence(0.62);
    auto note = [](double f, double decay) {
        return [f, decay](double t) {
            double env = strike(t, 0.003, decay);
            return env
                * (std::sin(kTau * f * t) + 0.30 * std::sin(kTau * 2 * f * t)
                    + 0.12 * std::sin(kTau * 3 * f * t));
        };
    };
    mix(out, 0.0, 0.09, note(987.77, 0.5)); // B5, cut short by the next note
    mix(out, 0.085, 0.535, note(1318.51, 0.16)); // E6, left ringing
    return out;
}

// The drawer's mechanical rattle, then the register's bright "ching" struck twice.
Buffer cash_register() {
    Buffer out = silence(1.15);
    Noise noise;
    double low = 0.0;
    for (double click : { 0.003, 0.048, 0.088 }) {
        mix(out, click, 0.035, [&](double t) {
            // Band-limited noise: the difference of two smoothings keeps the clatter out of the bass.
            double n = noise.next();
            low += 0.25 * (n - low);
            return 0.55 * (n - low) * strike(t, 0.001, 0.008);
        });
    }
    const double partials[][3] = {
        // frequency, level, decay
        { 2093.0, 1.00, 0.30 },
        { 2637.0, 0.55, 0.24 },
        { 3520.0, 0.40, 0.18 },
        { 4186.0, 0.25, 0.12 },
        { 5274.0, 0.15, 0.08 },
    };
    for (double hit : { 0.16, 0.23 }) {
        double level = hit < 0.2 ? 0.7 : 1.0;
        mix(out, hit, 1.15 - hit, [&](double t) {
            double s = 0.0;
            for (const auto& p : partials)
                s += p[1] * std::sin(kTau * p[0] * t) * strike(t, 0.002, p[2]);
            return level * s;
        });
    }
    return out;
}

// A struck bell: the inharmonic partials of a church bell over a 659 Hz strike note, the low ones
// ringing longest.
Buffer bell() {
    Buffer out = silence(1.9);
    const double f = 659.26;
    const double partials[][3] = {
        { 0.50, 0.45, 0.90 }, // hum
        { 1.00, 1.00, 0.70 }, // prime
        { 1.19, 0.55, 0.55 }, // tierce
        { 1.50, 0.35, 0.45 }, // quint
        { 2.00, 0.60, 0.35 }, // nominal
        { 2.52, 0.25, 0.22 },
        { 3.01, 0.18, 0.15 },
        { 4.17, 0.12, 0.09 },
    };
    mix(out, 0.0, 1.9, [&](double t) {
        double s = 0.0;
        for (const auto& p : partials)
            s += p[1] * std::sin(kTau * f * p[0] * t) * strike(t, 0.002, p[2]);
        return s;
    });
    return out;
}

// Two wails rising and falling between 650 and 1300 Hz, softened to a round tone.
Buffer siren() {
    Buffer out = silence(1.6);
    double phase = 0.0;
    for (size_t i = 0; i < out.size(); ++i) {
        double t = at(i);
        double sweep = 0.5 - 0.5 * std::cos(kTau * t / 0.8);
        double f = 650.0 + 650.0 * sweep;
        phase += kTau * f / kRate;
        // Swells in and eases off, so that it calls without blaring.
        double env = std::min(1.0, t / 0.12) * (1.0 - 0.4 * t / 1.6);
        out[i] = env * (std::sin(phase) + 0.25 * std::sin(2 * phase) + 0.08 * std::sin(3 * phase));
    }
    return out;
}

// Three quick, bright beeps at the same pitch: a call for attention.
Buffer alert() {
    Buffer out = silence(0.62);
    for (int beep = 0; beep < 3; ++beep) {
        mix(out, beep * 0.19, 0.12, [](double t) {
            double env = std::min({ 1.0, t / 0.006, (0.12 - t) / 0.012 });
            double f = 1318.5;
            // Odd harmonics give the beep the edge of a square wave without its harshness.
            return env
                * (std::sin(kTau * f * t) + 0.30 * std::sin(kTau * 3 * f * t)
                    + 0.10 * std::sin(kTau * 5 * f * t));
        });
    }
    return out;
}

// Four soft swells of a low tone, fading away like a slowing pulse.
Buffer pulse() {
    Buffer out = silence(1.2);
    const double starts[] = { 0.0, 0.27, 0.56, 0.87 };
    for (int i = 0; i < 4; ++i) {
        double level = 1.0 - 0.2 * i;
        mix(out, starts[i], 0.22, [level](double t) {
            double env = std::sin(M_PI * t / 0.22);
            env *= env;
            return level * env * (std::sin(kTau * 392.0 * t) + 0.35 * std::sin(kTau * 784.0 * t));
        });
    }
    return out;
}

// Scales to the common peak and fades both ends so that no sound starts or stops with a click.
std::vector<short> finish(Buffer sound) {
    const size_t fade_in = kRate * 5 / 1000;
    const size_t fade_out = kRate * 25 / 1000;
    for (size_t i = 0; i < fade_in && i < sound.size(); ++i)
        sound[i] *= static_cast<double>(i) / fade_in;
    for (size_t i = 0; i < fade_out && i < sound.size(); ++i)
        sound[sound.size() - 1 - i] *= static_cast<double>(i) / fade_out;
    double peak = 0.0;
    for (double s : sound)
        peak = std::max(peak, std::abs(s));
    std::vector<short> pcm(sound.size());
    for (size_t i = 0; i < sound.size(); ++i)
        pcm[i] = static_cast<short>(std::lround(sound[i] / peak * kPeak * 32767.0));
    return pcm;
}

bool write_wav(const std::string& path, const std::vector<short>& pcm) {
    SF_INFO info {};
    info.samplerate = kRate;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!file) {
        std::cerr << path << ": " << sf_strerror(nullptr) << '\n';
        return false;
    }
    sf_count_t written = sf_writef_short(file, pcm.data(), static_cast<sf_count_t>(pcm.size()));
    sf_close(file);
    if (written != static_cast<sf_count_t>(pcm.size())) {
        std::cerr << path << ": escritura incompleta\n";
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "uso: gen_sounds CARPETA\n";
        return 2;
    }
    const std::string dir = argv[1];
    const std::pair<const char*, Buffer (*)()> sounds[] = {
        { "quillbay_moneda.wav", coin },
        { "quillbay_caja.wav", cash_register },
        { "quillbay_campana.wav", bell },
        { "quillbay_sirena.wav", siren },
        { "quillbay_alerta.wav", alert },
        { "quillbay_pulso.wav", pulse },
    };
    for (const auto& [name, make] : sounds) {
        if (!write_wav(dir + "/" + name, finish(make())))
            return 1;
    }
    return 0;
}
