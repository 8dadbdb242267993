// qbcore: the Quenbrook service.

#include <csignal>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "common/Error.h"
#include "common/TextUtil.h"
#include "core/service/Classify.h"
#include "core/service/CommandServer.h"
#include "core/service/Install.h"
#include "core/service/Main.h"
#include "core/service/Service.h"

namespace {

int RunForeground(const qb::TCoreOptions& options) {
    // Every thread inherits the blocked set; the main thread alone takes the
    // stop signals with sigwait. Every signal whose default would end the
    // process without a word (a hang-up included) stops it the normal way:
    // the "stopped" entry, the last usage flush and the queue rules removed.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2}) {
        sigaddset(&stop_signals, sig);
    }
    // This must come before the core is constructed below, because the threads it starts take the
    // mask they inherit at that point.
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    // With SIGPIPE ignored, a write to a peer that has closed its connection fails with an error
    // instead of ending the process.
    std::signal(SIGPIPE, SIG_IGN);
    qb::TuneAllocatorForLargeReplies();

    // A bad command port does not stop the start: its error becomes pending_error and goes to the
    // core. A TLS error is fatal.
    qb::TCommandPortSetting port = qb::ReadCommandPort(options.config_file);
    qb::TCoreMain::TOptions main_options;
    main_options.data_dir = options.data_dir;
    main_options.command_port = port.port;
    main_options.pending_error = port.error;
    main_options.tls = qb::ReadTlsSetting(options.config_file);
    if (!main_options.tls.error.empty()) {
        std::fprintf(stderr, "qbcore: %s: %s\n", options.config_file.c_str(),
                     main_options.tls.error.c_str());
        return 1;
    }
    main_options.driver = options.driver;
    const qb::THandBackSetting hand_back = qb::ReadHandBackSetting(options.config_file);
    main_options.hand_back = hand_back.on;
    main_options.hand_back_mask = hand_back.mask;
    if (!hand_back.error.empty()) {
        // The hand-back, queue and metrics errors are joined with "; ". A port error "a" and a
        // queue error "b" give "a; b".
        if (!main_options.pending_error.empty()) main_options.pending_error += "; ";
        main_options.pending_error += hand_back.error;
    }
    const qb::TQueuesSetting queues =
        qb::ReadQueuesPerAdapter(options.config_file, std::thread::hardware_concurrency());
    main_options.queues_per_adapter = queues.queues;
    if (!queues.error.empty()) {
        if (!main_options.pending_error.empty()) main_options.pending_error += "; ";
        main_options.pending_error += queues.error;
    }
    main_options.serve_commands = true;
    const qb::TMetricsSetting metrics = qb::ReadMetricsSetting(options.config_file);
    // A metrics port of 0 turns the metrics server off.
    main_options.serve_metrics = metrics.port != 0;
    main_options.metrics_port = metrics.port;
    main_options.metrics_address = metrics.address;
    if (!metrics.error.empty()) {
        if (!main_options.pending_error.empty()) main_options.pending_error += "; ";
        main_options.pending_error += metrics.error;
    }

    std::unique_ptr<qb::TCoreMain> core;
    try {
        // The constructor starts the service, and any exception it throws ends the process with
        // exit code 1.
        core = std::make_unique<qb::TCoreMain>(main_options);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "qbcore: the service could not start: %s\n", e.what());
        return 1;
    }
    int signal_number = 0;
    // This blocks until one of the six signals arrives. The number is not inspected, so every one
    // of them takes the same stop path.
    sigwait(&stop_signals, &signal_number);
    try {
        // The stop steps run in the core's destructor, so an exception from reset() is a failure
        // to stop.
        core.reset();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "qbcore: error while stopping the service: %s\n", e.what());
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    qb::TCoreOptions options;
    try {
        // A parse error prints its message and then the usage text, and exits 2.
        options = qb::ParseCommandLine(args);
    } catch (const qb::ESoftException& e) {
        std::fprintf(stderr, "qbcore: %s\n%s", e.what(), qb::UsageText().c_str());
        return 2;
    }
    switch (options.mode) {
        case qb::TCoreOptions::TMode::Run:
            return RunForeground(options);
        case qb::TCoreOptions::TMode::Classify:
            return qb::RunClassify(options.capture_file, options.json, std::cout, std::cerr);
        case qb::TCoreOptions::TMode::Version:
            std::printf("qbcore %s\n", qb::GetFileVersionText().c_str());
            return 0;
        case qb::TCoreOptions::TMode::Help:
            std::fputs(qb::UsageText().c_str(), stdout);
            // Help exits 2 when the command line was empty and 0 otherwise.
            return args.empty() ? 2 : 0;
        default:
            break;
    }
    // Only the install and uninstall modes get this far. The first switch's default falls through
    // to this code.
    qb::TInstallEnv env;
    env.unit_dir = options.unit_dir;
    env.systemctl = options.systemctl;
    env.config_file = options.config_file;
    switch (options.mode) {
        case qb::TCoreOptions::TMode::Install:
            return qb::InstallService(env, options.silent);
        case qb::TCoreOptions::TMode::Uninstall:
            return qb::UninstallService(env, options.silent);
        case qb::TCoreOptions::TMode::SInstall:
            // The silent variants give no status, so the exit code is always 0.
            qb::SilentInstall(env);
            return 0;
        case qb::TCoreOptions::TMode::SUninstall:
            qb::SilentUninstall(env);
            return 0;
        default:
            // Any mode not handled above exits 2.
            return 2;
    }
}
