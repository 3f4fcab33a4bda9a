/*
 * Builds the JavaScript each page runs at document start, and answers the page's messages.
 * channel_script joins the bridge source with the optional test hooks and fills the @LABEL@ and
 * @MOVED@ markers with JSON string literals. page_start_script then appends the caller's extra
 * script and, in seam builds, the seam definition. PageResponder wraps one WebKit script message
 * reply: whichever comes first of resolve, reject or destruction settles it, and the reply is
 * answered and released on the main thread. page_report_line turns a page's report into one
 * bounded, single-line text.
 */
#include "platform/linux/page_channel.h"

#include "platform/linux/main_thread.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <glib.h>
#include <nlohmann/json.hpp>

namespace qm::platform::linux_shell {

namespace {

// The guard at the top keeps a second run from redefining the bridge. Each listener is stored as
// its own wrapper object, so the same callback can be registered twice and each unsubscribe
// removes only its own entry. `run` iterates over a copy of the set, so a listener that
// unsubscribes during delivery does not disturb the loop. Batches that arrive before the load
// event are held and run in order by the one-shot load handler.
constexpr const char* channel_source = R"JS((() => {
  if (globalThis.__quillmoss) return;
  const handler = window.webkit.messageHandlers.quillmoss;
  const listeners = new Map();
  // The page's own scripts register their listeners as they run, all before the load event:
  // events that come sooner wait for it instead of finding nobody listening.
  let loaded = document.readyState === 'complete';
  const held = [];
  const run = (batch) => {
    for (const [event, payload] of batch) {
      const entries = listeners.get(event);
      if (!entries) continue;
      for (const entry of [...entries]) {
        try { entry.callback({ event, payload }); } catch (error) { console.error(error); }
      }
    }
  };
  if (!loaded) {
    addEventListener('load', () => {
      loaded = true;
      run(held.splice(0));
    }, { once: true });
  }
  const bridge = {
    label: @LABEL@,
    movedEvent: @MOVED@,
    post(kind, name, args) {
      return handler.postMessage(JSON.stringify({ kind, name, args }));
    },
    listen(name, callback) {
      let entries = listeners.get(name);
      if (!entries) {
        entries = new Set();
        listeners.set(name, entries);
      }
      const entry = { callback };
      entries.add(entry);
      return () => { entries.delete(entry); };
    },
    deliver(batch) {
      if (loaded) run(batch);
      else held.push(...batch);
    },
  };
  Object.defineProperty(globalThis, '__quillmoss', { value: Object.freeze(bridge) });
})();
)JS";

