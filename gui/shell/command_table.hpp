#pragma once
// The page's commands by name: each declares its argument keys and kinds, which are checked
// before the command runs, and answers a JSON text or an error text.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "gui/shell/task_runtime.hpp"

namespace tallyvox::gui {

using Json = nlohmann::json;

enum class ArgKind { Text, Number, Integer, Boolean, TextList, Object };

struct ArgSpec {
    std::string key;
    ArgKind kind;
    bool required = true;
    std::vector<ArgSpec> members;  // for an Object: its own keys
};

inline ArgSpec required(std::string key, ArgKind kind, std::vector<ArgSpec> members = {}) {
    return {std::move(key), kind, true, std::move(members)};
}
inline ArgSpec optional(std::string key, ArgKind kind) { return {std::move(key), kind, false, {}}; }

// A command's answer: JSON text on success, the error text the page sees otherwise.
struct Answer {
    bool ok = true;
    std::string text = "null";

    static Answer json(std::string text) { return {true, std::move(text)}; }
    static Answer null() { return {true, "null"}; }
    static Answer error(std::string text) { return {false, std::move(text)}; }
};

using CommandHandler = std::function<Answer(const Json& args)>;

enum class RunOn { Task, Caller };

class CommandTable {
public:
    explicit CommandTable(TaskRuntime& runtime) : runtime_(runtime) {}

    // `RunOn::Caller` answers at once on the calling (main) thread; the rest run as tasks.
    void add(std::string name, std::vector<ArgSpec> args, CommandHandler handler, RunOn run_on = RunOn::Task);

    // Checks the arguments and runs the command; `reply` is called exactly once, on the calling
    // thread for a refused call or a `Caller` command, otherwise on the task's thread.
    void invoke(std::string_view name, const Json& args, std::function<void(Answer)> reply);

    std::vector<std::string> names() const;

private:
    struct Command {
        std::string name;
        std::vector<ArgSpec> args;
        CommandHandler handler;
        RunOn run_on;
    };
    TaskRuntime& runtime_;
    std::vector<Command> commands_;
};

// The refusal text for arguments that do not fit `args`, or empty when they fit.
std::string check_args(std::string_view command, const std::vector<ArgSpec>& args, const Json& given);

}  // namespace tallyvox::gui
