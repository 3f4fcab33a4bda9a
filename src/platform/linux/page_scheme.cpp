#include "platform/linux/page_scheme.h"

#include "platform/linux/embedded_pages.h"

#include <memory>

namespace qm::platform::linux_shell {

namespace {

constexpr const char* page_scheme = "quillmoss";
constexpr std::string_view page_origin = "quillmoss://localhost/";
#ifdef QM_DEV_SERVER_URL
constexpr std::string_view dev_server_origin = QM_DEV_SERVER_URL "/";
#endif

void serve_page(WebKitURISchemeRequest* request, gpointer)
{
    std::string path = webkit_uri_scheme_request_get_path(request);
    if (path.empty() || path == "/")
        path = "/index.html";
    auto respond = [&](int status, std::string_view type, std::string body) {
        auto* bytes = g_bytes_new(body.data(), body.size());
        GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
        g_bytes_unref(bytes);
        GObjectPtr<WebKitURISchemeResponse> response(
            webkit_uri_scheme_response_new(stream.get(), gint64(body.size())));
        webkit_uri_scheme_response_set_status(response.get(), guint(status), nullptr);
        webkit_uri_scheme_response_set_content_type(response.get(), std::string(type).c_str());
        // Fetch answers of a custom scheme carry only the headers set here; WebAssembly's
        // streaming compile reads the type from the Content-Type header. The response owns them.
        auto* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        soup_message_headers_replace(headers, "Content-Type", std::string(type).c_str());
        webkit_uri_scheme_response_set_http_headers(response.get(), headers);
        webkit_uri_scheme_request_finish_with_response(request, response.get());
    };
    auto* file = find_embedded_file(path);
    if (!file)
        return respond(404, "text/plain", "not found: " + path);
    auto bytes = read_embedded_file(*file);
    if (bytes.is_error())
        return respond(500, "text/plain", bytes.error().message());
    respond(200, mime_type_for(path), bytes.release_value());
}

}

// The web processes give back memory they no longer use. Above the conservative share of this
// limit WebKit drops caches it can rebuild and trims malloc's free pages at each look it takes at
// its size (every 30 s); above the strict share it also collects garbage. A pet's web process
// holds 60 to 100 MiB of its own at rest, above the conservative line: what a clip or an antic
// left behind goes back at the next look. It is never killed for its size.
constexpr guint page_memory_limit_mb = 200;
constexpr double page_conservative_share = 0.3;
constexpr double page_strict_share = 0.6;

GObjectPtr<WebKitWebContext> make_page_context(Automation automation)
{
    std::unique_ptr<WebKitMemoryPressureSettings, decltype(&webkit_memory_pressure_settings_free)>
        pressure(webkit_memory_pressure_settings_new(), webkit_memory_pressure_settings_free);
    webkit_memory_pressure_settings_set_memory_limit(pressure.get(), page_memory_limit_mb);
    webkit_memory_pressure_settings_set_conservative_threshold(
        pressure.get(), page_conservative_share);
    webkit_memory_pressure_settings_set_strict_threshold(pressure.get(), page_strict_share);
    webkit_memory_pressure_settings_set_kill_threshold(pressure.get(), 0);
    // Ephemeral: the pages keep their state in memory only and WebKit writes nothing to disk.
    GObjectPtr<WebKitWebsiteDataManager> data(webkit_website_data_manager_new_ephemeral());
    GObjectPtr<WebKitWebContext> context(WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT,
        "website-data-manager", data.get(), "memory-pressure-settings", pressure.get(), nullptr)));
    webkit_web_context_set_cache_model(context.get(), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    webkit_web_context_register_uri_scheme(
        context.get(), page_scheme, serve_page, nullptr, nullptr);
    auto* security = webkit_web_context_get_security_manager(context.get());
    webkit_security_manager_register_uri_scheme_as_secure(security, page_scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, page_scheme);
    if (automation == Automation::On)
        webkit_web_context_set_automation_allowed(context.get(), TRUE);
    return context;
}

std::string page_url(std::string_view page)
{
#ifdef QM_DEV_SERVER_URL
    return std::string(dev_server_origin) + std::string(page);
#else
    return std::string(page_origin) + std::string(page);
#endif
}

bool navigation_allowed(std::string_view uri)
{
#ifdef QM_DEV_SERVER_URL
    if (uri.starts_with(dev_server_origin))
        return true;
#endif
    return uri.starts_with(page_origin);
}

}
