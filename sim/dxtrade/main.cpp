// dxtrade-sim: the simulated DXtrade server as a program. First line on standard output:
// "listening 127.0.0.1:PORT". Control commands arrive one per line on standard input.
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <thread>

#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>

#include "sim/dxtrade/simulator.hpp"
#include "sim/dxtrade/trading_extension.hpp"
#include "sim/relay/link_command.hpp"

using tallyvox::sim::Simulator;
using tallyvox::sim::SimulatorOptions;

namespace {

const std::string kUsage =
    "commands: frame TEXT | message JSON | ping [PAYLOAD] | close | drop | silent on|off |\n"
    "          refuse-login on|off | refresh-401 on|off | switch-status N [ACCOUNT] | csrf on|off | quote-rate N |\n"
    "          quotes | quit\n"
    "with --link-faults: " + std::string(tallyvox::sim::kLinkCommandUsage) + "\n"
    "  (silent: the link passes nothing either way, Pings included; refuse: new connections are refused)";

// Case matters and there is no complaint: "ON", a typing error or a missing word all count as off.
bool on_off(const std::string& word) { return word == "on" || word == "true" || word == "1"; }

// Handles one line from standard input, on the reader thread that main starts. The first word
// picks the command and the remainder goes to it as one text. The relay is null without
// --link-faults, and then "link" falls through to the unknown-command branch, which prints the
// usage.
void run_command(Simulator& sim, tallyvox::sim::TcpRelay* relay, const std::string& line) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    std::string rest;
    // Skips the blanks after the command but keeps those inside the text, so a JSON message or a
    // frame with spaces arrives whole. A command without arguments leaves this empty.
    std::getline(in >> std::ws, rest);
    try {
        if (cmd.empty()) return;
        if (cmd == "frame") sim.push_frame(rest);
        else if (cmd == "message") sim.push_message(nlohmann::json::parse(rest));
        else if (cmd == "ping") sim.send_ping(rest);
        else if (cmd == "close") sim.send_close();
        else if (cmd == "drop") sim.drop_streams();
        else if (cmd == "silent") sim.set_silent(on_off(rest));
        else if (cmd == "refuse-login") sim.set_refuse_login(on_off(rest));
        else if (cmd == "refresh-401") sim.set_refresh_unauthorized(on_off(rest));
        else if (cmd == "link" && relay) {
            if (auto complaint = tallyvox::sim::run_link_command(*relay, rest))
                std::cerr << "[dxtrade-sim] link: " << *complaint << std::endl;
        }
        else if (cmd == "switch-status") {
            // "switch-status 503 ACC1" gives 503 and ACC1, while "switch-status 503" leaves the
            // account empty. If the first word is no number, the read stops there with status 0
            // and no account.
            std::istringstream words(rest);
            int status = 0;
            std::string account;
            words >> status >> account;
            sim.set_switch_status(status, account);
        }
        else if (cmd == "csrf") sim.set_csrf_in_page(on_off(rest));
        else if (cmd == "quote-rate") sim.set_quote_rate(std::stod(rest));
        else if (cmd == "quotes") std::cout << "quotes " << sim.last_quotes().dump() << std::endl;
        else if (cmd == "quit") ::kill(::getpid(), SIGTERM);  // process-wide, for sigwait in main
        else std::cerr << "[dxtrade-sim] unknown command: " << cmd << "\n" << kUsage << std::endl;
    } catch (const std::exception& e) {
        // Malformed JSON or a quote rate that is no number ends up here: the command is dropped
        // with a message and the reader goes on to the next line.
        std::cerr << "[dxtrade-sim] " << cmd << ": " << e.what() << std::endl;
    }
}

}  // namespace