// Test builds copy the pages' console to the program's standard output, where the end-to-end
// tests read it, and probe the bridge from every page whatever the page itself does.
constexpr const char* test_hooks_source = R"JS((() => {
  const handler = window.webkit.messageHandlers.quillmoss;
  for (const level of ['log', 'info', 'warn', 'error']) {
    const original = console[level].bind(console);
    console[level] = (...args) => {
      original(...args);
      try {
        handler.postMessage(JSON.stringify({ kind: 'console', name: level, args: args.map(String).join(' ') }));
      } catch (error) { /* the console must never throw */ }
    };
  }
  const bridge = globalThis.__quillmoss;
  const log = (line) => console.log(`[probe] ${line}`);
  const post = (kind, name) => bridge.post(kind, name, '{}');
  let petStates = 0;
  bridge.listen('pet-state', () => { if (petStates++ === 0) log('event pet-state'); });
  bridge.listen(bridge.movedEvent, (event) => log(`moved ${event.payload.x} ${event.payload.y}`));
  // Keys typed before a field has the focus are lost: tests type once it says so.
  addEventListener('focusin', (event) => log(`focus ${event.target.id || event.target.tagName}`));
  // What a typed line was when Enter sent it: keys typed on a loaded machine can go missing.
  addEventListener('keydown', (event) => {
    if (event.key === 'Enter' && event.target.id === 'chatinput') log(`enter ${event.target.value}`);
  }, true);
  // Tells a click that reached the page from one that went through to the window below.
  let pressed = null;
  addEventListener('pointerdown', (event) => {
    pressed = { stamp: event.timeStamp, seen: performance.now() };
    log(`press ${event.button} ${event.clientX} ${event.clientY}`);
  }, true);
  // How long the button was held, and how much later the page saw the release than the press: on
  // a loaded machine a click's release can reach the page after the pat hold.
  addEventListener('pointerup', (event) => {
    if (!pressed) return;
    log(`release ${event.button} held ${Math.round(event.timeStamp - pressed.stamp)} ms, `
      + `seen ${Math.round(performance.now() - pressed.seen)} ms after the press`);
    pressed = null;
  }, true);
  addEventListener('DOMContentLoaded', async () => {
    log(document.createElement('canvas').getContext('webgl') ? 'webgl ok' : 'webgl unavailable');
    // What the speech bubble shows, as it changes: a test that misses a line on screen can tell
    // a line never shown from one shown and gone.
    const bubble = document.getElementById('bubble');
    if (bubble) {
      let said = '';
      new MutationObserver(() => {
        const now = `${bubble.classList.contains('visible') ? 'shows' : 'hidden'} ${bubble.textContent}`;
        if (now !== said) log(`bubble ${(said = now).slice(0, 60)}`);
      }).observe(bubble, {
        attributes: true, attributeFilter: ['class'], childList: true, characterData: true, subtree: true,
      });
    }
    try {
      log(`invoke get_state resolved ${(await post('invoke', 'get_state')).slice(0, 80)}`);
    } catch (error) {
      log(`invoke get_state rejected ${error && error.message ? error.message : error}`);
    }
    try {
      const answers = await Promise.all(['outer_position', 'outer_size', 'scale_factor', 'current_monitor']
        .map((operation) => post('window', operation)));
      log(`window ${bridge.label} ${answers.join(' ')}`);
    } catch (error) {
      log(`window query failed ${error && error.message ? error.message : error}`);
    }
    try {
      await post('window', 'set_title');
      log('window set_title allowed');
    } catch (error) {
      log(`window set_title refused ${error && error.message ? error.message : error}`);
    }
  });
})();
)JS";

#ifdef QM_PAGE_TEST_SEAM
// Builds for the end-to-end tests hand the pages a fixed clock offset and chance draws from
// QM_PAGE_SEAM (a JSON object, see web/src/pet/test_seam.js); anything else is ignored.
std::string page_seam_script()
{
    // An unset variable adds nothing to the page script.
    const char* value = std::getenv("QM_PAGE_SEAM");
    if (value == nullptr)
        return {};
    // With exceptions off, malformed JSON parses to a discarded value, which is not an object, so
    // it also reaches the warning branch.
    auto setting = nlohmann::json::parse(value, nullptr, false);
    if (!setting.is_object()) {
        g_warning("QM_PAGE_SEAM is not a JSON object; ignored");
        return {};
    }
    // The page receives the re-serialized parsed object rather than the raw variable text, so only
    // valid JSON ends up in the script.
    return "Object.defineProperty(globalThis, '__quillmossPageSeam', { value: Object.freeze("
        + setting.dump() + ") });\n";
}
#endif

// The next search starts after the inserted value, so markers inside the value are never replaced
// again and the loop cannot run forever. Example: replacing a 7-byte marker at offset 10 with a
// 5-byte value resumes the search at 15.
void replace_all(std::string& text, std::string_view marker, const std::string& value)
{
    for (auto at = text.find(marker); at != std::string::npos;
         at = text.find(marker, at + value.size()))
        text.replace(at, marker.size(), value);
}

class PageResponder final : public Responder {
public:
    // Each of these references is dropped once by the answer closure, and only the first settle
    // ever creates that closure.
    PageResponder(WebKitScriptMessageReply* reply, JSCContext* context)
        : m_reply(webkit_script_message_reply_ref(reply))
        , m_context(JSC_CONTEXT(g_object_ref(context)))
    {
    }

    ~PageResponder() override
    {
        // A command that dropped its responder still settles the page's promise.
        settle(false, "the command ended without an answer");
    }

