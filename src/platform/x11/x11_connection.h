#pragma once
// What happens when a connection of ours to the X server breaks (the server ended, a logout, the
// client was killed). Xlib then calls the process-wide I/O error handler and afterwards the
// connection's exit handler; either one exiting ends the whole process from whatever thread
// noticed, which skips the orderly end and runs the static destructors beside live threads.
// Instead, a guarded connection is marked lost, the display-lost hook runs (once per process),
// and Xlib returns to its caller; the owner then stops using the connection and never closes
// it. A capture thread may also jump out of the handler (see io_error_jump).
#include <csetjmp>
#include <functional>

typedef struct _XDisplay Display;

namespace danvelo::platform::x11 {

// Installs the process-wide I/O error handler. Idempotent; install it before any toolkit opens
// its own connection, or again after it (the last one installed serves every connection).
void install_io_error_handler();

// Marks `dpy` as ours: on an I/O error it is marked lost and Xlib returns instead of exiting.
void guard_connection(Display* dpy);
// Drops the mark (before the connection is closed).
void forget_connection(Display* dpy);
// True once `dpy`, a guarded connection, broke.
bool connection_lost(Display* dpy);

// Called on the thread that noticed, inside Xlib, the first time any guarded connection breaks:
// it must not block or call Xlib. Replaces the previous hook; empty clears it.
void set_display_lost_handler(std::function<void()> handler);
// True once any guarded connection broke.
bool display_lost();

// The calling thread's jump target: while set, the I/O error handler jumps there (with value 1)
// after marking the connection, instead of returning into Xlib.
std::jmp_buf*& io_error_jump();

// Forgets every lost connection and the hook (tests).
void reset_connections_for_test();

}  // namespace danvelo::platform::x11
