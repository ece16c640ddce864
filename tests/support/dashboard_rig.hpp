#pragma once
// The program's dashboard on one machine, for the benchmarks of the real window: the stand-in
// vault in front of the Apache drive (a zone "/Documents" with two files), a HOME whose settings
// point at it, a "browser" that completes the pairing without a person, and a folder to mirror.

#include <filesystem>
#include <string>

#include "support/temp_dir.hpp"
#include "support/vault_standin.hpp"
#include "support/webdav_server.hpp"
#include "support/webdriver.hpp"

namespace homvale::testing {

class DashboardRig {
public:
    explicit DashboardRig(const std::string& prefix);

    // Pairs through the page, chooses the folder and waits until the dashboard is "À jour" with
    // the drive's files in the folder; an empty string when it is, else what went wrong.
    std::string pair(DrivenProgram& program);

    const std::filesystem::path& home() const { return home_; }
    const std::filesystem::path& folder() const { return folder_; }
    // The zone's folder on the drive's disk.
    std::filesystem::path zone() const { return drive_.root() / "Documents"; }
    const WebDavServer& drive() const { return drive_; }

private:
    TempDir tmp_;
    std::filesystem::path home_;
    std::filesystem::path folder_;
    WebDavServer drive_;
    VaultStandin service_;
};

}  // namespace homvale::testing
