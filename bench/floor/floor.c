/* The floor: the least a WebKitGTK window can cost. One 400x600 window with
 * inline HTML; prints "load-finished <CLOCK_MONOTONIC ns>" on each finished
 * load and, unless --stay is given, quits on the first one. With --stay it
 * keeps running and opens one more window per SIGUSR2, so the harness can
 * measure what each extra window costs (SIGUSR1 belongs to JavaScriptCore's
 * garbage collector). */
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <webkit2/webkit2.h>

static const char kPage[] =
    "<!doctype html><html><head><meta charset='utf-8'><title>floor</title></head>"
    "<body><h1>Floor</h1><p>A bare WebKitGTK window.</p></body></html>";

static gboolean g_stay = FALSE;

static void on_load_changed(WebKitWebView *view, WebKitLoadEvent event, gpointer data) {
  (void)view;
  (void)data;
  if (event != WEBKIT_LOAD_FINISHED) return;
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  printf("load-finished %lld\n", (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec);
  fflush(stdout);
  if (!g_stay) gtk_main_quit();
}

static void open_window(void) {
  GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 400, 600);
  GtkWidget *view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), NULL);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), kPage, NULL);
  gtk_widget_show_all(window);
}

static gboolean on_usr2(gpointer data) {
  (void)data;
  open_window();
  return G_SOURCE_CONTINUE;
}

int main(int argc, char **argv) {
  for (int i = 1; i < argc; ++i)
    if (strcmp(argv[i], "--stay") == 0) g_stay = TRUE;
  gtk_init(&argc, &argv);
  g_unix_signal_add(SIGUSR2, on_usr2, NULL);
  open_window();
  gtk_main();
  return 0;
}
