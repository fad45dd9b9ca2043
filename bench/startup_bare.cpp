// The bare web-view stack of the start-up benchmark: a 970 x 700 GTK window whose web view shows one trivial
// page from a custom scheme, with nothing of the launcher. Its time to the first painted page is the floor
// against which the launcher's time to its sign-in screen is read.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace {

// One sheet of the parchment colour that the probe waits for, filling the window.
constexpr char kPage[] =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>bare</title></head>"
    "<body style=\"margin:0;width:970px;height:700px;background:#c9a56e\"></body></html>";

void serve(WebKitURISchemeRequest* request, gpointer) {
  GInputStream* stream = g_memory_input_stream_new_from_data(kPage, sizeof kPage - 1, nullptr);
  webkit_uri_scheme_request_finish(request, stream, sizeof kPage - 1, "text/html");
  g_object_unref(stream);
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, "dhvbare", serve, nullptr, nullptr);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 970, 700);
  GtkWidget* view = webkit_web_view_new_with_context(context);
  gtk_widget_set_size_request(view, 970, 700);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "dhvbare://localhost/index.html");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
