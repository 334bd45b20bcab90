// What the fuzz targets share: the input as text, and a check that stops the run with the input's
// description when a property does not hold (libFuzzer then keeps the input as a finding).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace fuzz {

inline std::string_view text(const uint8_t* data, size_t size) {
    return { reinterpret_cast<const char*>(data), size };
}

// The input split at its first NUL: a C string can hold no NUL, so each part is what a C API could pass.
inline std::pair<std::string_view, std::string_view> split_at_nul(std::string_view input) {
    size_t nul = input.find('\0');
    if (nul == std::string_view::npos)
        return { input, {} };
    std::string_view rest = input.substr(nul + 1);
    return { input.substr(0, nul), rest.substr(0, rest.find('\0')) };
}

inline void check(bool holds, const char* property, std::string_view detail = {}) {
    if (holds)
        return;
    std::fprintf(stderr, "property broken: %s\n", property);
    if (!detail.empty())
        std::fprintf(stderr, "  %.*s\n", static_cast<int>(detail.size()), detail.data());
    std::abort();
}

} // namespace fuzz
