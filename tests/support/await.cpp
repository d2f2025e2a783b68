/*
 * Turns a valueless task into one giving true, so a time-out's nullopt becomes false.
 */
#include "await.h"

bool awaitFor(QCoro::Task<> task, std::chrono::milliseconds timeout)
{
    auto wrapped = [](QCoro::Task<> t) -> QCoro::Task<bool> {
        co_await t;
        co_return true;
    };
    return awaitFor<bool>(wrapped(std::move(task)), timeout).value_or(false);
}
