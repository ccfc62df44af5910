// The real program in a real (virtual) X display: its command line, the window it opens, the
// page it shows. Waits poll with a deadline; figures are printed, never asserted.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// What a window manager sends when the user closes the window; false without a display.
bool ask_to_close(unsigned long window);

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kDeadline = std::chrono::seconds(30);

// Polls `ready` until it holds or the deadline passes.
bool poll_until(const std::function<bool()>& ready, std::chrono::seconds deadline = kDeadline) {
    const auto end = Clock::now() + deadline;
    while (Clock::now() < end) {
        if (ready()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return ready();
}

std::string shell_output(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return out;
    std::array<char, 4096> buf;
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), pipe)) > 0) out.append(buf.data(), n);
    pclose(pipe);
    return out;
}

// tallyvox-gui as a child process with its output collected.
class Program {
public:
    // `launcher`: a program (with its arguments) that starts tallyvox-gui, such as a D-Bus session.
    Program(const std::vector<std::string>& args, const std::filesystem::path& home,
            const std::vector<std::string>& launcher = {}, const std::string& program = TALLYVOX_GUI_PROGRAM) {
        int out[2], err[2];
        if (pipe(out) != 0 || pipe(err) != 0) throw std::runtime_error("pipe");
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], 1);
            dup2(err[1], 2);
            close(out[0]);
            close(err[0]);
            setenv("HOME", home.c_str(), 1);
            setenv("XDG_RUNTIME_DIR", home.c_str(), 1);
            setenv("TALLYVOX_PAGE_CONSOLE", "1", 1);
            setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 1);
            setenv("NO_AT_BRIDGE", "1", 1);
            unsetenv("TALLYVOX_DEBUG");
            std::vector<std::string> words = launcher;
            words.push_back(program);
            words.insert(words.end(), args.begin(), args.end());
            std::vector<char*> argv;
            for (auto& word : words) argv.push_back(word.data());
            argv.push_back(nullptr);
            execvp(argv[0], argv.data());
            _exit(127);
        }
        close(out[1]);
        close(err[1]);
        readers_.emplace_back([this, fd = out[0]] { collect(fd, stdout_); });
        readers_.emplace_back([this, fd = err[0]] { collect(fd, stderr_); });
    }
    ~Program() {
        if (!exited_) {
            kill(pid_, SIGKILL);
            wait_exit();
        }
        for (auto& t : readers_) t.join();
    }

    int wait_exit() {
        int status = 0;
        waitpid(pid_, &status, 0);
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    // The exit status once the program has ended by itself, or nothing at the deadline.
    std::optional<int> poll_exit() {
        int status = 0;
        if (!poll_until([&] { return waitpid(pid_, &status, WNOHANG) == pid_; })) return std::nullopt;
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    void stop() {
        kill(pid_, SIGTERM);
        wait_exit();
    }
    pid_t pid() const { return pid_; }

    std::string out() {
        std::lock_guard lock(mutex_);
        return stdout_;
    }
    std::string err() {
        std::lock_guard lock(mutex_);
        return stderr_;
    }
    // Waits until standard output or standard error holds `text` (WebKit's web process writes
    // page console messages to either, depending on its version).
    bool wait_for_output(const std::string& text) {
        std::unique_lock lock(mutex_);
        return grew_.wait_for(lock, kDeadline, [&] {
            return stdout_.find(text) != std::string::npos || stderr_.find(text) != std::string::npos;
        });
    }
    void join_output() {
        for (auto& t : readers_) t.join();
        readers_.clear();
    }

private:
    void collect(int fd, std::string& into) {
        char buf[4096];
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) > 0) {
            {
                std::lock_guard lock(mutex_);
                into.append(buf, static_cast<size_t>(n));
            }
            grew_.notify_all();
        }
        close(fd);
    }
    pid_t pid_ = -1;
    bool exited_ = false;
    std::mutex mutex_;
    std::condition_variable grew_;
    std::string stdout_, stderr_;
    std::vector<std::thread> readers_;
};