int main(int argc, char** argv) {
    SimulatorOptions options;
    // Read before the command line is parsed, so that --password, when given, overrides the
    // environment.
    if (const char* pw = std::getenv("DXTRADE_SIM_PASSWORD")) options.password = pw;
    std::string symbols;
    bool link_faults = false;
    CLI::App app{"Simulated DXtrade server on loopback"};
    app.failure_message(CLI::FailureMessage::help);
    app.add_option("--port", options.port, "TCP port; 0 lets the system pick")->default_val(0);
    app.add_option("--bind", options.bind, "Listening address")->default_val("127.0.0.1");
    app.add_option("--user", options.username, "Accepted user name")->default_val(options.username);
    app.add_option("--password", options.password, "Accepted password (or DXTRADE_SIM_PASSWORD)");
    app.add_option("--cert", options.cert_file, "PEM certificate chain: serve https/wss");
    app.add_option("--key", options.key_file, "PEM private key of --cert");
    app.add_option("--quote-rate", options.quote_rate, "QUOTE messages per second")->default_val(options.quote_rate);
    app.add_option("--quote-symbols", symbols, "Comma-separated symbols streamed without subscription");
    app.add_option("--record", options.record_file, "Append everything received as JSON lines to FILE");
    app.add_option("--seed", options.seed, "Random seed (0: from the clock)");
    // The 500 is repeated in default_val and in the comparison after the start; change all three
    // together, or a chosen tick may be taken for the default and not applied.
    int64_t tick_ms = 500;
    app.add_option("--trading-tick-ms", tick_ms, "How often the desk works orders, in milliseconds")
        ->default_val(500)
        ->check(CLI::Range(int64_t{1}, int64_t{60'000}));
    app.add_flag("--link-faults", link_faults,
                 "Serve through a relay on loopback that the \"link\" commands break (the printed port is the relay's)");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // CLI11 raises --help as a parse error too. exit prints the fitting text and returns 0 for
        // help; every other code becomes 2, the same as for the check on the certificate options.
        return app.exit(e) == 0 ? 0 : 2;
    }
    if (options.cert_file.empty() != options.key_file.empty()) {
        std::cerr << "--cert and --key go together" << std::endl;
        return 2;
    }
    // Empty pieces are skipped, so "AAPL,,MSFT" gives two symbols. Blanks are not trimmed: "AAPL,
    // MSFT" would name the second one with a leading space.
    std::istringstream list(symbols);
    for (std::string sym; std::getline(list, sym, ',');)
        if (!sym.empty()) options.quote_symbols.push_back(sym);

    // Signals are taken by sigwait below; block them before any thread starts.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    // Threads started later inherit this mask. A signal that comes before main reaches sigwait
    // stays pending instead of ending the process at once.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    Simulator sim(options);
    tallyvox::sim::install_trading_routes(sim);
    if (auto started = sim.start(); !started) {
        std::cerr << "[dxtrade-sim] " << started.error().display() << std::endl;
        return 1;
    }
    if (tick_ms != 500) tallyvox::sim::set_trading_tick(sim, std::chrono::milliseconds(tick_ms));
    std::unique_ptr<tallyvox::sim::TcpRelay> relay;
    // Made only after the start has succeeded, because with --port 0 the real port is not known
    // until then.
    if (link_faults) relay = std::make_unique<tallyvox::sim::TcpRelay>(sim.port());
    // endl flushes, so a program reading this through a pipe gets the port at once. Log lines go
    // to standard error, which leaves standard output to this line and the "quotes" answers.
    std::cout << "listening " << options.bind << ":" << (relay ? relay->port() : sim.port()) << std::endl;
    std::cerr << "[dxtrade-sim] serving " << sim.base_url() << (relay ? " behind a relay" : "") << std::endl;

    // Detached because getline can block for as long as standard input stays open, and a join
    // would hold up the exit. The end of input ends only this loop; the server runs on until a
    // signal. The thread borrows the relay, which main keeps owning.
    std::thread([&sim, relay = relay.get()] {
        for (std::string line; std::getline(std::cin, line);) run_command(sim, relay, line);
    }).detach();

    int received = 0;
    // SIGINT, SIGTERM and the "quit" command all end the wait here, so there is a single path to
    // stop.
    sigwait(&signals, &received);
    sim.stop();
    return 0;
}
