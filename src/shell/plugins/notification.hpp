#pragma once
// Desktop notifications through the session's freedesktop notification service (libnotify).

#include "error/result.hpp"
#include "shell/app_handle.hpp"

namespace homvale::shell {

// Shows one notice with the given title and body, shown as plain text. Safe from any thread;
// fails with an Other error when no notification service answers.
Status send_notification(const Notification& notification);

}  // namespace homvale::shell
