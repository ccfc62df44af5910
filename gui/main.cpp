// tallyvox-gui: command line, debug switch, then the window.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <cstdlib>

#include "gui/app.hpp"

int main(int argc, char** argv) {
    CLI::App app("Lanternix Trader GUI", "tallyvox-gui");
    bool debug = false;
    app.add_flag("-d,--debug", debug, "Enable debug logging to stderr");
    app.failure_message(CLI::FailureMessage::help);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e) == 0 ? 0 : 2;
    }

    // Before any thread starts and before any debug flag is read.
    if (debug && setenv("TALLYVOX_DEBUG", "1", 1) != 0) {
        std::fprintf(stderr, "cannot set environment variable TALLYVOX_DEBUG\n");
        return 1;
    }

    auto failure = tallyvox::gui::run(argc, argv);
    std::fprintf(stderr, "tallyvox-gui: %s\n", failure.value_or("the window could not be shown").c_str());
    return 1;
}
