// Line editing and history for the interactive console.
#pragma once

#include <memory>

#include "vek/console/console.h"

namespace vek::console {

// Lines typed at the terminal on standard input, with editing and an
// in-memory history of the session; the prompt goes to standard error so
// that standard output carries only answers. A read that a signal
// interrupts returns nullopt as the end does (the caller tells them apart).
std::unique_ptr<LineSource> editLineSource(const char* program, const char* prompt);

}  // namespace vek::console
