#!/usr/bin/python3
"""Asks both page engines which clip codecs they can play: WebKitGTK (through python3-gi, on the
display in DISPLAY) and Chromium (headless). The clips are H.264; VP9-in-MP4 is the fallback
(make_clips.py --codec vp9) for an engine that lacks it.

    xvfb-run -a /usr/bin/python3 tools/check_clip_codecs.py
"""

import json
import subprocess
import sys
import tempfile

PROBE = """(() => { const v = document.createElement('video');
return JSON.stringify({h264: v.canPlayType('video/mp4; codecs="avc1.640028"'),
                       vp9: v.canPlayType('video/mp4; codecs="vp09.00.10.08"')}); })()"""


def webkit():
    import gi
    gi.require_version('Gtk', '3.0')
    gi.require_version('WebKit2', '4.1')
    from gi.repository import GLib, Gtk, WebKit2
    Gtk.init(None)
    view = WebKit2.WebView()
    loop = GLib.MainLoop()
    answer = {}

    def finished(view, result):
        value = view.evaluate_javascript_finish(result)
        answer.update(json.loads(value.to_string()))
        loop.quit()

    def loaded(view, event):
        if event == WebKit2.LoadEvent.FINISHED:
            view.evaluate_javascript(PROBE, -1, None, None, None, finished)

    view.connect('load-changed', loaded)
    view.load_html('<html><body></body></html>', 'http://localhost/')
    GLib.timeout_add_seconds(30, loop.quit)
    loop.run()
    return answer


def chromium():
    with tempfile.NamedTemporaryFile('w', suffix='.html') as page:
        page.write(f'<html><body><script>document.body.textContent = {PROBE};</script></body></html>')
        # The script replaces the body, itself included: what is left is the answer.
        page.flush()
        dom = subprocess.run(['chromium', '--headless', '--no-sandbox', '--disable-gpu', '--dump-dom',
                              'file://' + page.name], capture_output=True, text=True, timeout=60).stdout
    start = dom.find('{')
    return json.loads(dom[start:dom.find('}', start) + 1]) if start >= 0 else {}


def main():
    results = {'webkitgtk': webkit(), 'chromium': chromium()}
    print(json.dumps(results))
    return 0 if all(r.get('h264') for r in results.values()) else 1


if __name__ == '__main__':
    sys.exit(main())
