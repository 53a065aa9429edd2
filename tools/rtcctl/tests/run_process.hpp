// Runs a program to the end and collects what it printed and its exit status.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace rtcctl::testing {

struct Outcome {
    int status = -1;  // exit status, or -1 if it did not exit normally
    std::string out, err;
    std::chrono::milliseconds took{};
};

// `env` entries are added to (or replace in) this process's environment; an empty value
// removes the variable. A program still running after `limit` is killed.
inline Outcome run_process(const std::vector<std::string>& argv,
                           const std::map<std::string, std::string>& env = {},
                           std::chrono::seconds limit = std::chrono::seconds{60}) {
    std::vector<std::string> env_strings;
    for (char** e = environ; *e; ++e) {
        const std::string s = *e;
        if (!env.contains(s.substr(0, s.find('=')))) env_strings.push_back(s);
    }
    for (const auto& [k, v] : env) {
        if (!v.empty()) env_strings.push_back(k + "=" + v);
    }
    std::vector<char*> envp, args;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_copy = argv;
    for (auto& s : argv_copy) args.push_back(s.data());
    args.push_back(nullptr);

    int out_pipe[2], err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe");
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);

    Outcome o;
    pollfd p[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string* sink[2] = {&o.out, &o.err};
    int open_pipes = 2;
    bool killed = false;
    while (open_pipes > 0) {
        const auto left = start + limit - std::chrono::steady_clock::now();
        const int ms =
            static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(left).count());
        if (ms <= 0 && !killed) {
            ::kill(pid, SIGKILL);
            killed = true;
        }
        ::poll(p, 2, std::max(ms, 100));
        for (int i = 0; i < 2; ++i) {
            if (p[i].fd < 0 || !(p[i].revents & (POLLIN | POLLHUP))) continue;
            char buf[4096];
            const ssize_t n = ::read(p[i].fd, buf, sizeof buf);
            if (n > 0) {
                sink[i]->append(buf, static_cast<std::size_t>(n));
            } else {
                ::close(p[i].fd);
                p[i].fd = -1;
                --open_pipes;
            }
        }
    }
    int ws = 0;
    ::waitpid(pid, &ws, 0);
    o.took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    o.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
    return o;
}

#ifdef RTCCTL_BIN
// The rtcctl under test on `port`, never on a port named by the caller's environment.
inline Outcome rtcctl_run(const std::string& port, const std::vector<std::string>& args,
                          const std::map<std::string, std::string>& env = {{"RTCCTL_PORT", ""}}) {
    std::vector<std::string> argv{RTCCTL_BIN, "--port", port};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_process(argv, env);
}
#endif

}  // namespace rtcctl::testing
