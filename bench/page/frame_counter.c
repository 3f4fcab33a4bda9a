// Counts the frames an X window shows over some seconds: the X server's damage reports on it,
// reports less than 4 ms apart counted as one frame (a frame may be painted in several
// rectangles). Prints the count; with --each, a line for every frame as it comes, and the count on
// standard error.
//
// Usage: frame_counter [--each] WINDOW_ID SECONDS

#include <X11/Xlib.h>
#include <X11/extensions/Xdamage.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static double now_ms(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

int main(int argc, char** argv)
{
    int each = argc == 4 && strcmp(argv[1], "--each") == 0;
    if (argc != 3 + each) {
        fprintf(stderr, "usage: %s [--each] WINDOW_ID SECONDS\n", argv[0]);
        return 2;
    }
    argv += each;
    Window window = strtoul(argv[1], NULL, 0);
    double seconds = atof(argv[2]);
    Display* display = XOpenDisplay(NULL);
    if (!display) {
        fprintf(stderr, "cannot open the display\n");
        return 1;
    }
    int event_base, error_base;
    if (!XDamageQueryExtension(display, &event_base, &error_base)) {
        fprintf(stderr, "the X server has no DAMAGE extension\n");
        return 1;
    }
    Damage damage = XDamageCreate(display, window, XDamageReportNonEmpty);
    XSync(display, False);

    long frames = 0;
    Time last = 0;
    double end = now_ms() + seconds * 1e3;
    struct pollfd fd = { ConnectionNumber(display), POLLIN, 0 };
    for (;;) {
        while (XPending(display)) {
            XEvent event;
            XNextEvent(display, &event);
            if (event.type != event_base + XDamageNotify)
                continue;
            XDamageNotifyEvent* notify = (XDamageNotifyEvent*)&event;
            XDamageSubtract(display, damage, None, None);
            if (frames == 0 || notify->timestamp - last >= 4) {
                frames++;
                if (each) {
                    printf("frame\n");
                    fflush(stdout);
                }
            }
            last = notify->timestamp;
        }
        double left = end - now_ms();
        if (left <= 0)
            break;
        poll(&fd, 1, (int)left + 1);
    }
    fprintf(each ? stderr : stdout, "%ld\n", frames);
    XDamageDestroy(display, damage);
    XCloseDisplay(display);
    return 0;
}
