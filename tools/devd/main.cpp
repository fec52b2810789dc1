// quorix-devd: the development daemon as a program.
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>
#include <optional>
#include <string_view>
#include <vector>

#include "devd/devd_command_line.h"
#include "devd/devd_console_access.h"
#include "devd/devd_console_service.h"
#include "devd/devd_daemon.h"
#include "devd/devd_log.h"
#include "devd/devd_purge.h"
#include "devd/devd_scry_token.h"
#include "devd/devd_scry_view.h"
#include "devd/devd_trace_command.h"

namespace {

// Prints help for -h or --help. Otherwise parsing and minting report through the same error
// string, and any failure exits with 2.
int tokenCommand(const std::vector<std::string_view>& arguments) {
    if (!arguments.empty() && (arguments[0] == "--help" || arguments[0] == "-h")) {
        std::fputs(Devd::tokenHelpText().c_str(), stdout);
        return 0;
    }
    std::string error;
    const auto request = Devd::parseTokenArguments(arguments, error);
    // Minting runs only when parsing succeeded, and it uses the current time.
    const auto token = request ? Devd::mintToken(*request, std::time(nullptr), error) : std::nullopt;
    if (!token) {
        Devd::say("{} (see token --help)", error);
        return 2;
    }
    std::printf("%s\n", token->c_str());
    return 0;
}

int scryCommand(const std::vector<std::string_view>& arguments) {
    if (!arguments.empty() && (arguments[0] == "--help" || arguments[0] == "-h")) {
        std::fputs(Devd::scryHelpText().c_str(), stdout);
        return 0;
    }
    std::optional<std::uint32_t> requested;
    Devd::SqlViewOptions sql;
    // With no arguments there is no file to read, so the help goes to stderr and the exit status
    // is 2. An unknown option or a --request without a value does the same.
    bool understood = !arguments.empty();
    for (std::size_t i = 1; understood && i < arguments.size(); ++i) {
        if (arguments[i] == "--backtraces") {
            sql.backtraces = true;
        } else if (arguments[i] == "--request" && i + 1 < arguments.size()) {
            requested =
                static_cast<std::uint32_t>(std::strtoul(std::string(arguments[++i]).c_str(), nullptr, 10));
        } else {
            understood = false;
        }
    }
    if (!understood) {
        std::fputs(Devd::scryHelpText().c_str(), stderr);
        return 2;
    }
    std::ifstream file{std::string(arguments[0])};
    if (!file) {
        Devd::say("{}: cannot be read", arguments[0]);
        return 1;
    }
    std::vector<nlohmann::json> records;
    // Each line is read as its own JSON document. Parsing without exceptions marks bad lines as
    // discarded, and they are skipped.
    for (std::string line; std::getline(file, line);) {
        auto record = nlohmann::json::parse(line, nullptr, false);
        if (!record.is_discarded()) records.push_back(std::move(record));
    }
    const auto ids = Devd::scryRequestIds(records);
    if (ids.empty()) {
        Devd::say("{}: no Scry data", arguments[0]);
        return 1;
    }
    try {
        // Without --request, the last id that scryRequestIds returned is shown.
        std::fputs(Devd::renderScryRequest(records, requested.value_or(ids.back()), 2000, sql).c_str(),
                   stdout);
    } catch (const nlohmann::json::exception& error) {
        // A line of another shape than the daemon writes.
        Devd::say("{}: not a record file of quorix-devd ({})", arguments[0], error.what());
        return 1;
    }
    return 0;
}

int purgeCommand(const std::vector<std::string_view>& arguments) {
    if (!arguments.empty() && (arguments[0] == "--help" || arguments[0] == "-h")) {
        std::fputs(Devd::purgeHelpText().c_str(), stdout);
        return 0;
    }
    std::string error;
    auto command = Devd::parsePurgeArguments(arguments, error);
    if (!command) {
        Devd::say("{} (see purge --help)", error);
        return 2;
    }
    int status = 0;
    // Each target is purged on its own: a failure is reported and the loop goes on, and any
    // failure makes the exit status 1.
    for (const auto& target : command->targets) {
        const auto removed = target->purge(command->request, error);
        if (removed) {
            std::printf("%s: %zu removed\n", target->name().c_str(), *removed);
        } else {
            Devd::say("{}", error);
            status = 1;
        }
    }
    return status;
}

// Reads a password (its first line) and prints the form --console-password-file holds.
int consolePasswordCommand() {
    std::string password;
    // Only the first line of standard input is read, and an empty line exits with 2.
    std::getline(std::cin, password);
    if (password.empty()) {
        Devd::say("console-password: give the password on standard input");
        return 2;
    }
    std::printf("%s\n", Devd::Console::PasswordHash::make(password).text().c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // A first word of token, scry, purge, console-password or trace selects a subcommand, which
    // gets the remaining words. Any other argument list is parsed as the daemon's own command
    // line.
    const std::vector<std::string_view> arguments(argv + 1, argv + argc);
    if (!arguments.empty() && arguments[0] == "token")
        return tokenCommand({arguments.begin() + 1, arguments.end()});
    if (!arguments.empty() && arguments[0] == "scry")
        return scryCommand({arguments.begin() + 1, arguments.end()});
    if (!arguments.empty() && arguments[0] == "purge")
        return purgeCommand({arguments.begin() + 1, arguments.end()});
    if (!arguments.empty() && arguments[0] == "console-password") return consolePasswordCommand();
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
    // The mask is blocked before the Daemon is built and started, so its threads inherit it and
    // the signals stay pending for sigwait.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    Devd::Daemon daemon(line->options);
    if (!daemon.start()) {
        Devd::say("{}", daemon.error());
        return 1;
    }
    Devd::say("serving {}{}{}", daemon.endpoint(), daemon.pubEndpoint().empty() ? "" : ", broadcasting on ",
              daemon.pubEndpoint());
    if (const auto* console = daemon.console())
        Devd::say("console on http://{}:{}/",
                  Devd::Console::splitAddress(line->options.console.address)->first, console->port());
    for (;;) {
        int received = 0;
        // A failed sigwait simply waits again.
        if (sigwait(&signals, &received) != 0) continue;
        // SIGHUP reloads the configuration and the daemon keeps serving. SIGINT or SIGTERM ends
        // the loop, stops the daemon and exits with 0.
        if (received != SIGHUP) break;
        daemon.reloadConfig();
    }
    daemon.stop();
    return 0;
}
