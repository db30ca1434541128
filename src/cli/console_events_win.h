// Windows builds only: the console control handler that StopSignals installs, callable as the
// system calls it (a console close, log-off or shutdown arrives on a thread of its own).
#pragma once

namespace edge::cli {

// Handles one console control event (CTRL_C_EVENT ... CTRL_SHUTDOWN_EVENT): cancels the context
// of the live StopSignals; for a close, log-off or shutdown it returns only once that
// StopSignals has been stopped (the orderly stop is done), or after a bound. Returns whether the
// event was handled (false: no StopSignals is listening, the next handler decides).
bool onConsoleEvent(unsigned long type);

}  // namespace edge::cli
