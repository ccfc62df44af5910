#pragma once
// Where command tasks run: one pool for the tasks themselves, one for the tasks that live as long
// as a session. A blocking call that throws ends "without a result" and reports why.
#include <exception>
#include <functional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "gui/shell/worker_pool.hpp"

namespace tallyvox::gui {

// The value of a blocking call, or the description of why its task ended without one.
template <class T>
class Joined {
public:
    Joined(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    static Joined failed(std::string why) { return Joined(std::in_place_index<1>, std::move(why)); }

    bool ok() const { return v_.index() == 0; }
    T& value() { return std::get<0>(v_); }
    const std::string& failure() const { return std::get<1>(v_); }

private:
    template <size_t I, class A>
    Joined(std::in_place_index_t<I> i, A&& a) : v_(i, std::forward<A>(a)) {}
    std::variant<T, std::string> v_;
};

struct Done {};

class TaskRuntime {
public:
    TaskRuntime() : tasks_(2), blocking_(0) {}

    void spawn(std::function<void()> task) { tasks_.submit(std::move(task)); }

    // Runs `fn` and gives its value. A command task has a worker thread of its own, so `fn` runs
    // right there: handing it to another worker and waiting would add a thread wake-up to every
    // order on its way out, and gain nothing.
    template <class F>
    auto run_blocking(F fn) {
        using R = std::invoke_result_t<F>;
        using V = std::conditional_t<std::is_void_v<R>, Done, R>;
        try {
            if constexpr (std::is_void_v<R>) {
                fn();
                return Joined<V>(Done{});
            } else {
                return Joined<V>(fn());
            }
        } catch (const std::exception& e) {
            return Joined<V>::failed(std::string("task failed: ") + e.what());
        } catch (...) {
            return Joined<V>::failed("task failed: unknown exception");
        }
    }

    // Starts `fn` on a blocking worker without waiting (a task that lives as long as a session).
    void spawn_blocking(std::function<void()> fn) { blocking_.submit(std::move(fn)); }

private:
    WorkerPool tasks_;
    WorkerPool blocking_;
};

}  // namespace tallyvox::gui
