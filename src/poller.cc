#include "poller.h"

#include "app_context.h"
#include "log.h"
#include "quillbay_config.h"
#include "runtime.h"
#include "trust.h"

#include <libsoup/soup.h>

namespace quillbay {
namespace {

constexpr std::string_view kPendingPath = "/api/push/desktop/pending";
constexpr size_t kReadChunk = size_t { 16 } * 1024;
// Far above any real batch of notices. The program lives for days: an answer that never ends must not
// grow it without bound, so reading stops here and the poll counts as failed.
constexpr size_t kMaxBody = size_t { 1024 } * 1024;
constexpr unsigned kTooManyRequests = 429; // libsoup names no constant for it

std::string user_agent() {
    return "QuillbayDesktop/" + std::string(config::kVersion) + " (linux)";
}

// A header value the wire can carry: no control characters, so nothing can be smuggled into the request.
bool header_value_ok(std::string_view value) {
    for (unsigned char c : value) {
        if ((c < 0x20 && c != '\t') || c == 0x7F)
            return false;
    }
    return true;
}

// A one-shot timer on the runtime thread's context, removed when the holder lets go of it.
class Timer {
public:
    Timer() = default;
    Timer(std::chrono::milliseconds after, std::function<void()> fn) {
        source_.reset(g_timeout_source_new(static_cast<guint>(after.count())));
        g_source_set_callback(
            source_.get(),
            [](gpointer data) -> gboolean {
                (*static_cast<std::function<void()>*>(data))();
                return G_SOURCE_REMOVE;
            },
            new std::function<void()>(std::move(fn)),
            [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
        g_source_attach(source_.get(), runtime::async_context());
    }
    Timer(Timer&&) = default;
    Timer& operator=(Timer&& other) noexcept {
        cancel();
        source_ = std::move(other.source_);
        return *this;
    }
    ~Timer() { cancel(); }
    void cancel() {
        if (source_)
            g_source_destroy(source_.get());
        source_.reset();
    }
    bool pending() const { return source_ && !g_source_is_destroyed(source_.get()); }

private:
    GSourcePtr source_;
};

// One poll loop: its own client and copy of the registration, living on the runtime thread until it is
// cancelled, retires itself or cannot build its client. Every step first checks the loop's token, so a
// cancelled loop never sends or shows anything again.
class PollLoop : public std::enable_shared_from_this<PollLoop> {
public:
    PollLoop(std::shared_ptr<const AppContext> app, Creds creds, uint64_t generation, PollTuning tuning,
        Retire on_retired, const PollTask& task)
        : app_(std::move(app))
        , creds_(std::move(creds))
        , generation_(generation)
        , tuning_(std::move(tuning))
        , on_retired_(std::move(on_retired))
        , token_(retain(task.cancellable()))
        , finished_(task.finished_flag()) { }

    ~PollLoop() { drop_request(); }

    void begin() {
        if (cancelled())
            return end();
        // Cancellation from another thread is acted on here, on the thread that owns the client.
        watch_.reset(g_cancellable_source_new(token_.get()));
        g_source_set_callback(watch_.get(), G_SOURCE_FUNC(+[](GCancellable*, gpointer data) -> gboolean {
            (*static_cast<std::shared_ptr<PollLoop>*>(data))->end();
            return G_SOURCE_REMOVE;
        }),
            new std::shared_ptr<PollLoop>(shared_from_this()),
            [](gpointer data) { delete static_cast<std::shared_ptr<PollLoop>*>(data); });
        g_source_attach(watch_.get(), runtime::async_context());

        if (auto built = build_client(); !built) {
            log_line("[avisos] no se pudo crear el cliente HTTP: " + built.error());
            return end();
        }
        send();
    }

    // On the runtime thread. A loop that is waiting goes at once; one with a request in flight is already
    // doing what was asked.
    void poll_now() {
        if (cancelled() || message_ || !wait_timer_.pending())
            return;
        wait_timer_.cancel();
        send();
    }

private:
    Result<void> build_client() {
        auto roots = trust::public_roots(*app_);
        if (!roots)
            return fail(roots.error());
        std::string agent = user_agent();
        session_ = adopt(soup_session_new_with_options("tls-database", roots->get(), "user-agent",
            agent.c_str(), "timeout", 0U, "max-conns-per-host", 1, nullptr));
        // No compressed answers, no authentication exchange: the request carries exactly our headers.
        soup_session_remove_feature_by_type(session_.get(), SOUP_TYPE_CONTENT_DECODER);
        soup_session_remove_feature_by_type(session_.get(), SOUP_TYPE_AUTH_MANAGER);
        std::string url = creds_.base + std::string(kPendingPath);
        uri_.reset(g_uri_parse(url.c_str(), static_cast<GUriFlags>(SOUP_HTTP_URI_FLAGS), nullptr));
        return {};
    }

    bool cancelled() const { return ended_ || g_cancellable_is_cancelled(token_.get()); }

    // A reference to this loop that rides along with an asynchronous call and comes back in its callback.
    gpointer hold() { return new std::shared_ptr<PollLoop>(shared_from_this()); }
    static std::shared_ptr<PollLoop> take(gpointer data) {
        std::unique_ptr<std::shared_ptr<PollLoop>> boxed(static_cast<std::shared_ptr<PollLoop>*>(data));
        return std::move(*boxed);
    }

    void send() {
        if (cancelled())
            return end();
        // Fails before anything leaves the machine: an unusable URL, a scheme other than https, or a header
        // value the wire cannot carry.
        if (!uri_ || g_strcmp0(g_uri_get_scheme(uri_.get()), "https") != 0 || !header_value_ok(creds_.device)
            || !header_value_ok(creds_.secret))
            return failed();

        message_ = adopt(soup_message_new_from_uri(SOUP_METHOD_GET, uri_.get()));
        soup_message_add_flags(message_.get(), SOUP_MESSAGE_NO_REDIRECT);
        SoupMessageHeaders* headers = soup_message_get_request_headers(message_.get());
        soup_message_headers_replace(headers, "Accept", "*/*");
        soup_message_headers_replace(headers, "X-Desktop-Device", creds_.device.c_str());
        soup_message_headers_replace(headers, "X-Desktop-Secret", creds_.secret.c_str());
        g_signal_connect(message_.get(), "accept-certificate",
            G_CALLBACK(+[](SoupMessage* msg, GTlsCertificate* peer, GTlsCertificateFlags errors, gpointer) {
                return static_cast<gboolean>(trust::accepts_dev_certificate(
                    peer, errors, to_string_or_empty(g_uri_get_host(soup_message_get_uri(msg)))));
            }),
            nullptr);
        // The request headers go out only once the connection (TCP and TLS) stands.
        g_signal_connect(message_.get(), "wrote-headers", G_CALLBACK(+[](SoupMessage*, gpointer data) {
            static_cast<PollLoop*>(data)->connect_timer_.cancel();
        }),
            this);

        request_cancel_ = adopt(g_cancellable_new());
        GCancellable* request = request_cancel_.get();
        connect_timer_ = Timer(tuning_.connect_limit, [request] { g_cancellable_cancel(request); });
        request_timer_ = Timer(tuning_.request_limit, [request] { g_cancellable_cancel(request); });

        soup_session_send_async(
            session_.get(), message_.get(), G_PRIORITY_DEFAULT, request,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                take(data)->on_sent(SOUP_SESSION(source), result);
            },
            hold());
    }

    void on_sent(SoupSession* session, GAsyncResult* result) {
        auto stream = adopt(soup_session_send_finish(session, result, nullptr));
        if (cancelled())
            return end();
        if (!stream)
            return failed();
        connect_timer_.cancel();
        unsigned status = soup_message_get_status(message_.get());
        if (status != SOUP_STATUS_OK) {
            // The answer's body is never read: the request is abandoned and its connection closed.
            g_cancellable_cancel(request_cancel_.get());
            g_input_stream_close_async(stream.get(), G_PRIORITY_DEFAULT, nullptr, nullptr, nullptr);
            drop_request();
            if (status == SOUP_STATUS_UNAUTHORIZED || status == SOUP_STATUS_GONE)
                return retire();
            if (status == kTooManyRequests)
                return wait(BASE_DELAY);
            return failed();
        }
        stream_ = std::move(stream);
        body_.clear();
        goffset declared
            = soup_message_headers_get_content_length(soup_message_get_response_headers(message_.get()));
        if (declared > static_cast<goffset>(kMaxBody))
            return too_large();
        read_more();
    }

    void read_more() {
        g_input_stream_read_bytes_async(
            stream_.get(), kReadChunk, G_PRIORITY_DEFAULT, request_cancel_.get(),
            [](GObject* source, GAsyncResult* result, gpointer data) {
                take(data)->on_read(G_INPUT_STREAM(source), result);
            },
            hold());
    }

    void on_read(GInputStream* stream, GAsyncResult* result) {
        GBytesPtr chunk(g_input_stream_read_bytes_finish(stream, result, nullptr));
        if (cancelled())
            return end();
        if (!chunk)
            return failed();
        gsize size = 0;
        const char* data = static_cast<const char*>(g_bytes_get_data(chunk.get(), &size));
        if (size > 0) {
            if (size > kMaxBody - body_.size())
                return too_large();
            body_.append(data, size);
            return read_more();
        }
        // Whole body read: the connection goes back to the session for the next poll. Closed in place: at
        // the end of the body closing does not block, and the asynchronous close would hop to a worker
        // thread and back on every poll.
        g_input_stream_close(stream_.get(), nullptr, nullptr);
        drop_request();
        std::string body = std::move(body_);
        body_.clear();
        auto pending = parse_pending(body);
        if (!pending)
            return failed();
        if (!pending->items.empty())
            present_batch(*app_, pending->items);
        delay_ = BASE_DELAY;
        wait(delay_);
    }

    // The rest of the answer is never read: the request is abandoned with its connection, and the next
    // poll connects again.
    void too_large() {
        log_line("[avisos] la respuesta de avisos supera " + std::to_string(kMaxBody / 1024 / 1024)
            + " MiB; se descarta");
        g_cancellable_cancel(request_cancel_.get());
        g_input_stream_close_async(stream_.get(), G_PRIORITY_DEFAULT, nullptr, nullptr, nullptr);
        body_.clear();
        body_.shrink_to_fit();
        failed();
    }

    void failed() {
        drop_request();
        delay_ = backed_off(delay_);
        wait(delay_);
    }

    void wait(unsigned seconds) {
        if (cancelled())
            return end();
        if (tuning_.on_wait)
            tuning_.on_wait(generation_, seconds);
        wait_timer_ = Timer(tuning_.second * seconds, [self = shared_from_this()] { self->send(); });
    }

    void retire() {
        log_line("[avisos] el server ya no reconoce este dispositivo; hay que volver a registrarlo");
        if (on_retired_)
            on_retired_(generation_);
        end();
    }

    void drop_request() {
        connect_timer_.cancel();
        request_timer_.cancel();
        if (message_)
            g_signal_handlers_disconnect_by_data(message_.get(), this);
        message_.reset();
        stream_.reset();
        request_cancel_.reset();
    }

    void end() {
        if (ended_)
            return;
        ended_ = true;
        if (request_cancel_)
            g_cancellable_cancel(request_cancel_.get());
        drop_request();
        wait_timer_.cancel();
        if (session_)
            soup_session_abort(session_.get());
        if (watch_)
            g_source_destroy(watch_.get());
        watch_.reset();
        finished_->store(true);
    }

    std::shared_ptr<const AppContext> app_;
    Creds creds_;
    uint64_t generation_;
    PollTuning tuning_;
    Retire on_retired_;
    GObjectPtr<GCancellable> token_;
    std::shared_ptr<std::atomic<bool>> finished_;
    GSourcePtr watch_;
    GObjectPtr<SoupSession> session_;
    GUriPtr uri_;
    unsigned delay_ = BASE_DELAY;
    bool ended_ = false;

    // The request in flight, if any.
    GObjectPtr<SoupMessage> message_;
    GObjectPtr<GCancellable> request_cancel_;
    GObjectPtr<GInputStream> stream_;
    std::string body_;
    Timer connect_timer_, request_timer_, wait_timer_;
};

} // namespace

PollTask::PollTask()
    : token_(adopt(g_cancellable_new()))
    , finished_(std::make_shared<std::atomic<bool>>(false)) { }

void PollTask::cancel() const {
    g_cancellable_cancel(token_.get());
}

void PollTask::poll_now() const {
    if (wake_)
        wake_();
}

void PollerState::start(const AppContext& app, const Creds& new_creds, Retire on_retired) {
    if (task) {
        task->cancel();
        task.reset();
    }
    ++generation;
    creds = new_creds;
    if (closed)
        return;
    PollTask handle;
    auto loop = std::make_shared<PollLoop>(
        app.shared(), new_creds, generation, tuning, std::move(on_retired), handle);
    handle.set_wake([weak = std::weak_ptr<PollLoop>(loop)] {
        runtime::run_async([weak] {
            if (auto alive = weak.lock())
                alive->poll_now();
        });
    });
    runtime::run_async([loop] { loop->begin(); });
    task = std::move(handle);
}

void PollerState::stop() {
    if (task) {
        task->cancel();
        task.reset();
    }
    ++generation;
    creds.reset();
}

std::optional<PollTask> PollerState::close() {
    closed = true;
    std::optional<PollTask> running = std::move(task);
    task.reset();
    if (running)
        running->cancel();
    return running;
}

void PollerState::poll_now() const {
    if (task && !task->finished())
        task->poll_now();
}

bool Poller::with_lock(const std::function<void(PollerState&)>& fn) {
    std::lock_guard lock(mutex_);
    if (broken_)
        return false;
    try {
        fn(state_);
    } catch (...) {
        // The state may be half changed; nobody may trust it again.
        broken_ = true;
        return false;
    }
    return true;
}

bool Poller::broken() const {
    std::lock_guard lock(mutex_);
    return broken_;
}

} // namespace quillbay
