// The window placement file: whatever the reader accepts, written out again in the file's layout and read
// back, gives the same records, and the layout is stable from then on.
#include "fuzz_check.h"
#include "window_state.h"

#include <array>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static constexpr std::array<std::string_view, 2> kLabels = { "main", "otra" };
    namespace ws = quillbay::window_state;
    auto first = ws::parse(fuzz::text(data, size), kLabels);
    if (!first)
        return 0;
    std::string again = ws::serialize(*first);
    auto second = ws::parse(again, kLabels);
    fuzz::check(second.has_value(), "an accepted file, written again, is accepted", again);
    fuzz::check(*second == *first, "an accepted file, written again, reads the same", again);
    fuzz::check(ws::serialize(*second) == again, "the written layout is stable", again);
    return 0;
}
