// Failures are values: an operation returns its result or the exact text its caller passes on.
#pragma once

#include <string>
#include <tl/expected.hpp>

namespace quillbay {

template <class T> using Result = tl::expected<T, std::string>;

inline tl::unexpected<std::string> fail(std::string text) {
    return tl::unexpected<std::string>(std::move(text));
}

} // namespace quillbay
