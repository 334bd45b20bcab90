/*
 * Shows a batch of notices on the desktop. The sound is chosen first because the first
 * notification depends on it; then the notifications go out, and playback comes last. A sound that
 * cannot be played is only logged.
 */
#include "present.h"

#include "app_context.h"
#include "heap.h"
#include "log.h"
#include "notify.h"
#include "sound.h"
#include "text.h"

namespace quillbay {

std::optional<std::string_view> batch_sound(const std::vector<Item>& items) {
    if (items.empty() || !items.front().sound)
        return std::nullopt;
    for (std::string_view file : SOUND_FILES) {
        // The view returned is the catalogue's entry, not the item's text, so it does not point
        // into `items`.
        if (*items.front().sound == file)
            return file;
    }
    return std::nullopt;
}

std::string overflow_body(size_t more) {
    if (more == 1)
        return "Tenés 1 aviso más. Abrí Quillbay para verlo.";
    return "Tenés " + std::to_string(more) + " avisos más. Abrí Quillbay para verlos.";
}

void present_batch(const AppContext& app, const std::vector<Item>& items) {
    // The answer, its notifications and its sound leave freed memory behind once they are done.
    heap::release_soon();
    auto sound = batch_sound(items);
    for (size_t i = 0; i < items.size() && i < MAX_SHOWN; ++i) {
        const Item& item = items[i];
        // A title of nothing but white space counts as missing; any other goes out untrimmed.
        bool has_title = item.title && !trim_white_space(*item.title).empty();
        notify(app, has_title ? *item.title : std::string(kFallbackSummary), item.body.value_or(""),
            i == 0 && !sound);
    }
    // Seven items give five notifications and a count of 2; exactly five give no count. The test
    // also keeps the unsigned subtraction from wrapping.
    if (items.size() > MAX_SHOWN)
        notify(app, std::string(kFallbackSummary), overflow_body(items.size() - MAX_SHOWN), false);
    // An empty batch ends here too, with nothing shown.
    if (!sound)
        return;
    auto player = app.try_state<SoundPlayer>();
    if (!player) {
        log_line("[avisos] El reproductor de sonidos no está disponible");
        return;
    }
    if (auto played = player->play(app, *sound); !played)
        log_line("[avisos] " + played.error());
}

} // namespace quillbay
