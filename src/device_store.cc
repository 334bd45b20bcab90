/*
 * Turns device.json into a checked registration and back. Reading goes from the file's bytes
 * through a strict parse to raw fields, then through validation, so a caller gets values from disk
 * only after both steps pass. Writing goes the other way, from a checked record to fixed text that
 * replaces the file. Nothing is cached between calls: the path is worked out again each time.
 */
#include "device_store.h"

#include "app_context.h"
#include "gobj.h"
#include "json_strict.h"
#include "paths.h"
#include "quillbay_config.h"
#include "text.h"

#include <array>
#include <glib.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

namespace quillbay {
namespace {

// Accepts the 8-4-4-4-12 layout only. Upper-case hex is refused, not folded, so one identifier has
// one spelling.
bool valid_device(std::string_view d) {
    if (d.size() != 36)
        return false;
    for (size_t i = 0; i < d.size(); ++i) {
        char c = d[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-')
                return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    // Index 14 holds the UUID version and index 19 its variant; the length check above keeps both
    // in range.
    return d[14] == '4' && (d[19] == '8' || d[19] == '9' || d[19] == 'a' || d[19] == 'b');
}

bool valid_secret(std::string_view s) {
    if (s.size() < 16 || s.size() > 256)
        return false;
    for (char c : s) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'
            || c == '_';
        if (!ok)
            return false;
    }
    return true;
}

} // namespace

Result<Creds> validate_creds(std::string_view base, std::string_view device, std::string_view secret) {
    std::string_view b = trim_white_space(base);
    // Trailing slashes go after the trim, so the origin followed by "//" still matches. A base of
    // only "/" ends up empty, hence the test before back().
    while (!b.empty() && b.back() == '/')
        b.remove_suffix(1);
    if (b != config::kServiceOrigin)
        return fail("Servidor no permitido");
    if (!valid_device(device))
        return fail("Identificador de dispositivo inválido");
    if (!valid_secret(secret))
        return fail("Secreto de dispositivo inválido");
    return Creds { std::string(config::kServiceOrigin), std::string(device), std::string(secret) };
}

Result<std::string> device_file_path(const AppContext&) {
    auto folder = paths::app_config_dir();
    if (!folder)
        return fail(folder.error());
    return paths::join(*folder, kDeviceFileName);
}

std::string serialize_creds(const Creds& creds) {
    // dump adds the quotes and escapes; it throws on invalid UTF-8, which validated fields, being
    // ASCII, cannot contain.
    auto quoted = [](const std::string& s) { return nlohmann::json(s).dump(-1, ' ', false); };
    return "{\n  \"base\": " + quoted(creds.base) + ",\n  \"device\": " + quoted(creds.device)
        + ",\n  \"secret\": " + quoted(creds.secret) + "\n}";
}

Result<StoredCreds> parse_device_file(std::string_view text) {
    auto cursor = json::Cursor::parse(text);
    if (!cursor)
        return fail("device.json inválido");
    static constexpr std::array<std::string_view, 3> kFields = { "base", "device", "secret" };
    std::array<std::string, 3> values;
    std::vector<bool> present;
    bool ok = cursor->record(
        kFields,
        [&](size_t i, json::Cursor& c) {
            auto s = c.string();
            if (!s)
                return false;
            values[i] = std::move(*s);
            return true;
        },
        present);
    // The order matters: present is indexed only once record has succeeded. An empty string counts
    // as present here and is refused later by validation.
    if (!ok || !cursor->at_end() || !present[0] || !present[1] || !present[2])
        return fail("device.json inválido");
    return StoredCreds { std::move(values[0]), std::move(values[1]), std::move(values[2]) };
}

Result<void> save_creds(const AppContext& app, const Creds& creds) {
    auto path = device_file_path(app);
    if (!path)
        return fail(path.error());
    std::string folder = paths::parent_dir(*path);
    if (auto made = paths::create_dir_all(folder); !made)
        return fail(made.error());
    // Mode 0600 because the file holds the secret in plain text.
    return paths::replace_file(*path, serialize_creds(creds), 0600);
}

std::optional<Creds> read_saved_creds(const AppContext& app) {
    auto path = device_file_path(app);
    if (!path)
        return std::nullopt;
    gchar* raw = nullptr;
    gsize size = 0;
    if (!g_file_get_contents(path->c_str(), &raw, &size, nullptr))
        return std::nullopt;
    // Owned from here, so every return below frees the buffer.
    GCharPtr contents(raw);
    auto stored = parse_device_file(std::string_view(contents.get(), size));
    if (!stored) {
        ::unlink(path->c_str());
        return std::nullopt;
    }
    // A well-formed file whose base differs from kServiceOrigin fails here too, so changing that
    // constant discards saved registrations.
    auto creds = validate_creds(stored->base, stored->device, stored->secret);
    if (!creds) {
        ::unlink(path->c_str());
        return std::nullopt;
    }
    return *creds;
}

// A missing file just makes unlink fail, so repeated calls are harmless.
void remove_saved_creds(const AppContext& app) {
    if (auto path = device_file_path(app))
        ::unlink(path->c_str());
}

} // namespace quillbay
