/*
 * Turns the exception being handled into a QtTest failure that names its type and, for a
 * std::exception, its text.
 */
#include "test_main.h"

#include <cxxabi.h>
#include <exception>
#include <memory>

namespace testsupport {

namespace {

    QByteArray typeOfCurrentException()
    {
        const std::type_info *type = abi::__cxa_current_exception_type();
        if (!type)
            return "unknown exception";
        int status = 0;
        // The demangled name is allocated with malloc, hence std::free.
        std::unique_ptr<char, void (*)(void *)> name(
            abi::__cxa_demangle(type->name(), nullptr, nullptr, &status), std::free);
        return status == 0 && name ? QByteArray(name.get()) : QByteArray(type->name());
    }

} // namespace

void failOnCurrentException(const char *file)
{
    QByteArray text = "Threw " + typeOfCurrentException();
    try {
        // Rethrows to reach what(), so this must be called from within a catch block.
        throw;
    } catch (const std::exception &e) {
        text += ": " + QByteArray(e.what());
    } catch (...) { }
    QTest::qFail(text.constData(), file, 0);
}

} // namespace testsupport
