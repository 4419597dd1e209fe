/*
 * Registers a block reason once while work is pending, and withdraws it if the session goes on.
 */
#include "os/os_windows_session_end.h"

#include "os/os_windows_shell_calls.h"

namespace pavenor {

SessionEndBlock::SessionEndBlock(std::function<bool()> pending, std::wstring reason)
    : pending_(std::move(pending)), reason_(std::move(reason)) {}

void SessionEndBlock::queried(HWND window) {
  if (blocking_ || !pending_ || !pending_()) return;
  blocking_ = shellCalls().blockReasonCreate(window, reason_.c_str()) != FALSE;
}

void SessionEndBlock::calledOff(HWND window) {
  if (blocking_) shellCalls().blockReasonDestroy(window);
  blocking_ = false;
}

// Asks again, since work may have become pending after the query; a registered reason is kept.
void SessionEndBlock::ending(HWND window) {
  queried(window);
}

}  // namespace pavenor