class TempHome {
public:
    TempHome() {
        char tmpl[] = "/tmp/tallyvox-window-XXXXXX";
        dir_ = mkdtemp(tmpl);
    }
    ~TempHome() {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    const std::filesystem::path& path() const { return dir_; }
    void write_config(const std::string& text) {
        std::filesystem::create_directories(dir_ / ".config/tallyvox");
        std::ofstream(dir_ / ".config/tallyvox/config.toml") << text;
    }

private:
    std::filesystem::path dir_;
};

struct Geometry {
    int width = 0, height = 0;
};

Geometry geometry_of(const std::string& window) {
    Geometry g;
    std::istringstream lines(shell_output("xwininfo -id " + window + " 2>/dev/null"));
    std::string line;
    while (std::getline(lines, line)) {
        if (line.find("  Width: ") == 0) g.width = std::stoi(line.substr(9));
        if (line.find("  Height: ") == 0) g.height = std::stoi(line.substr(10));
    }
    return g;
}

std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

// Peak resident memory of a process and its children, in kB, by command name.
std::map<std::string, long> peak_memory(pid_t root) {
    std::map<std::string, long> peaks;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream status(entry.path() / "status");
        std::string line, command;
        long ppid = -1, hwm = -1;
        while (std::getline(status, line)) {
            if (line.rfind("Name:", 0) == 0) command = trimmed(line.substr(6));
            if (line.rfind("PPid:", 0) == 0) ppid = std::stol(line.substr(6));
            if (line.rfind("VmHWM:", 0) == 0) hwm = std::stol(line.substr(7));
        }
        if (std::stol(name) == root || ppid == root) peaks[command] = hwm;
    }
    return peaks;
}

TEST(CommandLine, UnknownOptionIsRefusedWithUsage) {
    TempHome home;
    Program program({"--verbose"}, home.path());
    EXPECT_EQ(program.wait_exit(), 2);
    program.join_output();
    EXPECT_NE(program.err().find("--verbose"), std::string::npos) << program.err();
    EXPECT_NE(program.err().find("Usage"), std::string::npos) << program.err();
}

TEST(CommandLine, HelpShowsTheAboutTextAndTheDebugSwitch) {
    TempHome home;
    Program program({"--help"}, home.path());
    EXPECT_EQ(program.wait_exit(), 0);
    program.join_output();
    const std::string help = program.out() + program.err();
    EXPECT_NE(help.find("Lanternix Trader GUI"), std::string::npos) << help;
    EXPECT_NE(help.find("-d,--debug"), std::string::npos) << help;
    EXPECT_NE(help.find("Enable debug logging to stderr"), std::string::npos) << help;
}

class WindowTest : public ::testing::TestWithParam<const char*> {};

// Without a configuration, or with one that does not parse, the window comes up the same way.
TEST_P(WindowTest, OpensTitledAtItsSizeAndShowsThePage) {
    TempHome home;
    if (std::string(GetParam()) == "broken-config") home.write_config("[broker\nbase_url = ");
    Program program({}, home.path());

    const std::string title = "tallyvox v0.9.309 (0636e354)";
    std::string window;
    ASSERT_TRUE(poll_until([&] {
        window = trimmed(shell_output("xdotool search --name '^tallyvox v' 2>/dev/null | head -n1"));
        return !window.empty();
    })) << program.err();
    EXPECT_EQ(trimmed(shell_output("xdotool getwindowname " + window)), title);
    Geometry initial = geometry_of(window);
    EXPECT_EQ(initial.width, 1000);
    EXPECT_EQ(initial.height, 620);

    // The page's inline script ran (so the policy admitted it) and the bridge answered it.
    ASSERT_TRUE(program.wait_for_output("[probe] version-badge=v0.9.309 (0636e354)")) << program.out() << program.err();
    EXPECT_EQ((program.out() + program.err()).find("Refused"), std::string::npos) << program.out() << program.err();

    std::filesystem::create_directories(TALLYVOX_ARTIFACTS_DIR);
    const std::string shot = std::string(TALLYVOX_ARTIFACTS_DIR) + "/window-" + GetParam() + ".png";
    shell_output("import -window root '" + shot + "'");
    EXPECT_TRUE(std::filesystem::exists(shot));

    shell_output("xdotool windowsize " + window + " 400 300");
    Geometry g;
    EXPECT_TRUE(poll_until([&] {
        g = geometry_of(window);
        return g.width == 900 && g.height == 500;
    })) << g.width << "x" << g.height;

    // Figures for the record, not checked.
    auto out = program.out() + program.err();
    auto at = out.find("[shell] page load finished");
    if (at != std::string::npos) std::printf("%s\n", out.substr(at, out.find('\n', at) - at).c_str());
    for (const auto& [name, kb] : peak_memory(program.pid())) std::printf("peak memory %s: %ld kB\n", name.c_str(), kb);

    // Closing the window ends the program, successfully.
    ASSERT_TRUE(ask_to_close(std::stoul(window)));
    EXPECT_EQ(program.poll_exit(), 0);
}

