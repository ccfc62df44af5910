// tws-sim: a simulated paper TWS on 127.0.0.1. Prints its port as the first line of standard
// output and runs until SIGINT or SIGTERM.
#include <csignal>
#include <cstdio>
#include <iostream>

#include <CLI/CLI.hpp>

#include "sim/tws/tws_sim.hpp"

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
    app.add_option("--market-interval-ms", market_ms, "Milliseconds between market steps (quotes, depth, trades)")
        ->check(CLI::Range(10, 3600000));
    app.add_flag("--no-live-data", options.faults.no_live_data,
                 "Refuse live market data (354); delayed data (10167) when the client asks for it");
    CLI11_PARSE(app, argc, argv);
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
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    try {
        TwsSim sim(options);
        std::cout << sim.port() << std::endl;
        int sig = 0;
        sigwait(&signals, &sig);
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
        return 1;
    }
    return 0;
}
