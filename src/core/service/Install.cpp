/*
 * Installs and removes the systemd unit by writing the unit file from its template and running
 * systemctl as a child process, each call with a time limit. The silent modes run this same
 * program again with /INSTALL or /UNINSTALL and the environment's paths, then start or stop the
 * unit without blocking and poll its state. Every path, the systemctl program and the waits come
 * from TInstallEnv, so a caller can point the whole sequence at other places.
 */
#include "core/service/Install.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <thread>
#include <vector>

#include "core/Packaging.h"
#include "core/platform/Program.h"

namespace qb {
namespace {

namespace fs = std::filesystem;

// Given to RunCommand as the time limit of every systemctl call.
constexpr std::chrono::milliseconds kSystemctlTimeout{30000};

// An explicit exe_path wins; otherwise the Linux /proc/self/exe link names the running program,
// and a failed read gives an empty path, which each caller treats as failure.
std::string SelfPath(const TInstallEnv& env) {
    if (!env.exe_path.empty()) return env.exe_path;
    std::error_code ec;
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : self.string();
}

fs::path UnitPath(const TInstallEnv& env) { return fs::path(env.unit_dir) / kServiceUnitName; }

bool UnitExists(const TInstallEnv& env) {
    std::error_code ec;
    return fs::exists(UnitPath(env), ec);
}

// Puts the systemctl program in front of the arguments, so callers pass only the subcommand and
// its operands.
TCommandResult Systemctl(const TInstallEnv& env, std::vector<std::string> args) {
    args.insert(args.begin(), env.systemctl);
    return RunCommand(args, {}, kSystemctlTimeout);
}

bool ServiceActive(const TInstallEnv& env) {
    return Systemctl(env, {"is-active", "--quiet", kServiceUnitName}).exit_code == 0;
}

// Polls the service state once per period until it matches, at most
// state_polls times.
bool WaitForState(const TInstallEnv& env, bool active) {
    // With state_polls 30 and poll_period 1 s this checks up to 30 times a second apart and then
    // once more; state_polls 0 gives a single check.
    for (int i = 0; i < env.state_polls; ++i) {
        if (ServiceActive(env) == active) return true;
        std::this_thread::sleep_for(env.poll_period);
    }
    return ServiceActive(env) == active;
}

void Complain(bool silent, const std::string& text) {
    if (!silent) std::fprintf(stderr, "qbcore: %s\n", text.c_str());
}

// Writes beside the target and renames over it, so the target holds either the old text or the
// whole new one; the inner scope closes the stream before the rename.
bool WriteFile(const fs::path& path, const std::string& text, fs::perms mode) {
    fs::path tmp = path;
    tmp += ".tmp";
    {
        std::ofstream out(tmp, std::ios::trunc);
        if (!(out << text)) return false;
    }
    std::error_code ec;
    fs::permissions(tmp, mode, ec);
    fs::rename(tmp, path, ec);
    if (ec) {
        // A failed rename leaves no stray ".tmp" file behind.
        fs::remove(tmp, ec);
        return false;
    }
    return true;
}

}  // namespace

std::string ServiceUnitText(const std::string& exe_path) {
    std::string text = kServiceUnitTemplate;
    const std::string marker = "@QBCORE@";
    // Every marker is replaced, and the search resumes after the inserted path, so a path that
    // itself contains the marker is not replaced again.
    for (size_t pos = text.find(marker); pos != std::string::npos; pos = text.find(marker, pos)) {
        text.replace(pos, marker.size(), exe_path);
        pos += exe_path.size();
    }
    return text;
}

int InstallService(const TInstallEnv& env, bool silent) {
    std::string exe = SelfPath(env);
    // Refuses whitespace, quotes, a backslash, % and $, which systemd's parsing of a command line
    // would split on, unquote or expand.
    if (exe.empty() || exe.find_first_of(" \t\r\n\"'\\%$") != std::string::npos) {
        Complain(silent, "The program path cannot be written into a service unit: " + exe);
        return 1;
    }
    std::error_code ec;
    fs::create_directories(env.unit_dir, ec);
    if (!WriteFile(UnitPath(env), ServiceUnitText(exe),
                   fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                       fs::perms::others_read)) {
        Complain(silent, "Cannot write the service unit " + UnitPath(env).string());
        return 1;
    }
    fs::path conf(env.config_file);
    // An existing configuration file is never overwritten.
    if (!fs::exists(conf, ec)) {
        fs::create_directories(conf.parent_path(), ec);
        WriteFile(conf, kDefaultConfigText,
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                      fs::perms::others_read);
    }
    // daemon-reload makes systemd read the new unit before enable; both always run, and their
    // outputs are reported together when either fails.
    TCommandResult reload = Systemctl(env, {"daemon-reload"});
    TCommandResult enable = Systemctl(env, {"enable", kServiceUnitName});
    if (reload.exit_code != 0 || enable.exit_code != 0) {
        Complain(silent, "systemd did not accept the service: " + reload.output + enable.output);
        return 1;
    }
    if (!silent) std::printf("The service %s is installed.\n", kServiceUnitName);
    return 0;
}

int UninstallService(const TInstallEnv& env, bool silent) {
    // The result of disable is not checked; removal goes ahead either way.
    Systemctl(env, {"disable", kServiceUnitName});
    std::error_code ec;
    // Removing a file that does not exist sets no error, so uninstalling twice still returns 0.
    fs::remove(UnitPath(env), ec);
    if (ec) {
        Complain(silent, "Cannot remove the service unit " + UnitPath(env).string());
        return 1;
    }
    Systemctl(env, {"daemon-reload"});
    if (!silent) std::printf("The service %s is removed.\n", kServiceUnitName);
    return 0;
}

void SilentInstall(const TInstallEnv& env) {
    if (UnitExists(env)) return;
    std::string exe = SelfPath(env);
    if (exe.empty()) return;
    // The child gets this environment's unit directory, systemctl and configuration paths, so it
    // installs to the same places.
    std::vector<std::string> args{exe,           "/INSTALL",   "/SILENT",
                                  "--unit-dir",  env.unit_dir, "--systemctl",
                                  env.systemctl, "--config",   env.config_file};
    TCommandResult child = RunCommand(args, {}, env.child_wait);
    // A negative exit code or a unit that is still missing ends the attempt quietly.
    if (child.exit_code < 0 || !UnitExists(env)) return;
    // --no-block returns once the start job is queued; WaitForState then bounds the wait.
    Systemctl(env, {"start", "--no-block", kServiceUnitName});
    WaitForState(env, true);
}

void SilentUninstall(const TInstallEnv& env) {
    if (!UnitExists(env)) return;
    // The service is stopped before its unit is removed; an inactive one is left alone.
    if (ServiceActive(env)) {
        Systemctl(env, {"stop", "--no-block", kServiceUnitName});
        WaitForState(env, false);
    }
    std::string exe = SelfPath(env);
    if (exe.empty()) return;
    std::vector<std::string> args{exe,           "/UNINSTALL", "/SILENT",
                                  "--unit-dir",  env.unit_dir, "--systemctl",
                                  env.systemctl, "--config",   env.config_file};
    RunCommand(args, {}, env.child_wait);
}

}  // namespace qb
