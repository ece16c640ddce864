#pragma once
// The file-system watcher of the local folder. Dropping the handle stops the watching.

#include "shell/app_handle.hpp"

namespace homvale::sync {

class FolderWatcher {
public:
    virtual ~FolderWatcher() = default;
};

// Fills (or empties) the watcher slot of AppState for the current local folder; never fails.
void start_watcher(shell::AppHandle& app);

}  // namespace homvale::sync
