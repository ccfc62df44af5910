// tws-sim: a simulated paper TWS on 127.0.0.1. Prints its port as the first line of standard
// output and runs until SIGINT or SIGTERM. Control commands arrive one per line on standard input.
#include <csignal>
#include <cstdio>
#include <iostream>
#include <memory>
#include <sstream>
#include <thread>

#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>

#include "sim/relay/link_command.hpp"
#include "sim/tws/tws_sim.hpp"

namespace {

using tallyvox::sim::TcpRelay;
using tallyvox::sim::tws::TwsSim;

// Shown as the footer of --help and again after an unknown command, so both places list the same
// commands.
const std::string kUsage =
    "commands: notice CODE [TEXT] | drop | close-mid-frame | quit\n"
    "  notice: a notice about TWS's link to IB (id -1) to every session, e.g. notice 1100\n"
    "  drop: close every session; close-mid-frame: send half a message, then close\n"
    "with --link-faults: " + std::string(tallyvox::sim::kLinkCommandUsage) + "\n"
    "  (silent: the link passes nothing either way; refuse: new connections are refused)";

// TWS's own words for its link notices.
struct LinkNoticeText {
    int code;
    const char* text;
};
constexpr LinkNoticeText kLinkNoticeTexts[] = {
    {1100, "Connectivity between IB and Trader Workstation has been lost."},
    {1101, "Connectivity between IB and Trader Workstation has been restored - data lost."},
    {1102, "Connectivity between IB and Trader Workstation has been restored - data maintained."},
};

// Text given with the command wins, then the table; a code the table lacks gets a plain fallback.
// So 1100 without text yields the lost-connectivity sentence, and 2110 yields "Notice 2110".
std::string notice_text(int code, const std::string& given) {
    if (!given.empty()) return given;
    for (const auto& known : kLinkNoticeTexts) {
        if (known.code == code) return known.text;
    }
    return "Notice " + std::to_string(code);
}

// Runs one line of standard input on the reader thread. Without --link-faults the relay is null,
// so a link command ends in the unknown-command branch. Exceptions are reported and dropped here,
// since one that left the thread would terminate the process.
void run_command(TwsSim& sim, TcpRelay* relay, const std::string& line) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    std::string rest;
    // Skips the blanks after the command word; for a bare command the read fails and rest stays
    // empty.
    std::getline(in >> std::ws, rest);
    try {
        if (cmd.empty()) return;
        if (cmd == "notice") {
            std::istringstream words(rest);
            int code = 0;
            words >> code;
            std::string text;
            std::getline(words >> std::ws, text);
            sim.send_link_notice(code, notice_text(code, text));
        } else if (cmd == "drop") {
            sim.drop_sessions();
        } else if (cmd == "close-mid-frame") {
            // A length prefix promising 64 bytes, then 3 of them.
            sim.inject(std::string("\0\0\0\x40" "4\0", 6), /*close_after=*/true);
        } else if (cmd == "link" && relay) {
            if (auto complaint = tallyvox::sim::run_link_command(*relay, rest))
                std::cerr << "[tws-sim] link: " << *complaint << std::endl;
        } else if (cmd == "quit") {
            ::kill(::getpid(), SIGTERM);  // process-wide, for sigwait in main
        } else {
            std::cerr << "[tws-sim] unknown command: " << cmd << "\n" << kUsage << std::endl;
        }
    } catch (const std::exception& e) {
        std::cerr << "[tws-sim] " << cmd << ": " << e.what() << std::endl;
    }
}

}  // namespace

// Turns the options into SimOptions, starts the simulator and sleeps until a signal arrives. The
// start has a fixed order: signals are blocked before the first thread exists, and the port is
// printed once the listener is open.
int main(int argc, char** argv) {
    using namespace tallyvox::sim::tws;
    CLI::App app{"Simulated TWS / IB Gateway (paper) speaking the TWS API on 127.0.0.1"};
    SimOptions options;
    int port = 0;
    int pnl_ms = 1000;
    int delay_ms = 0;
    int market_ms = 250;
    bool empty = false;
    bool no_fill = false;
    bool link_faults = false;
    app.add_option("--port", port, "Port to listen on; 0 lets the system pick one")->check(CLI::Range(0, 65535));
    app.add_option("--max-version", options.max_version, "Highest server version to negotiate")
        ->check(CLI::Range(187, 200));
    app.add_option("--record", options.record_file, "Append every received request to FILE as JSON lines");
    app.add_option("--pnl-interval-ms", pnl_ms, "Milliseconds between P&L updates")->check(CLI::Range(10, 3600000));
    app.add_flag("--empty", empty, "Start with one paper account and no positions or orders");
    app.add_flag("--no-fill", no_fill, "Leave market orders working instead of filling them");
    app.add_flag("--refuse", options.faults.refuse_connections, "Close every connection before the handshake");
    app.add_flag("--reject-client-id", options.faults.reject_client_ids, "Answer every session with error 326");
    app.add_option("--drop-after", options.faults.drop_after_requests, "Close a session after N requests");
    app.add_option("--delay-ms", delay_ms, "Wait this long before each answer")->check(CLI::Range(0, 600000));
    app.add_flag("--link-faults", link_faults,
                 "Serve through a relay on loopback that the \"link\" commands break (the printed port is the relay's)");
    app.add_option("--market-interval-ms", market_ms, "Milliseconds between market steps (quotes, depth, trades)")
        ->check(CLI::Range(10, 3600000));
    app.add_flag("--no-live-data", options.faults.no_live_data,
                 "Refuse live market data (354); delayed data (10167) when the client asks for it");
    app.footer(kUsage);
    // Returns from main on a bad option or --help, so the lines below see values that passed their
    // range checks.
    CLI11_PARSE(app, argc, argv);
    // The Range check on --port keeps the value within 0 to 65535, so the cast loses nothing.
    options.port = static_cast<uint16_t>(port);
    options.pnl_interval = std::chrono::milliseconds(pnl_ms);
    options.market_interval = std::chrono::milliseconds(market_ms);
    options.faults.answer_delay = std::chrono::milliseconds(delay_ms);
    options.fill_market_orders = !no_fill;
    if (empty) options.world = empty_paper_world();

    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    // Threads inherit the mask, so blocking here, before TwsSim starts its own, keeps both signals
    // pending for sigwait. Blocked later, a signal could reach another thread and end the process
    // without running the destructors.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    try {
        TwsSim sim(options);
        std::unique_ptr<TcpRelay> relay;
        // Declared after sim, so it is destroyed first, while the port it leads to is still there.
        if (link_faults) relay = std::make_unique<TcpRelay>(sim.port());
        // endl flushes, so a parent process reading through a pipe gets the port at once. Clients
        // have to use the relay's port when there is one, or the link commands would not touch
        // them.
        std::cout << (relay ? relay->port() : sim.port()) << std::endl;
        // Detached because getline can block for as long as standard input stays open, and a join
        // would hold up the exit. End of input ends this thread while the simulator runs on.
        std::thread([&sim, relay = relay.get()] {
            for (std::string line; std::getline(std::cin, line);) run_command(sim, relay, line);
        }).detach();
        int sig = 0;
        // A signal from outside and the quit command, which sends SIGTERM to the process, both end
        // the wait here.
        sigwait(&signals, &sig);
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
        return 1;
    }
    return 0;
}
