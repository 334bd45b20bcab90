// Start with the desktop session: the autostart entry "~/.config/autostart/Quillbay.desktop" that the
// session reads at login. Enabled means the entry exists.
#pragma once

#include "result.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillbay {

// Lets jobs run one at a time in the order in which their turns were taken, whatever order the threads
// that run them start in.
class TurnQueue {
public:
    class Turn {
    public:
        Turn(Turn&& other) noexcept;
        Turn(const Turn&) = delete;
        Turn& operator=(const Turn&) = delete;
        Turn& operator=(Turn&&) = delete;
        // Gives the turn up; a turn given up before it came lets the later ones go when it would have.
        ~Turn();
        // Returns once every turn taken before this one has been given up.
        void wait();

    private:
        friend class TurnQueue;
        Turn(TurnQueue* queue, uint64_t number)
            : queue_(queue)
            , number_(number) { }
        TurnQueue* queue_;
        uint64_t number_;
    };

    Turn take();

private:
    void give_up(uint64_t number);
    std::mutex mutex_;
    std::condition_variable changed_;
    uint64_t next_ = 0;
    uint64_t serving_ = 0;
    std::set<uint64_t> given_up_;
};

// What the desktop commands need of autostart; the program registers one, tests may register their own.
class AutostartService {
public:
    virtual ~AutostartService() = default;
    virtual Result<void> enable() = 0;
    virtual Result<void> disable() = 0;
    virtual Result<bool> is_enabled() = 0;
    // Changes run in the order the page asked for them, so the last request is the one that stays.
    TurnQueue& turns() { return turns_; }

private:
    TurnQueue turns_;
};

namespace autostart {

// One argument as the Exec key of a desktop entry needs it: unchanged when it holds no reserved
// character, else in double quotes with `"`, `` ` ``, `$` and `\` escaped; "%" always doubled; and the
// string-value escapes of the key file (backslash, line breaks, tabs) applied last.
std::string exec_argument(std::string_view arg);

// The whole entry: eight lines, no line feed after the last.
std::string entry_text(
    std::string_view product_name, std::string_view program, std::span<const std::string> arguments);

// "<home>/.config/autostart/<product name>.desktop"; XDG_CONFIG_HOME is deliberately not consulted.
Result<std::string> entry_path(std::string_view product_name);

// The program the session should start: the AppImage file when the program runs from one (APPIMAGE
// holds valid UTF-8 and the executable lies inside APPDIR, where the AppImage is mounted), else the
// running executable. `getenv` is a seam for tests.
Result<std::string> program_path(
    const std::function<const char*(const char*)>& getenv, const std::string& executable);

// The entry file for this user and this program, started with `arguments`.
class DesktopEntryAutostart final : public AutostartService {
public:
    explicit DesktopEntryAutostart(std::vector<std::string> arguments);
    Result<void> enable() override;
    Result<void> disable() override;
    Result<bool> is_enabled() override;

private:
    std::vector<std::string> arguments_;
};

} // namespace autostart
} // namespace quillbay