    void resolve(std::string json) override { settle(true, std::move(json)); }
    void reject(std::string error_text) override { settle(false, std::move(error_text)); }

private:
    void settle(bool resolved, std::string text)
    {
        // The first settle wins, even across threads. Later resolve or reject calls are ignored,
        // and so is the destructor's reject.
        if (m_settled.exchange(true))
            return;
        // The closure captures the raw pointers that hold the references, not `this`, because the
        // responder may already be destroyed when a posted answer runs.
        auto answer = [reply = m_reply, context = m_context, resolved, text = std::move(text)] {
            if (resolved) {
                // The page's promise receives the JSON text as a string; the page parses it
                // itself.
                JSCValue* value = jsc_value_new_string(context, text.c_str());
                webkit_script_message_reply_return_value(reply, value);
                g_object_unref(value);
            } else {
                webkit_script_message_reply_return_error_message(reply, text.c_str());
            }
            webkit_script_message_reply_unref(reply);
            g_object_unref(context);
        };
        // Settling off the main thread posts the answer to run after the work already queued
        // there.
        if (on_main_thread())
            answer();
        else
            post_to_main(std::move(answer));
    }

    WebKitScriptMessageReply* m_reply;
    JSCContext* m_context;
    std::atomic<bool> m_settled { false };
};

}

bool test_hooks_enabled()
{
#ifdef QM_WEBKIT_AUTOMATION
    // Read once per process. Later changes to QM_TEST_HOOKS have no effect, and any value other
    // than exactly "1" leaves the hooks off.
    static const bool enabled = [] {
        const char* value = std::getenv("QM_TEST_HOOKS");
        return value != nullptr && std::strcmp(value, "1") == 0;
    }();
    return enabled;
#else
    return false;
#endif
}

std::string channel_script(std::string_view window_label, TestHooks hooks)
{
    std::string script = channel_source;
    if (hooks == TestHooks::On)
        script += test_hooks_source;
    // JSON-encoding turns the label into a quoted, escaped string literal, so the label's text
    // cannot end the literal or the script around it. For example, pet becomes "pet".
    replace_all(script, "@LABEL@", nlohmann::json(std::string(window_label)).dump());
    replace_all(script, "@MOVED@", nlohmann::json(std::string(moved_event)).dump());
    return script;
}

std::string page_start_script(std::string_view window_label, std::string_view extra_script)
{
    // The channel comes first, so `__quillmoss` is already defined when the extra script and then
    // the seam run.
    auto script
        = channel_script(window_label, test_hooks_enabled() ? TestHooks::On : TestHooks::Off);
    script += extra_script;
#ifdef QM_PAGE_TEST_SEAM
    script += page_seam_script();
#endif
    return script;
}

std::shared_ptr<Responder> make_page_responder(WebKitScriptMessageReply* reply, JSCContext* context)
{
    return std::make_shared<PageResponder>(reply, context);
}

std::optional<std::string> page_report_line(std::string_view arguments)
{
    // Counted in bytes, not characters.
    constexpr std::size_t longest = 300;
    // Non-throwing parse. Invalid JSON, a non-object, or a missing or non-string "line" all yield
    // nothing.
    auto parsed = nlohmann::json::parse(arguments, nullptr, false);
    if (!parsed.is_object() || !parsed.contains("line") || !parsed["line"].is_string())
        return std::nullopt;
    auto text = parsed["line"].get<std::string>();
    std::string line;
    // Bytes below 0x20 and DEL become spaces, so newlines cannot split one report into several
    // lines. Bytes from 0x80 up are kept, so UTF-8 text passes through.
    for (unsigned char c : text)
        line.push_back(c < 0x20 || c == 0x7f ? ' ' : char(c));
    // Since the size is over 300, line[300] exists and is the first byte dropped. If it is a
    // continuation byte (10xxxxxx) of a character starting at byte 299, `cut` steps back to 299
    // and 299 bytes remain.
    if (line.size() > longest) {
        auto cut = longest;
        // Back to the first byte of the character the cut falls in.
        while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xc0) == 0x80)
            --cut;
        line.resize(cut);
    }
    // Trimming comes after the cut, so spaces left at the new end, including converted control
    // bytes, are removed too. A text made only of spaces or controls ends up empty and returns
    // nothing.
    while (!line.empty() && line.back() == ' ')
        line.pop_back();
    if (line.empty())
        return std::nullopt;
    return line;
}

}
