/* Checks what sharing a web process between windows keeps apart. Two views,
 * each with its own user-content manager; the second is related to the first
 * unless --unrelated is given. Only the first manager carries a user script.
 * Each page posts {title, marker} to its manager's "who" handler once loaded.
 * Passes when each manager got exactly its own view's message, the user
 * script ran only in its own view, and the number of web processes is 1
 * (related) or 2 (--unrelated). Prints what it saw. */
#include <dirent.h>
#include <gtk/gtk.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

/* One record per view: name is both the page title and the label printed, count is how many "who"
   messages its manager received, and last holds the most recent message as JSON, cut to 255 bytes. */
typedef struct {
  const char *name;
  int count;
  char last[256];
} Seen;

/* Index 0 belongs to manager A, the one with the user script, and index 1 to manager B; main hands
   these addresses to make_view as the handler data. */
static Seen g_seen[2] = {{"A", 0, ""}, {"B", 0, ""}};

static gboolean on_message(WebKitUserContentManager *m, JSCValue *value, WebKitScriptMessageReply *reply,
                           gpointer data) {
  (void)m;
  Seen *seen = data;
  /* The message is serialised compactly, for example {"title":"A","marker":"string"}, which is the
     exact form the strstr checks in main look for; a null result is stored as an empty string. */
  char *json = jsc_value_to_json(value, 0);
  seen->count++;
  g_strlcpy(seen->last, json ? json : "", sizeof seen->last);
  g_free(json);
  /* Each message is answered with true so the page's postMessage promise settles; returning TRUE
     tells WebKit this handler has taken the reply. */
  JSCValue *ok = jsc_value_new_boolean(jsc_value_get_context(value), TRUE);
  webkit_script_message_reply_return_value(reply, ok);
  g_object_unref(ok);
  /* The loop ends once both managers have heard at least once; a second message to one manager
     before that still counts and makes the check fail. */
  if (g_seen[0].count && g_seen[1].count) gtk_main_quit();
  return TRUE;
}

/* Counts the direct children of this process whose command name starts with the web process name,
   by scanning /proc. */
static int count_web_processes(void) {
  int n = 0;
  DIR *d = opendir("/proc");
  struct dirent *e;
  while (d && (e = readdir(d))) {
    char path[300], comm[64] = "", stat[512] = "";
    snprintf(path, sizeof path, "/proc/%s/stat", e->d_name);
    FILE *f = fopen(path, "r");
    if (!f) continue;
    size_t got = fread(stat, 1, sizeof stat - 1, f);
    fclose(f);
    stat[got] = 0;
    /* The command name in stat sits in parentheses and may itself hold ')' or spaces, so parsing
       starts after the last ')'; close + 2 skips ") " to reach the state letter and then the
       parent pid. */
    char *close = strrchr(stat, ')');
    if (!close) continue;
    int ppid = 0;
    char state;
    if (sscanf(close + 2, "%c %d", &state, &ppid) != 2 || ppid != getpid()) continue;
    snprintf(path, sizeof path, "/proc/%s/comm", e->d_name);
    if ((f = fopen(path, "r"))) {
      /* The kernel keeps only 15 characters of a command name, so "WebKitWebProcess" shows up cut
         short and is matched by its first 15 bytes. */
      if (fgets(comm, sizeof comm, f) && strncmp(comm, "WebKitWebProces", 15) == 0) n++;
      fclose(f);
    }
  }
  if (d) closedir(d);
  return n;
}

static WebKitWebView *make_view(WebKitUserContentManager *ucm, WebKitWebView *related, Seen *seen) {
  /* The signal is connected before the name is registered, so no message can arrive unhandled;
     both views use the name "who", but each on its own manager. */
  g_signal_connect(ucm, "script-message-with-reply-received::who", G_CALLBACK(on_message), seen);
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "who", NULL);
  /* When related is NULL the property list ends after user-content-manager, so one call serves
     both cases; otherwise the new view is tied to related's web process. */
  WebKitWebView *view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", ucm,
                                                     related ? "related-view" : NULL, related, NULL));
  GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 400, 600);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show_all(window);
  char *html = g_strdup_printf(
      "<!doctype html><title>%s</title><script>addEventListener('load', () => "
      "webkit.messageHandlers.who.postMessage({title: document.title, marker: typeof window.__marker}))"
      "</script>",
      seen->name);
  /* Both pages load from the same base address, so they differ only in their title and in whether
     their manager injects the marker script. */
  webkit_web_view_load_html(view, html, "https://check.invalid/");
  g_free(html);
  return view;
}

static gboolean on_timeout(gpointer data) {
  (void)data;
  fprintf(stderr, "related_check: timed out\n");
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

int main(int argc, char **argv) {
  /* Related is the default; only an exact first argument of --unrelated turns it off, and any
     other argument is ignored. */
  gboolean related = !(argc > 1 && strcmp(argv[1], "--unrelated") == 0);
  gtk_init(&argc, &argv);
  WebKitUserContentManager *a = webkit_user_content_manager_new();
  WebKitUserContentManager *b = webkit_user_content_manager_new();
  /* Injected at document start in top frames only, so by the load event view A sees typeof
     window.__marker as "string", while view B, whose manager lacks the script, sees "undefined". */
  WebKitUserScript *script = webkit_user_script_new("window.__marker = 'A';", WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, NULL, NULL);
  webkit_user_content_manager_add_script(a, script);
  webkit_user_script_unref(script);
  WebKitWebView *first = make_view(a, NULL, &g_seen[0]);
  make_view(b, related ? first : NULL, &g_seen[1]);
  /* If a page never reports, this ends the loop after 20 seconds, and the counts then fail the
     check. */
  g_timeout_add_seconds(20, on_timeout, NULL);
  gtk_main();

  /* Counted after the loop returns, while both views still exist, so their web processes are still
     children of this process. */
  int processes = count_web_processes();
  printf("mode: %s\nmanager A got %d message(s): %s\nmanager B got %d message(s): %s\nweb processes: %d\n",
         related ? "related" : "unrelated", g_seen[0].count, g_seen[0].last, g_seen[1].count, g_seen[1].last,
         processes);
  int ok = g_seen[0].count == 1 && g_seen[1].count == 1 &&
           strstr(g_seen[0].last, "\"title\":\"A\"") && strstr(g_seen[0].last, "\"marker\":\"string\"") &&
           strstr(g_seen[1].last, "\"title\":\"B\"") && strstr(g_seen[1].last, "\"marker\":\"undefined\"") &&
           processes == (related ? 1 : 2);
  printf("%s\n", ok ? "PASS" : "FAIL");
  return ok ? 0 : 1;
}
