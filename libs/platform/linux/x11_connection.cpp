#include "platform/linux/x11_connection.h"

#include <atomic>
#include <mutex>
#include <set>

namespace kesu::platform::x11 {
namespace {

std::string& name_storage() {
  static auto* name = new std::string;
  return *name;
}

thread_local int last_error = 0;

int record_error(Display*, XErrorEvent* e) {
  last_error = e->error_code;
  return 0;
}
// Xlib calls the exit handler afterwards; it returns, so the process lives on.
int quiet_io_error(Display*) {
  return 0;
}

std::mutex& lost_mutex() {
  static auto* m = new std::mutex;
  return *m;
}
std::set<Display*>& lost_set() {
  static auto* s = new std::set<Display*>;
  return *s;
}
void mark_lost(Display* d, void*) {
  std::lock_guard lock(lost_mutex());
  lost_set().insert(d);
}

struct ThreadConnection {
  Display* display = nullptr;
  ~ThreadConnection() { close_connection(display); }
};

}  // namespace

void configure(const std::string& display_name) {
  XInitThreads();
  name_storage() = display_name;
  XSetErrorHandler(record_error);
  XSetIOErrorHandler(quiet_io_error);
}

const std::string& display_name() {
  return name_storage();
}

Display* open_connection() {
  Display* d = XOpenDisplay(name_storage().c_str());
  if (d) XSetIOErrorExitHandler(d, mark_lost, nullptr);
  return d;
}

// A lost server may come back (restarted on the same display): the thread's next call opens a
// new connection.
Display* connection() {
  thread_local ThreadConnection c;
  if (c.display && lost(c.display)) {
    close_connection(c.display);
    c.display = nullptr;
  }
  if (!c.display) c.display = open_connection();
  return c.display;
}

// A lost connection is left as it is: XCloseDisplay can block for ever on Xlib's lock of a
// connection whose server went away. What it holds (a socket, some memory) is kept once per
// connection and server loss.
void close_connection(Display* d) {
  if (!d) return;
  {
    std::lock_guard lock(lost_mutex());
    if (lost_set().contains(d)) return;
  }
  XCloseDisplay(d);
}

bool lost(Display* d) {
  std::lock_guard lock(lost_mutex());
  return lost_set().contains(d);
}

ErrorTrap::ErrorTrap() {
  last_error = 0;
}
bool ErrorTrap::failed(Display* d) {
  if (!lost(d)) XSync(d, False);
  return last_error != 0 || lost(d);
}
int ErrorTrap::code() const {
  return last_error;
}

}  // namespace kesu::platform::x11
