// The reference the pets' cost at rest is measured against: the same kind of window as the pet
// window (GTK 3 + WebKitGTK 4.1, transparent, undecorated, always on top, 360 x 250, the same web
// context settings) whose page draws FPS frames a second into a canvas the size of the pet's
// picture, and does nothing else. FPS 0 draws one frame at load and then nothing; FPS "-" draws
// one frame for every line read from standard input, to show another window's frames as they come.
//
// Usage: reference_window FPS|- [2d|webgl] [X Y]

#include <gtk/gtk.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <webkit2/webkit2.h>

// The canvas sits where the pet page's square picture does (render host 360 x 140 at top 58).
// The loop sleeps on a timer and asks for a display frame only when a draw falls due, as the
// pets' frame loop does.
static WebKitWebView* view;

static gboolean on_line(GIOChannel* channel, GIOCondition condition, gpointer data)
{
    (void)data;
    gchar* line = NULL;
    if (condition & G_IO_IN) {
        GIOStatus status = g_io_channel_read_line(channel, &line, NULL, NULL, NULL);
        g_free(line);
        if (status == G_IO_STATUS_NORMAL) {
            webkit_web_view_evaluate_javascript(
                view, "draw(performance.now())", -1, NULL, NULL, NULL, NULL, NULL);
            return G_SOURCE_CONTINUE;
        }
        if (status == G_IO_STATUS_AGAIN)
            return G_SOURCE_CONTINUE;
    }
    gtk_main_quit();
    return G_SOURCE_REMOVE;
}

// The page reads as the page it is, a line of script to a line.
// clang-format off
static const char* page_template =
    "<!doctype html><html><head><style>"
    "html,body{margin:0;width:100%%;height:100%%;overflow:hidden;background:transparent}"
    "canvas{position:absolute;left:110px;top:58px;width:140px;height:140px}"
    "</style></head><body><canvas id=c></canvas><script>\n"
    "const fps = %s, kind = '%s';\n"
    "const canvas = document.getElementById('c');\n"
    "canvas.width = canvas.height = Math.round(140 * devicePixelRatio);\n"
    "const side = canvas.width;\n"
    "var draw;\n"
    "if (kind === 'webgl') {\n"
    "  const gl = canvas.getContext('webgl', { alpha: true, antialias: true, premultipliedAlpha: true });\n"
    "  const shader = (type, text) => { const s = gl.createShader(type); gl.shaderSource(s, text); gl.compileShader(s); return s; };\n"
    "  const program = gl.createProgram();\n"
    "  gl.attachShader(program, shader(gl.VERTEX_SHADER, 'attribute vec2 p; uniform vec2 o; void main() { gl_Position = vec4(p * 0.5 + o, 0.0, 1.0); }'));\n"
    "  gl.attachShader(program, shader(gl.FRAGMENT_SHADER, 'precision mediump float; void main() { gl_FragColor = vec4(0.42, 0.36, 0.9, 1.0); }'));\n"
    "  gl.linkProgram(program);\n"
    "  gl.useProgram(program);\n"
    "  const points = [];\n"
    "  for (let i = 0; i <= 48; i++) { const a = (i / 48) * Math.PI * 2; points.push(0, 0, Math.cos(a), Math.sin(a)); }\n"
    "  gl.bindBuffer(gl.ARRAY_BUFFER, gl.createBuffer());\n"
    "  gl.bufferData(gl.ARRAY_BUFFER, new Float32Array(points), gl.STATIC_DRAW);\n"
    "  gl.enableVertexAttribArray(0);\n"
    "  gl.vertexAttribPointer(0, 2, gl.FLOAT, false, 0, 0);\n"
    "  const offset = gl.getUniformLocation(program, 'o');\n"
    "  draw = (t) => {\n"
    "    gl.clearColor(0, 0, 0, 0); gl.clear(gl.COLOR_BUFFER_BIT);\n"
    "    gl.uniform2f(offset, 0.1 * Math.sin(t / 400), 0.05 * Math.cos(t / 300));\n"
    "    gl.drawArrays(gl.TRIANGLE_STRIP, 0, 98);\n"
    "  };\n"
    "} else {\n"
    "  const ctx = canvas.getContext('2d');\n"
    "  draw = (t) => {\n"
    "    ctx.clearRect(0, 0, side, side);\n"
    "    ctx.fillStyle = '#6c5ce7';\n"
    "    ctx.beginPath();\n"
    "    ctx.arc(side * (0.5 + 0.05 * Math.sin(t / 400)), side * (0.5 + 0.03 * Math.cos(t / 300)), side * 0.3, 0, Math.PI * 2);\n"
    "    ctx.fill();\n"
    "  };\n"
    "}\n"
    "draw(performance.now());\n"
    "if (fps > 0) {\n"
    "  const interval = 1000 / fps;\n"
    "  let due = performance.now() + interval;\n"
    "  const frame = (now) => {\n"
    "    if (now >= due - 8) { draw(now); due += interval; if (due <= now) due = now + interval; }\n"
    "    setTimeout(() => requestAnimationFrame(frame), Math.max(0, due - 10 - performance.now()));\n"
    "  };\n"
    "  setTimeout(() => requestAnimationFrame(frame), interval - 10);\n"
    "}\n"
    "</script></body></html>";
