#pragma once

// Suites that await tasks run with PARLEVO_TEST_MAIN, so that a task's exception escaping a test
// function fails that function instead of ending the executable.
#include "test_main.h"

#include <QCoroTask>
#include <QEventLoop>
#include <QTimer>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>

// Runs the event loop until `task` finishes or `timeout` passes. Rethrows the task's exception;
// nullopt when it timed out. Unlike QCoro::waitFor, it cannot hang.
template<typename T>
std::optional<T> awaitFor(QCoro::Task<T> task, std::chrono::milliseconds timeout = std::chrono::seconds(10))
{
    struct State {
        QEventLoop loop;
        std::optional<T> value;
        std::exception_ptr error;
        bool done = false;
    };
    auto state = std::make_shared<State>();
    auto runner = [](QCoro::Task<T> t, std::shared_ptr<State> s) -> QCoro::Task<> {
        try {
            s->value.emplace(co_await t);
        } catch (...) {
            s->error = std::current_exception();
        }
        s->done = true;
        s->loop.quit();
    };
    runner(std::move(task), state);
    if (!state->done) {
        QTimer::singleShot(timeout, &state->loop, [s = state.get()] { s->loop.quit(); });
        state->loop.exec();
    }
    if (state->error)
        std::rethrow_exception(state->error);
    return std::move(state->value);
}

// The same for a task without a value: true when it finished in time.
bool awaitFor(QCoro::Task<> task, std::chrono::milliseconds timeout = std::chrono::seconds(10));
