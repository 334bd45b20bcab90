/*
 * Finds an embedded file by exact path, the first match in table order winning, and expands it
 * into a buffer sized beforehand from its table entry.
 */
#include "assets.h"

#include <brotli/decode.h>

namespace quillbay::assets {

const EmbeddedAsset* find_asset(std::string_view path) {
    return find_asset(embedded_assets(), path);
}

const EmbeddedAsset* find_asset(std::span<const EmbeddedAsset> table, std::string_view path) {
    for (const auto& asset : table) {
        if (asset.path == path)
            return &asset;
    }
    return nullptr;
}

Result<std::string> decompress(const EmbeddedAsset& asset) {
    std::string out(asset.size, '\0');
    size_t out_size = out.size();
    auto status = BrotliDecoderDecompress(
        asset.compressed.size(), asset.compressed.data(), &out_size, reinterpret_cast<uint8_t*>(out.data()));
    // `out_size` goes in as the buffer's capacity and comes back as the bytes written. A shorter
    // result is a failure too, since the rest of `out` would be zero bytes.
    if (status != BROTLI_DECODER_RESULT_SUCCESS || out_size != asset.size)
        return fail("no se pudo descomprimir " + std::string(asset.path));
    return out;
}

} // namespace quillbay::assets
