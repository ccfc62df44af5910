/*
 * Looks up a command by name, checks its arguments against the declared specs and runs its
 * handler, either on the caller's thread or as a task on the runtime. Refusals are answered before
 * anything is spawned, so a handler only sees arguments that passed the check. An empty string
 * from the checking functions means the arguments are accepted; any other text is the error sent
 * to the page.
 */
#include "gui/shell/command_table.hpp"

#include <cmath>
#include <exception>

#include "core/order_marks.hpp"

namespace tallyvox::gui {

namespace {

const char* kind_name(ArgKind kind) {
    switch (kind) {
        case ArgKind::Text: return "a string";
        case ArgKind::Number: return "a number";
        case ArgKind::Integer: return "an integer";
        case ArgKind::Boolean: return "a boolean";
        case ArgKind::TextList: return "an array of strings";
        case ArgKind::Object: return "an object";
    }
    return "a value";
}

bool fits(ArgKind kind, const Json& v) {
    switch (kind) {
        case ArgKind::Text: return v.is_string();
        case ArgKind::Number: return v.is_number();
        case ArgKind::Integer:
            if (v.is_number_integer()) return true;
            if (v.is_number_float()) {
                double d = v.get<double>();
                // Accepts whole values that arrive as floats: 5.0 passes, 5.5 does not. The bound
                // lies below 2^63, about 9.22e18, so the value fits a signed 64-bit integer.
                return std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.2e18;
            }
            return false;
        case ArgKind::Boolean: return v.is_boolean();
        case ArgKind::TextList:
            if (!v.is_array()) return false;
            for (const auto& e : v) {
                if (!e.is_string()) return false;
            }
            return true;
        case ArgKind::Object: return v.is_object();
    }
    return false;
}

// Stops at the first problem and calls itself for nested objects, extending `prefix`, so a bad
// `qty` inside `order` is reported as `order.qty`. Keys without a spec are not looked at.
std::string check_members(std::string_view command, const std::vector<ArgSpec>& args, const Json& given,
                          const std::string& prefix) {
    for (const auto& arg : args) {
        const std::string name = prefix + arg.key;
        auto it = given.find(arg.key);
        // An explicit null counts as absent. It stays in the arguments, so a handler can still
        // meet a null under an optional key.
        if (it == given.end() || it->is_null()) {
            if (arg.required) {
                return "invalid args `" + name + "` for command `" + std::string(command) +
                       "`: missing required key " + arg.key;
            }
            continue;
        }
        if (!fits(arg.kind, *it)) {
            return "invalid args `" + name + "` for command `" + std::string(command) + "`: expected " +
                   kind_name(arg.kind);
        }
        // An object spec without members accepts whatever the object contains.
        if (arg.kind == ArgKind::Object && !arg.members.empty()) {
            auto inner = check_members(command, arg.members, *it, name + ".");
            if (!inner.empty()) return inner;
        }
    }
    return {};
}

}  // namespace

std::string check_args(std::string_view command, const std::vector<ArgSpec>& args, const Json& given) {
    static const Json empty = Json::object();
    if (!given.is_null() && !given.is_object()) {
        return "invalid args for command `" + std::string(command) + "`: expected an object";
    }
    return check_members(command, args, given.is_null() ? empty : given, "");
}

void CommandTable::add(std::string name, std::vector<ArgSpec> args, CommandHandler handler, RunOn run_on) {
    commands_.push_back({std::move(name), std::move(args), std::move(handler), run_on});
}

std::vector<std::string> CommandTable::names() const {
    std::vector<std::string> out;
    for (const auto& c : commands_) out.push_back(c.name);
    return out;
}

void CommandTable::invoke(std::string_view name, const Json& args, std::function<void(Answer)> reply) {
    const int64_t received = order_marks_on() ? order_mark_now() : 0;
    const Command* command = nullptr;
    for (const auto& c : commands_) {
        // The search runs to the end, so of two commands with the same name the one added last is
        // used.
        if (c.name == name) command = &c;
    }
    if (command == nullptr) {
        reply(Answer::error("command " + std::string(name) + " not found"));
        return;
    }
    if (auto refusal = check_args(name, command->args, args); !refusal.empty()) {
        reply(Answer::error(refusal));
        return;
    }
    Json given = args.is_null() ? Json::object() : args;
    // The task owns copies of the handler and the arguments, because it may run after invoke has
    // returned and `args` is gone.
    auto run = [handler = command->handler, given = std::move(given), reply = std::move(reply), received] {
        mark_order_hop_at(OrderHop::Received, received);
        mark_order_hop(OrderHop::Worker);
        Answer answer;
        try {
            answer = handler(given);
        } catch (const std::exception& e) {
            // A command that throws is a fault in the program; the page still gets an answer.
            answer = Answer::error(std::string("Task join error: ") + e.what());
        }
        // Outside the try, so an exception from `reply` is not taken for a handler failure and
        // answered a second time.
        reply(std::move(answer));
    };
    // Here the reply comes before invoke returns. Spawned commands reply from their task, so their
    // answers need not come in the order of the calls.
    if (command->run_on == RunOn::Caller) {
        run();
    } else {
        runtime_.spawn(std::move(run));
    }
}

}  // namespace tallyvox::gui
