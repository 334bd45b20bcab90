// The program's orderly end, from the tray's "Salir" to the exit status: no command is admitted any
// more, the poll loop is cancelled (no request of it outlives it), the audio thread stops, commands
// still running finish or lose their replies, the placement file is saved, and the process ends with
// status 0 without running static destructors under threads that may still run.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <utility>

namespace quillbay {

class AppContext;

namespace lifecycle {

// Counts the commands that run, and stops admitting new ones once closed. Any thread.
class CommandGate {
public:
    // Held by one running command; leaving the command gives it back.
    class Ticket {
    public:
        explicit Ticket(std::shared_ptr<CommandGate> gate)
            : gate_(std::move(gate)) { }
        Ticket(Ticket&&) noexcept = default;
        Ticket& operator=(Ticket&&) = delete;
        Ticket(const Ticket&) = delete;
        Ticket& operator=(const Ticket&) = delete;
        ~Ticket() {
            if (gate_)
                gate_->leave();
        }

    private:
        std::shared_ptr<CommandGate> gate_;
    };

    // A ticket for one command, or none once the gate is closed.
    static std::unique_ptr<Ticket> enter(const std::shared_ptr<CommandGate>& gate);
    void close();
    bool idle() const;

private:
    void leave();
    mutable std::mutex mutex_;
    bool closed_ = false;
    unsigned running_ = 0;
};

// How long each step of the end may take before the next one goes ahead regardless.
struct QuitLimits {
    std::chrono::milliseconds poll_loop { 2000 };
    std::chrono::milliseconds audio { 2000 };
    std::chrono::milliseconds commands { 3000 };
    std::chrono::milliseconds runtime_thread { 1000 };
};

// "Salir": on the main thread, while the main loop runs. Closes the gate, cancels the poll loop and
// stops the audio thread, each waited for (with the main loop still turning, so that answers of commands
// reach their pages), then ends the main loop. A second call while ending does nothing.
void quit(const std::shared_ptr<AppContext>& app, QuitLimits limits = {});

// After the main loop has ended: drops work queued for it, saves the placement file, stops the runtime
// thread and ends the process with status 0.
[[noreturn]] void finish(const AppContext& app, QuitLimits limits = {});

} // namespace lifecycle
} // namespace quillbay