INSTANTIATE_TEST_SUITE_P(Startup, WindowTest, ::testing::Values("no-config", "broken-config"));

// A desktop matches the window to its launcher by the application id (with a session bus, as on
// every desktop, and by the window class without one), and shows the icon the window carries.
TEST(WindowIdentity, CarriesTheApplicationIdAndTheIcon) {
    TempHome home;
    Program program({}, home.path(), {"dbus-run-session", "--"});
    std::string window;
    ASSERT_TRUE(poll_until([&] {
        window = trimmed(shell_output("xdotool search --name '^tallyvox v' 2>/dev/null | head -n1"));
        return !window.empty();
    })) << program.err();
    // The properties are set as the window is realized, next to its name.
    std::string names;
    poll_until([&] {
        names = shell_output("xprop -id " + window + " -notype _GTK_APPLICATION_ID WM_CLASS _NET_WM_ICON 2>&1 | head -c 4096");
        return names.find("_GTK_APPLICATION_ID = ") != std::string::npos &&
               names.find("_NET_WM_ICON") != std::string::npos && names.find("not found") == std::string::npos;
    });
    EXPECT_NE(names.find("_GTK_APPLICATION_ID = \"com.lanternix.tallyvox\""), std::string::npos) << names;
    EXPECT_NE(names.find("WM_CLASS = \"com.lanternix.tallyvox\""), std::string::npos) << names;
    const std::string icons =
        shell_output("xprop -len 1000000 -id " + window + " -notype _NET_WM_ICON | grep -o 'Icon ([0-9]* x [0-9]*)'");
    EXPECT_EQ(icons, "Icon (32 x 32)\nIcon (128 x 128)\nIcon (256 x 256)\n");
    ASSERT_TRUE(ask_to_close(std::stoul(window)));
    EXPECT_EQ(program.poll_exit(), 0);
}

// The page's script is a set of modules loaded from the program's own scheme under its policy:
// the theme key, handled across three of them, answers on the status line.
TEST(WindowPage, ScriptModulesLoadFromTheProgram) {
    TempHome home;
    Program program({}, home.path());
    std::string window;
    ASSERT_TRUE(poll_until([&] {
        window = trimmed(shell_output("xdotool search --name '^tallyvox v' 2>/dev/null | head -n1"));
        return !window.empty();
    }));
    ASSERT_TRUE(program.wait_for_output("[probe] version-badge=")) << program.err();
    shell_output("xdotool mousemove --window " + window + " 500 300");
    // Any key dismisses the splash; the theme key then works once the splash has gone.
    shell_output("xdotool windowfocus --sync " + window + " key --delay 50 x");
    EXPECT_TRUE(poll_until([&] {
        shell_output("xdotool windowfocus --sync " + window + " key --delay 50 t");
        const std::string out = program.out() + program.err();
        return out.find("[probe] text #ob-status=Theme: ") != std::string::npos;
    })) << program.out() << program.err();
    const std::string out = program.out() + program.err();
    EXPECT_EQ(out.find("Refused"), std::string::npos) << out;
    EXPECT_EQ(out.find("SyntaxError"), std::string::npos) << out;
    program.stop();
}

