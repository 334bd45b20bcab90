// Chooses how the web engine draws, once, before its first process starts: the way that suits the
// machine's graphics, and never against a choice the user already made in the environment.
#pragma once

#include <string>
#include <vector>

namespace quillbay::rendering {

// Where the machine shows what it has; tests point these elsewhere.
struct Machine {
    std::string dri_dir = "/dev/dri";
    std::vector<std::string> nvidia_marks { "/sys/module/nvidia", "/proc/driver/nvidia/version" };
};

// Whether `dri_dir` holds a GPU render node ("renderD…"), the device through which the engine's
// GPU renderer draws.
bool has_render_node(const std::string& dri_dir);

// Sets in this process's environment, which the engine's processes inherit, what the machine calls for.
// Call it before any other thread may read the environment.
void choose_for(const Machine& machine = {});

} // namespace quillbay::rendering
