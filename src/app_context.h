// The application handle every module receives: the state registry (shared objects that live for the
// process's whole life) and resource folder resolution. Safe to use from any thread.
#pragma once

#include "result.h"

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>

namespace quillbay {

class AppContext : public std::enable_shared_from_this<AppContext> {
public:
    // `resource_dir` holds the packaged "sounds/" and "icons/" folders.
    explicit AppContext(std::string resource_dir);

    // The resource folder of the running program (see resource_dir_for).
    static std::shared_ptr<AppContext> for_running_program();
    // The resource folder of a program whose executable sits in `exe_dir`: that folder itself when it
    // holds "sounds/" (the build tree), else the installed data folder found from it
    // ("<prefix>/bin" → "<prefix>/share/quillbay"), wherever the tree was unpacked.
    static std::string resource_dir_for(std::string_view exe_dir);

    // Another owner of this handle, for work that outlives the caller (poll loops, command tasks). The
    // context must have been created by make_shared (for_running_program does).
    std::shared_ptr<AppContext> shared() { return shared_from_this(); }
    std::shared_ptr<const AppContext> shared() const { return shared_from_this(); }

    const std::string& resource_dir() const { return resource_dir_; }
    // "sounds/x.wav" → "<resource dir>/sounds/x.wav"; fails on an absolute path or one that climbs out.
    Result<std::string> resolve_resource(std::string_view relative) const;

    // One instance per type, registered once; later registrations of the same type are ignored.
    template <class T> void manage(std::shared_ptr<T> state) {
        std::lock_guard lock(mutex_);
        states_.try_emplace(std::type_index(typeid(T)), std::move(state));
    }
    template <class T> std::shared_ptr<T> try_state() const {
        std::lock_guard lock(mutex_);
        auto it = states_.find(std::type_index(typeid(T)));
        return it == states_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
    }

private:
    std::string resource_dir_;
    mutable std::mutex mutex_;
    std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
};

} // namespace quillbay
