// Turns one batch of pending notices into desktop notifications and at most one sound.
#pragma once

#include "pending.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillbay {

class AppContext;

inline constexpr size_t MAX_SHOWN = 5;
inline constexpr std::string_view kFallbackSummary = "Quillbay";

// The catalogue file name that the first item asks for, compared byte for byte; later items are not
// looked at.
std::optional<std::string_view> batch_sound(const std::vector<Item>& items);

// "Tenés 1 aviso más. Abrí Quillbay para verlo." / "Tenés n avisos más. Abrí Quillbay para verlos."
std::string overflow_body(size_t more);

// Up to five notifications, one overflow notification for the rest, and the batch sound (or, without one,
// the desktop's sound hint on the first notification). Returns at once; never fails.
void present_batch(const AppContext& app, const std::vector<Item>& items);

} // namespace quillbay
