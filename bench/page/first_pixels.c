// Watches the screen for a window's first pixels of a picture: finds the top-level window titled
// TITLE of WIDTH x HEIGHT once it shows, then reads the band of the screen where its render host
// lies (the root window as the compositor painted it) every few milliseconds, until at least
// MIN pixels there are of the picture's colour. Prints "ready" once it watches, then the
// CLOCK_MONOTONIC time of that look in seconds and how many looks it took; exits 1 after TIMEOUT
// seconds without it.
//
// Pictures: "bibo" (the clip pet's amber body), "reference" (reference_window.c's violet disc).
//
// Usage: first_pixels TITLE WIDTH HEIGHT bibo|reference MIN TIMEOUT

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

// The render host in page pixels: where the pet page and the reference draw their picture.
enum { host_top = 58, host_height = 140 };

static double now_seconds(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

// A window may go while it is looked at (a web process ending takes its windows with it).
static int ignore_errors(Display* display, XErrorEvent* event)
{
    (void)display;
    (void)event;
    return 0;
}

static int is_bibo(int r, int g, int b)
{
    // As the end-to-end checks tell Bibo from the dog's cream fur.
    return r >= 200 && g >= 120 && g <= 190 && b <= 120 && r - b >= 110;
}

static int is_reference(int r, int g, int b)
{
    // vec4(0.42, 0.36, 0.9, 1.0), as the compositor shows it.
    return abs(r - 107) <= 12 && abs(g - 92) <= 12 && abs(b - 230) <= 12;
}

// The viewable window of that title and size below `parent` (the window manager's frames are in
// between), or 0.
static Window find(
    Display* display, Window parent, const char* title, int width, int height, int depth)
{
    Window root, up, *children = NULL;
    unsigned count = 0;
    if (!XQueryTree(display, parent, &root, &up, &children, &count))
        return 0;
    Window found = 0;
    for (unsigned i = count; i-- > 0 && !found;) {
        XWindowAttributes attributes;
        if (!XGetWindowAttributes(display, children[i], &attributes)
            || attributes.map_state != IsViewable)
            continue;
        char* name = NULL;
        if (attributes.width == width && attributes.height == height
            && XFetchName(display, children[i], &name) && name) {
            if (strcmp(name, title) == 0)
                found = children[i];
            XFree(name);
        }
        if (!found && depth < 3)
            found = find(display, children[i], title, width, height, depth + 1);
    }
    if (children)
        XFree(children);
    return found;
}

int main(int argc, char** argv)
{
    if (argc != 7) {
        fprintf(stderr, "usage: %s TITLE WIDTH HEIGHT bibo|reference MIN TIMEOUT\n", argv[0]);
        return 2;
    }
    const char* title = argv[1];
    int width = atoi(argv[2]);
    int height = atoi(argv[3]);
    int (*test)(int, int, int) = strcmp(argv[4], "bibo") == 0 ? is_bibo
        : strcmp(argv[4], "reference") == 0                   ? is_reference
                                                              : NULL;
    long wanted = atol(argv[5]);
    double deadline = now_seconds() + atof(argv[6]);
    if (!test || width <= 0 || height < host_top + host_height) {
        fprintf(stderr, "the picture is bibo or reference, in a window at least %d high\n",
            host_top + host_height);
        return 2;
    }
    Display* display = XOpenDisplay(NULL);
    if (!display) {
        fprintf(stderr, "cannot open the display\n");
        return 1;
    }
    XSetErrorHandler(ignore_errors);
    Window root = DefaultRootWindow(display);
    int screen_width = DisplayWidth(display, DefaultScreen(display));
    int screen_height = DisplayHeight(display, DefaultScreen(display));
    printf("ready\n");
    fflush(stdout);

    Window window = 0;
    long looks = 0;
    const struct timespec pause = { 0, 4 * 1000 * 1000 };
    while (now_seconds() < deadline) {
        if (!window)
            window = find(display, root, title, width, height, 0);
        int x, y;
        Window child;
        if (!window || !XTranslateCoordinates(display, window, root, 0, 0, &x, &y, &child)) {
            window = 0;
            nanosleep(&pause, NULL);
            continue;
        }
        // The part of the band that is on the screen.
        int left = x < 0 ? 0 : x, top = y + host_top < 0 ? 0 : y + host_top;
        int right = x + width > screen_width ? screen_width : x + width;
        int bottom = y + host_top + host_height > screen_height ? screen_height
                                                                : y + host_top + host_height;
        if (right <= left || bottom <= top) {
            nanosleep(&pause, NULL);
            continue;
        }
        XImage* image
            = XGetImage(display, root, left, top, right - left, bottom - top, AllPlanes, ZPixmap);
        double seen = now_seconds();
        if (!image) {
            nanosleep(&pause, NULL);
            continue;
        }
        looks++;
        long hits = 0;
        for (int row = 0; row < image->height; row++)
            for (int column = 0; column < image->width; column++) {
                unsigned long pixel = XGetPixel(image, column, row);
                hits += test((pixel >> 16) & 0xff, (pixel >> 8) & 0xff, pixel & 0xff);
            }
        XDestroyImage(image);
        if (hits >= wanted) {
            printf("%.6f %ld\n", seen, looks);
            XCloseDisplay(display);
            return 0;
        }
        nanosleep(&pause, NULL);
    }
    fprintf(stderr, "no %s picture within the time (%ld looks)\n", argv[4], looks);
    XCloseDisplay(display);
    return 1;
}
