// Compiled into every program that links the GTK platform or its dialogs (not into their archives, whose symbols
// the programs do not export), so that the sanitizers' runtime finds these.
// GTK, WebKitGTK, GLib and the libraries below them keep process-wide caches (types, fonts, the
// accessibility and session buses) that they never free: not leaks of ours, so the leak checker of
// sanitizer builds is told to pass over allocations made inside them.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libgtk-3.so\nleak:libgdk-3.so\nleak:libglib-2.0.so\nleak:libgobject-2.0.so\n"
         "leak:libgio-2.0.so\nleak:libfontconfig.so\nleak:libpango\nleak:libcairo.so\n"
         "leak:libharfbuzz.so\nleak:libatk\nleak:libdbus-1.so\nleak:libgdk_pixbuf\n"
         "leak:libwebkit2gtk-4.1.so\nleak:libjavascriptcoregtk-4.1.so\nleak:libsoup-3.0.so\n";
}
// ... and to say nothing about it: the shell prints nothing, nor does the launcher.
extern "C" const char* __lsan_default_options() {
  return "print_suppressions=0";
}
