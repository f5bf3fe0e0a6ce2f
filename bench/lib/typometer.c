/* Key-to-pixel latency of a terminal window on an X server: the time from a key event (XTest) to the echo's
 * first change on screen (XShm polling of a fixed rectangle of the window), for 'a' and BackSpace
 * alternating.
 *
 *   typometer --name TEXT [--keys N] [--settle-ms N] [--timeout-ms N]
 *
 * The window is the largest viewable top-level window whose name contains TEXT (there is no window manager on
 * the bench's X server, so top-level windows are the root's children). It is raised and given the input
 * focus, since XTest's key events go to the focused window. One 'a' and one BackSpace first find the
 * rectangle: the bounding box of what the 'a' changed in the whole window, each read once the window has
 * stopped changing. Then, N times, the rectangle is read until it has not changed for
 * --settle-ms (the last frame of the previous echo is drawn), a key is sent, and the rectangle is read as
 * fast as the server answers until it differs: that is one sample. Prints JSON on standard output:
 *   {"samples":[ms,...],"rect":[x,y,w,h],"window":"0x..."}
 * and exits 0; on failure prints one line on standard error and exits 1. */
#define _GNU_SOURCE
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <time.h>

static double now_ms(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

static void sleep_ms(double ms) {
    struct timespec ts = {(time_t)(ms / 1000), (long)((ms - (time_t)(ms / 1000) * 1000) * 1e6)};
    nanosleep(&ts, NULL);
}

static void fail(const char* what) {
    fprintf(stderr, "typometer: %s\n", what);
    exit(1);
}

static int on_x_error(Display* dpy, XErrorEvent* e) {
    char text[256];
    XGetErrorText(dpy, e->error_code, text, sizeof text);
    fprintf(stderr, "typometer: X error: %s (request %d)\n", text, e->request_code);
    exit(1);
}

static Window best;
static long best_area;

/* The window's name as its raw bytes (_NET_WM_NAME, else WM_NAME, whatever their encoding); NULL if it has
 * none. */
static char* window_name(Display* dpy, Window w) {
    Atom props[2] = {XInternAtom(dpy, "_NET_WM_NAME", False), XA_WM_NAME};
    for (int i = 0; i < 2; i++) {
        XTextProperty text;
        if (XGetTextProperty(dpy, w, &text, props[i]) && text.value) {
            if (text.format == 8 && text.nitems) {
                char* out = strndup((const char*)text.value, text.nitems);
                XFree(text.value);
                return out;
            }
            XFree(text.value);
        }
    }
    return NULL;
}

static void find_window(Display* dpy, Window root, const char* name) {
    Window parent, *children = NULL;
    unsigned int n = 0;
    if (!XQueryTree(dpy, root, &root, &parent, &children, &n))
        return;
    for (unsigned int i = 0; i < n; i++) {
        XWindowAttributes a;
        if (!XGetWindowAttributes(dpy, children[i], &a) || a.map_state != IsViewable)
            continue;
        char* title = window_name(dpy, children[i]);
        if (title) {
            long area = (long)a.width * a.height;
            if (strstr(title, name) && area > best_area) {
                best = children[i];
                best_area = area;
            }
            free(title);
        }
    }
    if (children)
        XFree(children);
}

static void send_key(Display* dpy, KeySym sym) {
    KeyCode code = XKeysymToKeycode(dpy, sym);
    XTestFakeKeyEvent(dpy, code, True, CurrentTime);
    XTestFakeKeyEvent(dpy, code, False, CurrentTime);
    XFlush(dpy);
}

static int differs(XImage* a, XImage* b) {
    size_t n = (size_t)a->bytes_per_line * a->height;
    return memcmp(a->data, b->data, n) != 0;
}

/* Reads the whole window once it has stopped changing: two reads 150 ms apart are the same (at most 5 s). A
 * focus change or the first frames after a key can redraw much more than the echo. */
static XImage* whole(Display* dpy, Window w, int width, int height) {
    XImage* last = NULL;
    for (double start = now_ms(); now_ms() - start < 5000;) {
        sleep_ms(150);
        XImage* img = XGetImage(dpy, w, 0, 0, width, height, AllPlanes, ZPixmap);
        if (!img)
            fail("could not read the window");
        if (last && !differs(last, img)) {
            XDestroyImage(last);
            return img;
        }
        if (last)
            XDestroyImage(last);
        last = img;
    }
    fail("the window did not stop changing for 5 s");
    return NULL;
}

typedef struct {
    XShmSegmentInfo info;
    XImage* img;
} shm_image;

static void shm_create(Display* dpy, shm_image* s, int w, int h) {
    int screen = DefaultScreen(dpy);
    s->img = XShmCreateImage(dpy, DefaultVisual(dpy, screen), DefaultDepth(dpy, screen), ZPixmap, NULL,
                             &s->info, w, h);
    if (!s->img)
        fail("XShmCreateImage failed");
    s->info.shmid = shmget(IPC_PRIVATE, (size_t)s->img->bytes_per_line * h, IPC_CREAT | 0600);
    if (s->info.shmid < 0)
        fail("shmget failed");
    s->info.shmaddr = s->img->data = shmat(s->info.shmid, NULL, 0);
    s->info.readOnly = False;
    if (!XShmAttach(dpy, &s->info))
        fail("XShmAttach failed");
    XSync(dpy, False);
    /* Removed now, so that the segment goes away with this process whatever happens. */
    shmctl(s->info.shmid, IPC_RMID, NULL);
}

static void shm_read(Display* dpy, Window w, shm_image* s, int x, int y) {
    if (!XShmGetImage(dpy, w, s->img, x, y, AllPlanes))
        fail("XShmGetImage failed (the window went away?)");
}

int main(int argc, char** argv) {
    const char* name = NULL;
    int keys = 200;
    double settle = 60, timeout = 10000;
    for (int i = 1; i < argc; i++) {
        if (!strcmp(argv[i], "--name") && i + 1 < argc)
            name = argv[++i];
        else if (!strcmp(argv[i], "--keys") && i + 1 < argc)
            keys = atoi(argv[++i]);
        else if (!strcmp(argv[i], "--settle-ms") && i + 1 < argc)
            settle = atof(argv[++i]);
        else if (!strcmp(argv[i], "--timeout-ms") && i + 1 < argc)
            timeout = atof(argv[++i]);
        else
            fail("usage: typometer --name TEXT [--keys N] [--settle-ms N] [--timeout-ms N]");
    }
    if (!name || keys < 2)
        fail("usage: typometer --name TEXT [--keys N] [--settle-ms N] [--timeout-ms N]");
    Display* dpy = XOpenDisplay(NULL);
    if (!dpy)
        fail("cannot open the display");
    XSetErrorHandler(on_x_error);
    int ev, er, maj, min;
    Bool pixmaps;
    if (!XTestQueryExtension(dpy, &ev, &er, &maj, &min))
        fail("the X server has no XTEST extension");
    if (!XShmQueryVersion(dpy, &maj, &min, &pixmaps))
        fail("the X server has no MIT-SHM extension");

    find_window(dpy, DefaultRootWindow(dpy), name);
    if (!best)
        fail("no viewable window with that name");
    XWindowAttributes a;
    XGetWindowAttributes(dpy, best, &a);
    XRaiseWindow(dpy, best);
    XSetInputFocus(dpy, best, RevertToParent, CurrentTime);
    XSync(dpy, False);
    sleep_ms(300);

    /* The rectangle: what one 'a' changes, with a margin of two pixels; the BackSpace puts it back. A window
     * that was still drawing something else when the key came changes far more than one character cell: then
     * the pair is sent again, at most five times. */
    int x0 = 0, y0 = 0, x1 = -1, y1 = -1;
    for (int attempt = 0;; attempt++) {
        XImage* before = whole(dpy, best, a.width, a.height);
        send_key(dpy, XK_a);
        XImage* after = whole(dpy, best, a.width, a.height);
        x0 = a.width, y0 = a.height, x1 = -1, y1 = -1;
        for (int y = 0; y < a.height; y++)
            for (int x = 0; x < a.width; x++)
                if (XGetPixel(before, x, y) != XGetPixel(after, x, y)) {
                    if (x < x0)
                        x0 = x;
                    if (y < y0)
                        y0 = y;
                    if (x > x1)
                        x1 = x;
                    if (y > y1)
                        y1 = y;
                }
        XDestroyImage(before);
        XDestroyImage(after);
        send_key(dpy, XK_BackSpace);
        if (x1 >= 0 && x1 - x0 < 200 && y1 - y0 < 100)
            break;
        if (attempt == 4)
            fail(x1 < 0 ? "the first key changed nothing in the window (no echo, or no input focus)"
                        : "a key changed far more than a character cell, five times over");
        XDestroyImage(whole(dpy, best, a.width, a.height));
    }
    x0 = x0 > 2 ? x0 - 2 : 0;
    y0 = y0 > 2 ? y0 - 2 : 0;
    x1 = x1 + 2 < a.width ? x1 + 2 : a.width - 1;
    y1 = y1 + 2 < a.height ? y1 + 2 : a.height - 1;
    int rw = x1 - x0 + 1, rh = y1 - y0 + 1;

    shm_image base, cur;
    shm_create(dpy, &base, rw, rh);
    shm_create(dpy, &cur, rw, rh);
    double* samples = calloc((size_t)keys, sizeof *samples);
    for (int i = 0; i < keys; i++) {
        /* Settled: the rectangle has not changed for `settle` ms. */
        shm_read(dpy, best, &base, x0, y0);
        double stable_since = now_ms(), start = stable_since;
        while (now_ms() - stable_since < settle) {
            sleep_ms(2);
            shm_read(dpy, best, &cur, x0, y0);
            if (differs(base.img, cur.img)) {
                memcpy(base.img->data, cur.img->data, (size_t)base.img->bytes_per_line * rh);
                stable_since = now_ms();
            }
            if (now_ms() - start > timeout)
                fail("the window never settled between keys");
        }
        send_key(dpy, i % 2 ? XK_BackSpace : XK_a);
        double t0 = now_ms();
        for (;;) {
            /* A short sleep between reads: a busy loop would take a CPU from the terminal being measured (the
             * machine has two) and from the X server that draws it. */
            shm_read(dpy, best, &cur, x0, y0);
            double t = now_ms();
            if (differs(base.img, cur.img)) {
                samples[i] = t - t0;
                break;
            }
            if (t - t0 > timeout) {
                fprintf(stderr, "typometer: key %d drew nothing within %.0f ms\n", i + 1, timeout);
                return 1;
            }
            sleep_ms(0.25);
        }
    }
    /* An 'a' is left over if the count is odd; take it back. */
    if (keys % 2)
        send_key(dpy, XK_BackSpace);
    XSync(dpy, False);

    printf("{\"samples\":[");
    for (int i = 0; i < keys; i++)
        printf("%s%.3f", i ? "," : "", samples[i]);
    printf("],\"rect\":[%d,%d,%d,%d],\"window\":\"0x%lx\"}\n", x0, y0, rw, rh, best);
    free(samples);
    XCloseDisplay(dpy);
    return 0;
}
