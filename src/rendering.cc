#include "rendering.h"

#include <cstdlib>
#include <dirent.h>
#include <memory>
#include <string_view>
#include <sys/stat.h>

namespace quillbay::rendering {

bool has_render_node(const std::string& dri_dir) {
    std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(dri_dir.c_str()), closedir);
    if (!dir)
        return false;
    while (const dirent* entry = readdir(dir.get())) {
        if (std::string_view(entry->d_name).starts_with("renderD"))
            return true;
    }
    return false;
}

void choose_for(const Machine& machine) {
    if (std::getenv("WEBKIT_DISABLE_DMABUF_RENDERER") || std::getenv("WEBKIT_FORCE_DMABUF_RENDERER"))
        return;
    // The engine's DMA-BUF renderer shows a blank window on NVIDIA's proprietary driver.
    bool nvidia = false;
    for (const auto& mark : machine.nvidia_marks) {
        struct stat st { };
        nvidia = nvidia || stat(mark.c_str(), &st) == 0;
    }
    // Without a GPU the same renderer draws through Mesa's software GL: about 90 MiB more in the web
    // process, the window's first picture almost a second later, and the next page's commit waiting up to
    // 0.7 s behind the launch page's frame. Drawing into shared memory on the CPU costs none of that.
    if (nvidia || !has_render_node(machine.dri_dir))
        setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
}

} // namespace quillbay::rendering
