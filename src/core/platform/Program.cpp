/*
 * RunCommand starts a program by absolute path with posix_spawn, gives it a socket pair as
 * standard input and one pipe for both standard output and error, then runs one poll loop that
 * feeds `input` and collects at most 64 KiB of output until the pipe closes or the deadline
 * passes. It then reaps the child, killing it with SIGKILL once the deadline has passed, and
 * reports an exit code only for a normal exit. IsSafeInterfaceName and FindProgram are separate
 * checks on names and paths.
 */
#include "core/platform/Program.h"

#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/Error.h"

namespace qb {

namespace {

std::string ErrnoText(const char* what) { return Format("%s: %s", what, std::strerror(errno)); }

// Whole milliseconds to the deadline, truncated and clamped at 0, so 0.7 ms left already counts as
// expired and poll never gets a negative timeout.
int MillisecondsLeft(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    return left.count() <= 0 ? 0 : static_cast<int>(left.count());
}

}  // namespace

TCommandResult RunCommand(const std::vector<std::string>& argv, std::string_view input,
                          std::chrono::milliseconds timeout) {
    TCommandResult result;
    // Only an absolute path is accepted because posix_spawn, unlike posix_spawnp, does no PATH
    // search; exit_code stays -1.
    if (argv.empty() || argv[0].empty() || argv[0][0] != '/') {
        result.output = "No program path given";
        return result;
    }
    // Standard input is a socket so that writing to a program that ended early
    // gives EPIPE (MSG_NOSIGNAL) instead of a signal to the whole process.
    int in[2] = {-1, -1};
    int out[2] = {-1, -1};
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0) {
        result.output = ErrnoText("Cannot create a socket pair");
        return result;
    }
    if (pipe2(out, O_CLOEXEC) != 0) {
        result.output = ErrnoText("Cannot create a pipe");
        close(in[0]);
        close(in[1]);
        return result;
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[1], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t empty;
    sigemptyset(&empty);
    // The child starts with no blocked signals and these signals at their default action, since
    // ignored dispositions and the blocked mask would otherwise carry through exec.
    posix_spawnattr_setsigmask(&attr, &empty);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int sig : {SIGPIPE, SIGCHLD, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2}) {
        sigaddset(&defaults, sig);
    }
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    // LC_ALL=C keeps the programs' messages in the untranslated C locale.
    char path_env[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
    char locale_env[] = "LC_ALL=C";
    char* envp[] = {path_env, locale_env, nullptr};

    pid_t pid = -1;
    const int rc = posix_spawn(&pid, args[0], &actions, &attr, args.data(), envp);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // The parent drops its copies of the child's ends, otherwise the pipe would never reach end of
    // file and the input socket's peer would stay open.
    close(in[1]);
    close(out[1]);
    if (rc != 0) {
        result.output = Format("Cannot start %s: %s", argv[0].c_str(), std::strerror(rc));
        close(in[0]);
        close(out[0]);
        return result;
    }

    const auto deadline = std::chrono::steady_clock::now() + timeout;
    size_t written = 0;
    int in_fd = in[0];
    // With no input, standard input is closed at once so the child reads end of file instead of
    // waiting.
    if (input.empty()) {
        close(in_fd);
        in_fd = -1;
    }
    bool timed_out = false;
    char buf[4096];
    for (;;) {
        const int left = MillisecondsLeft(deadline);
        if (left == 0) {
            timed_out = true;
            break;
        }
        pollfd fds[2] = {{out[0], POLLIN, 0}, {in_fd, POLLOUT, 0}};
        const int ready = poll(fds, in_fd >= 0 ? 2 : 1, left);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) break;
        if (in_fd >= 0 && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
            const ssize_t sent = send(in_fd, input.data() + written, input.size() - written,
                                      MSG_NOSIGNAL | MSG_DONTWAIT);
            if (sent > 0) written += static_cast<size_t>(sent);
            // Input is closed once fully sent or on a hard error such as EPIPE; EAGAIN just waits
            // for the next POLLOUT.
            if (written == input.size() || (sent < 0 && errno != EAGAIN && errno != EINTR)) {
                close(in_fd);
                in_fd = -1;
            }
        }
        if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            const ssize_t got = read(out[0], buf, sizeof buf);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;  // every copy of the write end is closed
            // Reading goes on past the cap so the child never blocks on a full pipe; e.g. with
            // 65000 bytes kept and 4096 read, room is 536 and only 536 are appended.
            const size_t room = 64 * 1024 - std::min<size_t>(result.output.size(), 64 * 1024);
            result.output.append(buf, std::min(room, static_cast<size_t>(got)));
        }
    }
    if (in_fd >= 0) close(in_fd);
    close(out[0]);
    if (timed_out) kill(pid, SIGKILL);

    int status = 0;
    for (;;) {
        // After a kill the wait blocks; otherwise it checks every 2 ms, so a child that closed its
        // output but keeps running is still killed at the deadline.
        const pid_t done = waitpid(pid, &status, timed_out ? 0 : WNOHANG);
        if (done == pid) break;
        if (done < 0 && errno == EINTR) continue;
        if (done < 0) return result;
        if (MillisecondsLeft(deadline) == 0) {
            timed_out = true;
            kill(pid, SIGKILL);
            continue;
        }
        usleep(2000);
    }
    if (timed_out) {
        result.output += "\n(timed out)";
        return result;
    }
    // A child ended by a signal reports -1.
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

bool IsSafeInterfaceName(std::string_view name) {
    // IFNAMSIZ counts the terminating NUL, so names are at most IFNAMSIZ - 1 characters.
    if (name.empty() || name.size() >= IFNAMSIZ || name[0] == '-') return false;
    for (char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
        if (!ok) return false;
    }
    return true;
}

std::string FindProgram(const std::vector<std::string>& dirs, const char* name) {
    for (const std::string& dir : dirs) {
        std::string path = dir + "/" + name;
        // Directories are tried in order and the first executable path wins.
        if (access(path.c_str(), X_OK) == 0) return path;
    }
    return {};
}

}  // namespace qb