// clang-format on

int main(int argc, char** argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: %s FPS [2d|webgl] [X Y]\n", argv[0]);
        return 2;
    }
    int mirror = strcmp(argv[1], "-") == 0;
    char* end = NULL;
    double fps = mirror ? 0 : strtod(argv[1], &end);
    if (!mirror && (*end || fps < 0 || fps > 60)) {
        fprintf(stderr, "FPS must be a number from 0 to 60, or -\n");
        return 2;
    }
    const char* kind = argc > 2 ? argv[2] : "2d";
    if (strcmp(kind, "2d") && strcmp(kind, "webgl")) {
        fprintf(stderr, "the canvas is 2d or webgl\n");
        return 2;
    }
    // As the program does for its web processes.
    g_setenv("LP_NUM_THREADS", "0", FALSE);
    g_setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", FALSE);
    gdk_set_allowed_backends("x11");
    gtk_init(&argc, &argv);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Reference");
    gtk_window_set_default_size(GTK_WINDOW(window), 360, 250);
    gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
    gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
    gtk_window_set_keep_above(GTK_WINDOW(window), TRUE);
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window), TRUE);
    gtk_window_set_skip_pager_hint(GTK_WINDOW(window), TRUE);
    gtk_window_set_focus_on_map(GTK_WINDOW(window), FALSE);
    if (argc > 4)
        gtk_window_move(GTK_WINDOW(window), atoi(argv[3]), atoi(argv[4]));
    GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window));
    if (visual)
        gtk_widget_set_visual(window, visual);
    gtk_widget_set_app_paintable(window, TRUE);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);

    WebKitWebContext* context = webkit_web_context_new_ephemeral();
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    WebKitSettings* settings = webkit_settings_new();
    g_object_set(settings, "enable-webgl", TRUE, NULL);
    view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings", settings, NULL));
    GdkRGBA clear = { 0, 0, 0, 0 };
    webkit_web_view_set_background_color(view, &clear);

    char rate[32];
    g_ascii_dtostr(rate, sizeof rate, fps);
    char* page = g_strdup_printf(page_template, rate, kind);
    webkit_web_view_load_html(view, page, "about:blank");
    g_free(page);

    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    gtk_widget_show_all(window);
    if (mirror) {
        GIOChannel* input = g_io_channel_unix_new(0);
        g_io_add_watch(input, G_IO_IN | G_IO_HUP | G_IO_ERR, on_line, NULL);
    }
    gtk_main();
    return 0;
}
