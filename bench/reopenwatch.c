/* Waits until the largest top-level window of a process (by _NET_WM_PID) is off screen
   ("hidden"), then watches it come back and prints, in wall-clock milliseconds, when it is mapped
   ("mapped N") and when its page is drawn in it ("page N"): the area below the title band, left of
   the window's middle, holds the page's sidebar and its text, so it shows many colours, where a
   window without its page shows one canvas colour. Exits 1 when that has not happened within 10 s.
 */
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/time.h>
#include <time.h>

static double now_ms(void) {
    struct timeval tv;
    gettimeofday(&tv, NULL);
    return tv.tv_sec * 1000.0 + tv.tv_usec / 1000.0;
}

static long pid_of(Display* d, Window w) {
    Atom type;
    int format;
    unsigned long n = 0, after;
    unsigned char* data = NULL;
    long pid = -1;
    Atom atom = XInternAtom(d, "_NET_WM_PID", False);
    if (XGetWindowProperty(d, w, atom, 0, 1, False, XA_CARDINAL, &type, &format, &n, &after,
                           &data) == Success &&
        data && n == 1)
        pid = (long)*(unsigned long*)data;
    if (data) XFree(data);
    return pid;
}

static Window find(Display* d, long pid) {
    Window root, parent, *children = NULL, best = 0;
    unsigned count = 0;
    long area = 0;
    if (!XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &count)) return 0;
    for (unsigned i = 0; i < count; ++i) {
        XWindowAttributes a;
        if (pid_of(d, children[i]) != pid || !XGetWindowAttributes(d, children[i], &a)) continue;
        if ((long)a.width * a.height > area) {
            area = (long)a.width * a.height;
            best = children[i];
        }
    }
    if (children) XFree(children);
    return best;
}

/* Distinct colours in a grid of samples over the page's side of the window. */
static int colours(Display* d, Window w, int width, int height) {
    int x = 0, y = 60, cw = width / 2, ch = height / 3;
    if (cw < 8 || ch < 8 || y + ch > height) return 0;
    XImage* image = XGetImage(d, w, x, y, cw, ch, AllPlanes, ZPixmap);
    if (!image) return 0;
    unsigned long seen[64];
    int n = 0;
    for (int j = 0; j < ch && n < 64; j += 2)
        for (int i = 0; i < cw && n < 64; i += 2) {
            unsigned long p = XGetPixel(image, i, j);
            int known = 0;
            for (int k = 0; k < n; ++k) known |= seen[k] == p;
            if (!known) seen[n++] = p;
        }
    XDestroyImage(image);
    return n;
}

static int ignore(Display* d, XErrorEvent* e) {
    (void)d;
    (void)e;
    return 0;
}

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: reopenwatch PID\n");
        return 2;
    }
    Display* d = XOpenDisplay(NULL);
    if (!d) return 2;
    XSetErrorHandler(ignore);
    const long pid = atol(argv[1]);
    const double end = now_ms() + 10000;
    int mapped = 0, hidden = 0;
    struct timespec pause = {0, 1000000};
    while (now_ms() < end) {
        Window w = find(d, pid);
        XWindowAttributes a;
        const int viewable = w && XGetWindowAttributes(d, w, &a) && a.map_state == IsViewable;
        if (w && !viewable && !hidden) {
            hidden = 1;
            printf("hidden\n");
            fflush(stdout);
        }
        if (hidden && viewable) {
            if (!mapped) {
                mapped = 1;
                printf("mapped %.0f\n", now_ms());
                fflush(stdout);
            }
            if (colours(d, w, a.width, a.height) >= 16) {
                printf("page %.0f\n", now_ms());
                return 0;
            }
        }
        nanosleep(&pause, NULL);
    }
    return 1;
}
