// The device registration's transitions: set, clear, retirement by the service and the hand-over of a
// stored registration at start-up. Each changes device.json and the Poller's state together, under the
// Poller's one lock, so that the file always agrees with what the Poller holds once the lock is released.
#pragma once

#include "device_store.h"
#include "result.h"

#include <cstdint>
#include <string_view>

namespace quillbay {

class AppContext;
class Poller;
struct PollerState;

namespace registration {

// The answer of set() when the Poller's lock carries its broken mark.
inline constexpr std::string_view kStateUnavailable = "Estado interno no disponible";

// Saves `creds` and starts polling with them; on a failed save nothing changes and the save's text is
// the answer. Takes the Poller's lock.
Result<void> set(const AppContext& app, Poller& poller, const Creds& creds);

// Stops polling, drops the registration and deletes device.json; nothing with a broken lock. Takes the
// Poller's lock.
void clear(const AppContext& app, Poller& poller);

// Start-up: a valid stored registration starts polling (under the Poller's lock; dropped when the lock is
// broken); an unreadable file is left alone, an invalid one deleted. Reports nothing.
void load_saved_creds(const AppContext& app);

// The steps of set() and clear() for a caller that already holds the Poller's lock.
void start(const AppContext& app, PollerState& state, const Creds& creds);
void forget(const AppContext& app, PollerState& state);

// The service no longer knows the device of the loop of `generation`: when that loop is still the current
// one, the registration and device.json go. A newer registration is left alone. Takes the Poller's lock.
void retire(const AppContext& app, uint64_t generation);

} // namespace registration
} // namespace quillbay
