// The device registration's record, its validation and its file device.json in the application
// configuration folder. Only the file: the live registration is held by the Poller, and the registration
// module keeps the two in step.
#pragma once

#include "result.h"

#include <optional>
#include <string>
#include <string_view>

namespace quillbay {

class AppContext;

// Only validate_creds builds one, so every Creds in the program has the service origin as `base`, a
// lower-case version-4 UUID as `device` and 16–256 URL-safe Base64 characters as `secret`.
struct Creds {
    std::string base, device, secret;
    bool operator==(const Creds&) const = default;
};

inline constexpr std::string_view kDeviceFileName = "device.json";

// Checks base, device and secret in that order; the first failure gives "Servidor no permitido",
// "Identificador de dispositivo inválido" or "Secreto de dispositivo inválido".
Result<Creds> validate_creds(std::string_view base, std::string_view device, std::string_view secret);

// "<configuration folder>/<application id>/device.json", or the path resolver's error text.
Result<std::string> device_file_path(const AppContext& app);

// The exact text save_creds writes: five lines, no line end after the closing brace.
std::string serialize_creds(const Creds& creds);

// The stored fields, from an object (any order, unknown members ignored) or an array of three strings.
// Fails on a missing, repeated or non-string member and on anything after the value.
struct StoredCreds {
    std::string base, device, secret;
};
Result<StoredCreds> parse_device_file(std::string_view text);

// Replaces device.json atomically; the caller holds the Poller's lock. Fails with the system error text
// ("<strerror> (os error N)"), leaving the old file as it was.
Result<void> save_creds(const AppContext& app, const Creds& creds);

// The stored registration, when device.json holds a valid one. An unreadable file is left alone, an
// unparsable or invalid one deleted. Reports nothing.
std::optional<Creds> read_saved_creds(const AppContext& app);

// Deletes device.json if it can; every failure is ignored. The caller holds the Poller's lock.
void remove_saved_creds(const AppContext& app);

} // namespace quillbay
