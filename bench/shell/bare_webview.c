/* The floor of the window's start-up and memory: a bare WebKitGTK window (the
 * same GTK 3 and WebKit 4.1 the application uses, default settings) loading a
 * page with one paragraph, reporting the first frame drawn after that content
 * the same way the application's window does (two animation frames after the
 * content is in the document), then idling until killed. */
#include <gtk/gtk.h>
#include <stdio.h>
#include <webkit2/webkit2.h>

static const char kPage[] =
    "<!doctype html><html><body><p>Norvane</p><script>"
    "requestAnimationFrame(function () { requestAnimationFrame(function () {"
    "  window.webkit.messageHandlers.bare.postMessage('painted');"
    "}); });"
    "</script></body></html>";

static void on_message(WebKitUserContentManager *ucm, WebKitJavascriptResult *result, gpointer data) {
  (void)ucm;
  (void)result;
  (void)data;
  printf("bare: first frame with content drawn\n");
  fflush(stdout);
}

static gboolean on_close(GtkWidget *w, GdkEvent *e, gpointer data) {
  (void)w;
  (void)e;
  (void)data;
  gtk_main_quit();
  return FALSE;
}

int main(int argc, char **argv) {
  gtk_init(&argc, &argv);
  WebKitUserContentManager *ucm = webkit_user_content_manager_new();
  g_signal_connect(ucm, "script-message-received::bare", G_CALLBACK(on_message), NULL);
  webkit_user_content_manager_register_script_message_handler(ucm, "bare");
  GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1200, 800);
  GtkWidget *view = webkit_web_view_new_with_user_content_manager(ucm);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "delete-event", G_CALLBACK(on_close), NULL);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), kPage, "about:blank");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
