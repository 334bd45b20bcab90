// Draws the Quillbay mark (a green upward and a red downward chevron on a dark rounded square) and
// writes the bundle icons, and the hicolor theme's sizes and scalable form that the package installs.
// Run by hand when the artwork changes; the files are committed.
//   gen_icons OUTPUT_DIR
#include <cairo.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

namespace {

cairo_status_t append(void* closure, const unsigned char* data, unsigned int length) {
    static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
    return CAIRO_STATUS_SUCCESS;
}

std::string render_png(int size) {
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
    cairo_t* cr = cairo_create(surface);
    const double s = size / 48.0;
    const double r = 10.5 * s;
    const double w = size;
    cairo_new_sub_path(cr);
    cairo_arc(cr, w - r, r, r, -M_PI / 2, 0);
    cairo_arc(cr, w - r, w - r, r, 0, M_PI / 2);
    cairo_arc(cr, r, w - r, r, M_PI / 2, M_PI);
    cairo_arc(cr, r, r, r, M_PI, 3 * M_PI / 2);
    cairo_close_path(cr);
    cairo_set_source_rgb(cr, 0x0d / 255.0, 0x10 / 255.0, 0x0e / 255.0);
    cairo_fill(cr);

    cairo_set_line_width(cr, 4.2 * s);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
    cairo_move_to(cr, 12.5 * s, 19 * s);
    cairo_line_to(cr, 24 * s, 9 * s);
    cairo_line_to(cr, 35.5 * s, 19 * s);
    cairo_set_source_rgb(cr, 0x35 / 255.0, 0xd3 / 255.0, 0x8a / 255.0);
    cairo_stroke(cr);
    cairo_move_to(cr, 12.5 * s, 29 * s);
    cairo_line_to(cr, 24 * s, 39 * s);
    cairo_line_to(cr, 35.5 * s, 29 * s);
    cairo_set_source_rgb(cr, 0xf2 / 255.0, 0x68 / 255.0, 0x5f / 255.0);
    cairo_stroke(cr);

    cairo_destroy(cr);
    std::string png;
    cairo_surface_write_to_png_stream(surface, append, &png);
    cairo_surface_destroy(surface);
    return png;
}

void put_be32(std::string& out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<char>((v >> shift) & 0xff));
}
void put_le(std::string& out, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i)
        out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// The same drawing as render_png, on the 48-unit grid it is drawn on.
constexpr const char* kSvg
    = R"(<svg xmlns="http://www.w3.org/2000/svg" width="48" height="48" viewBox="0 0 48 48">
  <rect width="48" height="48" rx="10.5" fill="#0d100e"/>
  <g fill="none" stroke-width="4.2" stroke-linecap="round" stroke-linejoin="round">
    <path d="M12.5 19 24 9l11.5 10" stroke="#35d38a"/>
    <path d="M12.5 29 24 39l11.5-10" stroke="#f2685f"/>
  </g>
</svg>
)";

bool write(const std::string& path, const std::string& data) {
    std::ofstream f(path, std::ios::binary);
    f << data;
    return static_cast<bool>(f);
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: gen_icons OUTPUT_DIR\n";
        return 2;
    }
    std::string dir = argv[1];
    auto png512 = render_png(512), png256 = render_png(256), png128 = render_png(128), png32 = render_png(32);
    bool ok = write(dir + "/icon.png", png512) && write(dir + "/32x32.png", png32)
        && write(dir + "/128x128.png", png128) && write(dir + "/128x128@2x.png", png256);

    // ICO with PNG-compressed images (Windows Vista and later read them).
    std::string ico;
    put_le(ico, 0, 2);
    put_le(ico, 1, 2);
    put_le(ico, 1, 2);
    ico.push_back(0); // width 256 is written as 0
    ico.push_back(0);
    ico.push_back(0);
    ico.push_back(0);
    put_le(ico, 1, 2);
    put_le(ico, 32, 2);
    put_le(ico, static_cast<uint32_t>(png256.size()), 4);
    put_le(ico, 22, 4);
    ico += png256;
    ok = ok && write(dir + "/icon.ico", ico);

    // ICNS with one 512 px PNG ("ic09") and one 256 px PNG ("ic08").
    std::string body;
    body += "ic09";
    put_be32(body, static_cast<uint32_t>(png512.size() + 8));
    body += png512;
    body += "ic08";
    put_be32(body, static_cast<uint32_t>(png256.size() + 8));
    body += png256;
    std::string icns = "icns";
    put_be32(icns, static_cast<uint32_t>(body.size() + 8));
    icns += body;
    ok = ok && write(dir + "/icon.icns", icns);

    // The theme's usual sizes; the build installs each under every name the desktop asks for.
    std::error_code ec;
    for (int size : { 16, 22, 24, 32, 48, 64, 128, 256, 512 }) {
        std::string sub = dir + "/hicolor/" + std::to_string(size) + "x" + std::to_string(size) + "/apps";
        std::filesystem::create_directories(sub, ec);
        ok = ok && write(sub + "/quillbay.png", render_png(size));
    }
    std::filesystem::create_directories(dir + "/hicolor/scalable/apps", ec);
    ok = ok && write(dir + "/hicolor/scalable/apps/quillbay.svg", kSvg);
    return ok ? 0 : 1;
}
