// The launch-screen files compiled into the program (Brotli-compressed) and the default window icon.
#pragma once

#include "result.h"

#include <span>
#include <string>
#include <string_view>

namespace quillbay::assets {

struct EmbeddedAsset {
    std::string_view path; // "/index.html"
    std::string_view mime;
    std::span<const unsigned char> compressed;
    size_t size; // decompressed
    std::span<const std::string_view> script_hashes; // "'sha256-…'" for the page's own scripts
};

std::span<const EmbeddedAsset> embedded_assets();
const EmbeddedAsset* find_asset(std::string_view path);
const EmbeddedAsset* find_asset(std::span<const EmbeddedAsset> table, std::string_view path);
Result<std::string> decompress(const EmbeddedAsset& asset);

// 512 × 512 RGBA, row by row.
std::span<const unsigned char> default_icon_rgba();
inline constexpr int kIconSize = 512;

} // namespace quillbay::assets
