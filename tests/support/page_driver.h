// Runs scripts in pages of the stand-in's driver page ("/driver?who=NAME", or "/" in mode front=driver)
// inside the real program, and brings back what they return.
#pragma once

#include "support/harness.h"

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

namespace qtest {

class PageDriver {
public:
    explicit PageDriver(const Standin& standin)
        : standin_(standin) { }

    // True once a driver page named `who` has asked for work.
    bool wait_for_page(
        const std::string& who, std::chrono::milliseconds timeout = std::chrono::seconds(90)) const;

    // Runs `code`, the body of an async function, in the page named `who`. Gives {"ok":true,"value":…},
    // {"ok":false,"error":"…"} when it threw, or {"ok":false,"error":"timeout"} when no answer came.
    nlohmann::json run(const std::string& code, const std::string& who = "top",
        std::chrono::milliseconds timeout = std::chrono::seconds(90)) const;

    // What `code` returned; a failed run fails the calling test and gives null.
    nlohmann::json value(const std::string& code, const std::string& who = "top") const;

    // Invokes a command from the page: {"ok": result} or {"err": text, "type": typeof text}.
    nlohmann::json invoke(const std::string& command, const nlohmann::json& args = nlohmann::json::object(),
        const std::string& who = "top") const;

private:
    const Standin& standin_;
};

} // namespace qtest
