/*
 * Starts the Python WebDAV script as a child with one flag per chosen habit, reads the port it
 * prints on a pipe, and reads back the request log the script writes into the object's temporary
 * folder. The destructor ends the child with SIGTERM and reaps it.
 */
#include "support/odd_dav_server.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <stdexcept>

namespace homvale::testing {

OddDavServer::OddDavServer(Habits habits) : dir_("homvale-odd-dav") {
    const std::string script = std::string(HOMVALE_TESTS_DIR) + "/support/odd_dav_server.py";
    const std::string log = (dir_.path() / "requests.log").string();
    std::vector<std::string> args{"python3", script, "--log", log};
    if (habits.case_insensitive) args.emplace_back("--case-insensitive");
    if (habits.no_etag) args.emplace_back("--no-etag");
    if (habits.no_length) args.emplace_back("--no-length");
    if (habits.short_bodies) args.emplace_back("--short");

    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    // In the child, stdout becomes the pipe's write end so the port line reaches the parent; 127
    // is the exit status when exec fails.
    if (pid_ == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::close(out[0]);
        ::close(out[1]);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execvp("python3", argv.data());
        std::perror("exec python3");
        ::_exit(127);
    }
    ::close(out[1]);
    // The script prints its port once it listens.
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    // A script that exits before printing closes the pipe, leaving the line empty; a non-numeric
    // line makes stoi throw.
    if (line.empty()) throw std::runtime_error("odd WebDAV server did not start");
    port_ = std::stoi(line);
}

OddDavServer::~OddDavServer() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
}

std::string OddDavServer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<std::string> OddDavServer::requests() const {
    std::vector<std::string> out;
    std::ifstream in(dir_.path() / "requests.log");
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

}  // namespace homvale::testing
