// Owning holders for GLib/GObject resources, so that no logic calls g_object_unref or g_free by hand.
#pragma once

#include <glib-object.h>
#include <memory>
#include <string>
#include <utility>

namespace quillbay {

// A strong reference to a GObject. adopt() takes over a reference that a constructor or a "transfer full"
// getter handed us; retain() adds a reference to a borrowed object.
template <class T> class GObjectPtr {
public:
    GObjectPtr() = default;
    GObjectPtr(std::nullptr_t) { }
    GObjectPtr(const GObjectPtr& other)
        : ptr_(other.ptr_) {
        ref();
    }
    GObjectPtr(GObjectPtr&& other) noexcept
        : ptr_(std::exchange(other.ptr_, nullptr)) { }
    GObjectPtr& operator=(GObjectPtr other) noexcept {
        std::swap(ptr_, other.ptr_);
        return *this;
    }
    ~GObjectPtr() { unref(); }

    static GObjectPtr adopt(T* p) {
        GObjectPtr r;
        r.ptr_ = p;
        return r;
    }
    static GObjectPtr retain(T* p) {
        GObjectPtr r;
        r.ptr_ = p;
        r.ref();
        return r;
    }

    T* get() const { return ptr_; }
    T* operator->() const { return ptr_; }
    explicit operator bool() const { return ptr_ != nullptr; }
    // Hands our reference to a callee that takes ownership ("transfer full").
    T* release() { return std::exchange(ptr_, nullptr); }
    void reset() { GObjectPtr().swap(*this); }
    void swap(GObjectPtr& other) noexcept { std::swap(ptr_, other.ptr_); }

private:
    void ref() {
        if (ptr_)
            g_object_ref(ptr_);
    }
    void unref() {
        if (ptr_)
            g_object_unref(ptr_);
    }
    T* ptr_ = nullptr;
};

template <class T> GObjectPtr<T> adopt(T* p) {
    return GObjectPtr<T>::adopt(p);
}
template <class T> GObjectPtr<T> retain(T* p) {
    return GObjectPtr<T>::retain(p);
}

// unique_ptr with the matching GLib free function, e.g. GUnique<GUri, g_uri_unref>.
template <auto Fn> struct GDeleter {
    template <class T> void operator()(T* p) const {
        if (p)
            Fn(p);
    }
};
template <class T, auto Fn> using GUnique = std::unique_ptr<T, GDeleter<Fn>>;

using GCharPtr = GUnique<char, g_free>;
using GStrv = GUnique<char*, g_strfreev>;
using GVariantPtr = GUnique<GVariant, g_variant_unref>;
using GBytesPtr = GUnique<GBytes, g_bytes_unref>;
using GKeyFilePtr = GUnique<GKeyFile, g_key_file_free>;
using GUriPtr = GUnique<GUri, g_uri_unref>;
using GMainContextPtr = GUnique<GMainContext, g_main_context_unref>;
using GMainLoopPtr = GUnique<GMainLoop, g_main_loop_unref>;
using GSourcePtr = GUnique<GSource, g_source_unref>;

inline GCharPtr take_gchar(char* s) {
    return GCharPtr(s);
}
inline std::string to_string_or_empty(const char* s) {
    return s ? std::string(s) : std::string();
}

// Collects a GError from a GLib call and turns it into text at the edge.
class GErrorOut {
public:
    GErrorOut() = default;
    GErrorOut(const GErrorOut&) = delete;
    GErrorOut& operator=(const GErrorOut&) = delete;
    ~GErrorOut() {
        if (error_)
            g_error_free(error_);
    }
    GError** out() { return &error_; }
    operator GError**() { return &error_; }
    // Both forms, so that `if (error)` on a holder that is not const asks whether there is an error: with
    // only the const one, the conversion to GError** (never null) won and the test was always true.
    explicit operator bool() const { return error_ != nullptr; }
    explicit operator bool() { return error_ != nullptr; }
    const GError* get() const { return error_; }
    std::string message() const { return error_ && error_->message ? error_->message : "error desconocido"; }
    bool matches(GQuark domain, int code) const { return g_error_matches(error_, domain, code); }

private:
    GError* error_ = nullptr;
};

} // namespace quillbay
