// Connections to the X server for the X11 backend: one per thread that calls X (opened on the
// thread's first call, closed when the thread ends), X protocol errors recorded per thread
// instead of Xlib's default exit, and a lost server reported instead of ending the process.
//
//   Display* d = x11::connection();                  // null: the server cannot be reached
//   x11::ErrorTrap trap;                              // records errors of the calls below
//   XGetWindowProperty(d, ...);
//   if (trap.failed(d)) ...                           // synced, then asked
#pragma once

#include <X11/Xlib.h>

#include <string>

namespace kesu::platform::x11 {

// Sets the server's name and the process's handlers; call once before any connection. Calls
// XInitThreads.
void configure(const std::string& display_name);
[[nodiscard]] const std::string& display_name();

// The calling thread's connection; null when it cannot be opened. After the server was lost the
// next call opens a new one (a restarted server is found again).
[[nodiscard]] Display* connection();

// A new connection owned by the caller (the backend thread's); null when refused.
[[nodiscard]] Display* open_connection();
// Closes a connection of open_connection's; a lost one is abandoned instead (Xlib can block
// closing it).
void close_connection(Display* d);

// Whether the server behind this connection was lost.
[[nodiscard]] bool lost(Display* d);

// Records the X errors of the calling thread from its construction on.
class ErrorTrap {
 public:
  ErrorTrap();
  ErrorTrap(const ErrorTrap&) = delete;
  ErrorTrap& operator=(const ErrorTrap&) = delete;
  // Syncs the connection and tells whether any request since construction failed.
  [[nodiscard]] bool failed(Display* d);
  // The last error code seen (0: none), without syncing.
  [[nodiscard]] int code() const;
};

}  // namespace kesu::platform::x11
