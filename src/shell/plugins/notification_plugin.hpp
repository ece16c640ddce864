#pragma once
// The notification plugin's page commands; native code notifies through AppHandle::notify.

#include <memory>

#include "shell/plugin.hpp"

namespace homvale::shell::plugins {

std::unique_ptr<Plugin> notification_plugin();

}  // namespace homvale::shell::plugins
