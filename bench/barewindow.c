/* A bare WebKitGTK window that loads one address: the yardstick for the shell's launch.
   Prints "[bare] web view made +N ms" and "[bare] loaded +N ms" (since the kernel started this
   process). */
#include <gtk/gtk.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

/* Age comes from the process's start time in /proc/self/stat, subtracted from the time since boot.
   An unreadable or too short stat line gives 0. */
static double process_age_ms(void) {
    FILE* f = fopen("/proc/self/stat", "r");
    char buf[4096];
    size_t n = f ? fread(buf, 1, sizeof buf - 1, f) : 0;
    if (f) fclose(f);
    buf[n] = 0;
    /* The command name in parentheses may itself hold spaces or parentheses, so fields are counted
       from the last ')'. */
    char* p = strrchr(buf, ')');
    if (!p) return 0;
    p += 2;
    /* After ") " p stands at field 3, and 19 steps bring it to field 22, the start time in clock
       ticks. */
    for (int field = 3; field < 22 && p; ++field) p = strchr(p, ' ') ? strchr(p, ' ') + 1 : NULL;
    if (!p) return 0;
    unsigned long long ticks = strtoull(p, NULL, 10);
    struct timespec boot;
    clock_gettime(CLOCK_BOOTTIME, &boot);
    double since_boot = boot.tv_sec + boot.tv_nsec / 1e9;
    /* At 100 ticks a second, 250 ticks and 3.1 s since boot give 600 ms. */
    return (since_boot - (double)ticks / sysconf(_SC_CLK_TCK)) * 1000.0;
}

static void on_load(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    (void)view;
    (void)data;
    /* The signal also fires for earlier stages of a load. */
    if (event == WEBKIT_LOAD_FINISHED) {
        printf("[bare] loaded +%.0f ms\n", process_age_ms());
        /* Piped output is block-buffered, and the process stays in gtk_main after this line. */
        fflush(stdout);
    }
}

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: barewindow URL\n");
        return 2;
    }
    gtk_init(&argc, &argv);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1400, 900);
    GtkWidget* view = webkit_web_view_new();
    printf("[bare] web view made +%.0f ms\n", process_age_ms());
    fflush(stdout);
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load), NULL);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argv[1]);
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
