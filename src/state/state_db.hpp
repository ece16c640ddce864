#pragma once
// The per-space state database: one SQLite connection behind its own lock, shared by handle.

#include <filesystem>
#include <memory>

#include "error/result.hpp"

namespace homvale::state {

class StateDb;
using StateDbHandle = std::shared_ptr<StateDb>;

// Creates the folder when missing, opens (or creates) the file, write-ahead journal, table `entries`.
Result<StateDbHandle> state_db_open(const std::filesystem::path& path);

}  // namespace homvale::state
