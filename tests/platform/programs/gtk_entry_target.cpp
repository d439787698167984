// A GTK window with one text entry that receives typed text, for the typing
// tests (protocol: see TypingTarget::start_program). Usage:
//   gtk_entry_target READY_FILE TYPED_FILE
#include <fcntl.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

int g_typed_fd = -1;
std::string g_ready;

gboolean empty_entry(gpointer entry) {
  gtk_entry_set_text(GTK_ENTRY(entry), "");
  return G_SOURCE_REMOVE;
}

// Every insertion, as it happens (typing only ever inserts). The file keeps
// the text; the entry is emptied now and then, since a long entry makes
// every insertion slower.
void on_insert(GtkEditable* editable, const gchar* text, gint length, gint*, gpointer) {
  const std::size_t n = length < 0 ? std::strlen(text) : static_cast<std::size_t>(length);
  if (::write(g_typed_fd, text, n) < 0) std::perror("write");
  if (gtk_entry_get_text_length(GTK_ENTRY(editable)) > 200) g_idle_add(empty_entry, editable);
}

gboolean on_map(GtkWidget* window, GdkEvent*, gpointer) {
  const auto xid = static_cast<unsigned long>(gdk_x11_window_get_xid(gtk_widget_get_window(window)));
  const std::string tmp = g_ready + ".tmp";
  if (FILE* f = std::fopen(tmp.c_str(), "w")) {
    std::fprintf(f, "%lu %d", xid, static_cast<int>(::getpid()));
    std::fclose(f);
    std::rename(tmp.c_str(), g_ready.c_str());
  }
  return FALSE;
}

}  // namespace

int main(int argc, char** argv) {
  // No input method or accessibility bus: keys go straight to the entry.
  g_setenv("GTK_IM_MODULE", "gtk-im-context-simple", TRUE);
  g_setenv("NO_AT_BRIDGE", "1", TRUE);
  gtk_init(&argc, &argv);
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s READY_FILE TYPED_FILE\n", argv[0]);
    return 2;
  }
  g_ready = argv[1];
  g_typed_fd = ::open(argv[2], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (g_typed_fd < 0) return 1;

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 600, 60);
  GtkWidget* entry = gtk_entry_new();
  gtk_container_add(GTK_CONTAINER(window), entry);
  g_signal_connect(entry, "insert-text", G_CALLBACK(on_insert), nullptr);
  g_signal_connect(window, "map-event", G_CALLBACK(on_map), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  gtk_widget_grab_focus(entry);
  gtk_main();
  return 0;
}
