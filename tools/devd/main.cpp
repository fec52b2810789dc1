// quorix-devd: the development daemon as a program.
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <iostream>
#include <string_view>
#include <vector>

#include "devd/devd_command_line.h"
#include "devd/devd_daemon.h"
#include "devd/devd_log.h"
#include "devd/devd_trace_command.h"

int main(int argc, char** argv) {
    const std::vector<std::string_view> arguments(argv + 1, argv + argc);
    if (!arguments.empty() && arguments[0] == "trace")
        return Devd::runTraceCommand({arguments.begin() + 1, arguments.end()}, std::cout, std::cerr);
    std::string error;
    const auto line = Devd::parseCommandLine(arguments, error);
    if (!line) {
        Devd::say("{} (see --help)", error);
        return 2;
    }
    if (line->help) {
        std::fputs(Devd::helpText().c_str(), stdout);
        return 0;
    }

    // Signals are taken by sigwait below; the daemon thread inherits the blocked mask.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGHUP);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    Devd::Daemon daemon(line->options);
    if (!daemon.start()) {
        Devd::say("{}", daemon.error());
        return 1;
    }
    Devd::say("serving {}{}{}", daemon.endpoint(), daemon.pubEndpoint().empty() ? "" : ", broadcasting on ",
              daemon.pubEndpoint());
    for (;;) {
        int received = 0;
        if (sigwait(&signals, &received) != 0) continue;
        if (received != SIGHUP) break;
        daemon.reloadConfig();
    }
    daemon.stop();
    return 0;
}