// The page's font is the program's choice among the families this machine has, the generic
// family last: the page names none itself.
TEST(WindowPage, TextIsInTheFamiliesTheProgramChose) {
    TempHome home;
    Program program({}, home.path());
    ASSERT_TRUE(program.wait_for_output("[probe] version-badge=")) << program.err();
    const std::string out = program.out() + program.err();
    const auto at = out.find("[probe] page-font=");
    ASSERT_NE(at, std::string::npos) << out;
    const std::string font = out.substr(at + 18, out.find('\n', at) - at - 18);
    EXPECT_GE(font.size(), 9u) << font;
    EXPECT_EQ(font.rfind("monospace"), font.size() - 9) << font;
    program.stop();
}

// A loopback port nothing listens on.
int closed_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t size = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    close(fd);
    return ntohs(address.sin_port);
}

// The trader's keys reach the program's connector for the configured broker.
TEST(WindowSession, ConnectKeyReachesTheConfiguredBroker) {
    TempHome home;
    const int port = closed_port();
    home.write_config("[broker]\nbroker_type = \"ibkr\"\nbase_url = \"https://unused.invalid\"\n"
                      "gateway_address = \"127.0.0.1:" + std::to_string(port) + "\"\n");
    Program program({}, home.path());
    std::string window;
    ASSERT_TRUE(poll_until([&] {
        window = trimmed(shell_output("xdotool search --name '^tallyvox v' 2>/dev/null | head -n1"));
        return !window.empty();
    }));
    ASSERT_TRUE(program.wait_for_output("[probe] version-badge="));
    // Without a window manager the pointer decides the focus; any key dismisses the splash.
    shell_output("xdotool mousemove --window " + window + " 500 300");
    shell_output("xdotool windowfocus --sync " + window + " key --delay 50 x");
    const std::string line = "[ibkr] connecting to 127.0.0.1:" + std::to_string(port);
    EXPECT_TRUE(poll_until([&] {
        shell_output("xdotool windowfocus --sync " + window + " key --delay 50 c");
        return program.err().find(line) != std::string::npos;
    })) << program.err();
    program.stop();
}

// The program's calls reach the page, and the page's messages the program, through the page
// channel's module when it is installed beside the program, and by the page's script and its
// message handler when it is not: either way the page gets its answers (the version) and its
// events (the connection's status), and the keys work.
class PageCalls : public ::testing::TestWithParam<bool> {};

TEST_P(PageCalls, ReachThePageWithOrWithoutTheChannelModule) {
    const bool module_beside = GetParam();
    TempHome home;
    std::string program_path = TALLYVOX_GUI_PROGRAM;
    if (!module_beside) {
        // The program alone, with no lib/ beside its folder.
        std::filesystem::create_directories(home.path() / "alone/bin");
        program_path = (home.path() / "alone/bin/tallyvox-gui").string();
        std::filesystem::copy_file(TALLYVOX_GUI_PROGRAM, program_path);
    }
    const int port = closed_port();
    home.write_config("[broker]\nbroker_type = \"ibkr\"\nbase_url = \"https://unused.invalid\"\n"
                      "gateway_address = \"127.0.0.1:" + std::to_string(port) + "\"\n");
    Program program({}, home.path(), {}, program_path);
    std::string window;
    ASSERT_TRUE(poll_until([&] {
        window = trimmed(shell_output("xdotool search --name '^tallyvox v' 2>/dev/null | head -n1"));
        return !window.empty();
    }));
    ASSERT_TRUE(program.wait_for_output("[probe] version-badge=v0.9.309 (0636e354)")) << program.out() << program.err();
    shell_output("xdotool mousemove --window " + window + " 500 300");
    shell_output("xdotool windowfocus --sync " + window + " key --delay 50 x");
    EXPECT_TRUE(poll_until([&] {
        shell_output("xdotool windowfocus --sync " + window + " key --delay 50 c");
        return program.out().find("[probe] text #status-text=Error: Connection failed") != std::string::npos ||
               program.err().find("[probe] text #status-text=Error: Connection failed") != std::string::npos;
    })) << program.out() << program.err();
    const std::string out = program.out() + program.err();
    EXPECT_EQ(out.find("[shell] page channel ready") != std::string::npos, module_beside) << out;
    EXPECT_EQ(out.find("[shell] the page channel carries the page's messages") != std::string::npos, module_beside) << out;
    program.stop();
}

INSTANTIATE_TEST_SUITE_P(Window, PageCalls, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "ModuleBeside" : "ProgramAlone"; });

}  // namespace
